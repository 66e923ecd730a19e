// The LDAPMod array of one modify request built from a list of Modification, checked before anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <varnel/ldap/modification.hpp>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

class Options;

class ModificationRequest {
public:
    /// Checks every change and encodes its text values with the client's encoding (bytes are sent in place,
    /// not copied). ArgumentException for a change without attribute name, a name holding a NUL, an addition
    /// without values, an increment that is not one decimal integer (64 bits), or an unknown kind;
    /// IndexOutOfRangeException for a value of no bytes. Text the encoding cannot represent fails as the
    /// encoding says.
    ModificationRequest(std::span<const Modification> changes, const Options& options);
    ModificationRequest(const ModificationRequest&) = delete;
    ModificationRequest& operator=(const ModificationRequest&) = delete;

    /// The null-terminated array for ldap_modify_ext_s; it points into this object and the changes.
    LDAPMod** get() noexcept { return m_modPointers.data(); }
    [[nodiscard]] std::size_t size() const noexcept { return m_changes.size(); }
    [[nodiscard]] const Modification& change(std::size_t i) const noexcept { return m_changes[i]; }
    /// The bytes of the values of change `i`, as sent.
    [[nodiscard]] std::span<const std::span<const std::uint8_t>> values(std::size_t i) const noexcept {
        return m_values[i];
    }
    /// The amount of an Increment change.
    [[nodiscard]] std::int64_t increment(std::size_t i) const noexcept { return m_increments[i]; }

private:
    std::span<const Modification> m_changes;
    std::vector<ByteArray> m_encoded;                                  // text values in the client's encoding
    std::vector<std::vector<std::span<const std::uint8_t>>> m_values;  // per change, every value's bytes
    std::vector<std::int64_t> m_increments;
    std::vector<berval> m_bervals;
    std::vector<berval*> m_bervalPointers;  // per change, its values then null
    std::vector<LDAPMod> m_mods;
    std::vector<LDAPMod*> m_modPointers;
};

/// The decimal integer `bytes` spells in the form LDAP's INTEGER syntax gives it (an optional '-', no leading
/// zero, no sign on zero), if it fits 64 bits.
std::optional<std::int64_t> parseLdapInteger(std::span<const std::uint8_t> bytes) noexcept;

}  // namespace Varnel::Ldap
