/*
 * Converts between the library's Control values and libldap's LDAPControl arrays. ControlArray
 * builds a null-terminated array of pointers: the caller's own controls first, then LDAPControl
 * structs made from `added`. Those structs point into the Control strings and bytes without
 * copying them, so `added` must outlive the array. controlsOf copies the other way. resultControls
 * and entryControls fetch a result's or an entry's controls, copy them, free libldap's array, and
 * give an empty vector when fetching fails.
 */
#include "foundation/control_arrays.hpp"

#include <memory>

#include "foundation/errors.hpp"
#include "foundation/ldap_api.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

ControlArray::ControlArray(LDAPControl** given, std::span<const Control> added) {
    // The pointers taken below point into m_added, so it must not grow after construction.
    m_added.reserve(added.size());
    for (const Control& control : added) {
        LDAPControl c{};
        // This points into control.oid without copying it.
        c.ldctl_oid = const_cast<char*>(control.oid.c_str());
        // An absent value leaves ldctl_value as {0, nullptr}, so the control goes without a value.
        if (control.value) {
            c.ldctl_value.bv_len = static_cast<ber_len_t>(control.value->size());
            // An empty value still needs a pointer: null would send the control without one.
            c.ldctl_value.bv_val = control.value->empty()
                                       ? const_cast<char*>("")
                                       : reinterpret_cast<char*>(const_cast<std::uint8_t*>(control.value->data()));
        }
        c.ldctl_iscritical = control.critical ? 1 : 0;
        m_added.push_back(c);
    }
    // Only the pointers are copied: the given controls stay the caller's, and a null `given` adds
    // none.
    for (LDAPControl** c = given; c != nullptr && *c != nullptr; ++c) m_pointers.push_back(*c);
    for (LDAPControl& c : m_added) m_pointers.push_back(&c);
    // The trailing null ends the array for libldap.
    m_pointers.push_back(nullptr);
}

// Only the added controls are checked, never the given ones.
std::vector<std::string> ControlArray::criticalOids() const {
    std::vector<std::string> oids;
    for (const LDAPControl& c : m_added) {
        if (c.ldctl_iscritical != 0) oids.emplace_back(c.ldctl_oid);
    }
    return oids;
}

std::vector<Control> controlsOf(LDAPControl** controls) {
    std::vector<Control> out;
    for (LDAPControl** c = controls; c != nullptr && *c != nullptr; ++c) {
        Control control;
        // A null OID becomes an empty string.
        control.oid = (*c)->ldctl_oid != nullptr ? (*c)->ldctl_oid : "";
        control.critical = (*c)->ldctl_iscritical != 0;
        // A null bv_val means no value. A non-null one of length 0 gives an empty value, which is
        // not the same as no value.
        if ((*c)->ldctl_value.bv_val != nullptr) {
            const auto* bytes = reinterpret_cast<const std::uint8_t*>((*c)->ldctl_value.bv_val);
            control.value = ByteArray(bytes, bytes + (*c)->ldctl_value.bv_len);
        }
        out.push_back(std::move(control));
    }
    return out;
}

std::vector<Control> resultControls(LdapApi& api, LDAP* ld, LDAPMessage* chain) {
    if (chain == nullptr) return {};
    int rc = LDAP_SUCCESS;
    LDAPControl** controls = nullptr;
    // The final 0 leaves the chain unfreed. A result that fails to parse yields no controls rather
    // than an error.
    if (api.ldap_parse_result(ld, chain, &rc, nullptr, nullptr, nullptr, &controls, 0) != LDAP_SUCCESS) return {};
    // The owner frees libldap's array after the copies are made, also when copying throws.
    const ControlsOwner owner(api, controls);
    return controlsOf(controls);
}

std::vector<Control> entryControls(LdapApi& api, LDAP* ld, LDAPMessage* entry) {
    LDAPControl** controls = nullptr;
    // A null entry, or a failure to read its controls, gives no controls.
    if (entry == nullptr || api.ldap_get_entry_controls(ld, entry, &controls) != LDAP_SUCCESS) return {};
    const ControlsOwner owner(api, controls);
    return controlsOf(controls);
}

}  // namespace Varnel::Ldap
