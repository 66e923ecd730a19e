// Controls between the library's values (Control) and libldap's arrays (LDAPControl**), without copying the bytes
// that go out.
#pragma once

#include <span>
#include <vector>

#include <ldap.h>

#include <varnel/ldap/control.hpp>

namespace Varnel::Ldap {

class LdapApi;

/// The null-terminated LDAPControl* array of one request: the controls libldap was given already (`given`,
/// may be null), then `added`. The structures point into `added`, which must outlive the array.
class ControlArray {
public:
    ControlArray(LDAPControl** given, std::span<const Control> added);
    ControlArray(const ControlArray&) = delete;
    ControlArray& operator=(const ControlArray&) = delete;
    /// The array, or null when it holds no control (as libldap takes "no controls").
    [[nodiscard]] LDAPControl** get() noexcept { return m_pointers.size() > 1 ? m_pointers.data() : nullptr; }
    /// The OIDs of the critical controls among `added`.
    [[nodiscard]] std::vector<std::string> criticalOids() const;

private:
    std::vector<LDAPControl> m_added;
    std::vector<LDAPControl*> m_pointers;
};

/// Copies of libldap's controls (null: none).
std::vector<Control> controlsOf(LDAPControl** controls);

/// The controls of the result message in `chain` (a result, or a chain that ends with one); empty when it has
/// none. The chain stays the caller's.
std::vector<Control> resultControls(LdapApi& api, LDAP* ld, LDAPMessage* chain);

/// The controls of one search result entry; empty when it has none.
std::vector<Control> entryControls(LdapApi& api, LDAP* ld, LDAPMessage* entry);

}  // namespace Varnel::Ldap
