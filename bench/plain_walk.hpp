// The plain libldap reading of one entry, in the two forms a libldap program writes: the classic calls
// (ldap_first_attribute/ldap_next_attribute, ldap_get_values_len, every value copied) and the in-place walk
// (ldap_get_dn_ber, then ldap_get_attribute_ber, names and values pointing into the message). Header-only and
// free of ICU, so that the small whole-process programs link libldap alone.
#pragma once

#include <lber.h>
#include <ldap.h>

#include <stdexcept>
#include <string>
#include <string_view>

#include "bench_common.hpp"

namespace VarnelBench {

/// How a plain program reads the attributes of an entry.
enum class PlainWalk {
    values,  // ldap_first_attribute/ldap_next_attribute and ldap_get_values_len
    ber,     // ldap_get_dn_ber and ldap_get_attribute_ber, in one pass over the message
};

/// The classic calls: the DN copied, every attribute found by name again and its values copied.
inline void readEntryValues(LDAP* ld, LDAPMessage* entry, Checksum& ck) {
    ++ck.entries;
    char* dn = ldap_get_dn(ld, entry);
    if (dn == nullptr) throw std::runtime_error("ldap_get_dn failed");
    ck.touch(std::string_view(dn));
    ldap_memfree(dn);
    BerElement* ber = nullptr;
    for (char* name = ldap_first_attribute(ld, entry, &ber); name != nullptr;
         name = ldap_next_attribute(ld, entry, ber)) {
        ++ck.attributes;
        ck.touch(std::string_view(name));
        berval** values = ldap_get_values_len(ld, entry, name);
        if (values != nullptr) {
            for (berval** v = values; *v != nullptr; ++v) {
                ++ck.values;
                ck.touch((*v)->bv_val, (*v)->bv_len);
            }
            ldap_value_free_len(values);
        }
        ldap_memfree(name);
    }
    ber_free(ber, 0);
}

/// The in-place walk: one pass over the message, nothing copied but the array of each attribute's values.
inline void readEntryBer(LDAP* ld, LDAPMessage* entry, Checksum& ck) {
    ++ck.entries;
    BerElement* ber = nullptr;
    berval dn{};
    if (ldap_get_dn_ber(ld, entry, &ber, &dn) != LDAP_SUCCESS || ber == nullptr) {
        throw std::runtime_error("ldap_get_dn_ber failed");
    }
    ck.touch(dn.bv_val, dn.bv_len);
    for (;;) {
        berval name{};
        berval* values = nullptr;
        const int rc = ldap_get_attribute_ber(ld, entry, ber, &name, &values);
        if (rc != LDAP_SUCCESS || name.bv_val == nullptr) {
            ber_memfree(values);
            break;
        }
        ++ck.attributes;
        ck.touch(name.bv_val, name.bv_len);
        if (values != nullptr) {
            for (berval* v = values; v->bv_val != nullptr; ++v) {
                ++ck.values;
                ck.touch(v->bv_val, v->bv_len);
            }
            ber_memfree(values);
        }
    }
    ber_free(ber, 0);
}

inline void readEntry(PlainWalk walk, LDAP* ld, LDAPMessage* entry, Checksum& ck) {
    if (walk == PlainWalk::ber) {
        readEntryBer(ld, entry, ck);
    } else {
        readEntryValues(ld, entry, ck);
    }
}

}  // namespace VarnelBench
