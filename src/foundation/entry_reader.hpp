// The attributes of one search result entry, read in place from its message.
#pragma once

#include <string_view>

#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

/// Walks the attributes of an entry message in the order they stand: each name and its values point into the
/// message and stay valid as long as it does. A message that cannot be read to its end is an error
/// (LdapNetworkLibraryException, LDAP_DECODING_ERROR): the attributes read so far would pass for all of them.
class EntryReader {
public:
    EntryReader(LdapApi& api, LDAP* ld, LDAPMessage* entry)
        : m_api(api), m_ld(ld), m_entry(entry), m_state(api, nullptr), m_values(api, nullptr) {
        BerElement* state = nullptr;
        const int rc = api.ldap_get_dn_ber(ld, entry, &state, &m_dn);
        m_state.reset(state);
        if (rc != LDAP_SUCCESS || state == nullptr) throwUndecodable(api, "a search result entry");
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    /// Reads the next attribute into `name` and values(); false after the last.
    bool next(berval& name) {
        berval* values = nullptr;
        name = berval{};
        const int rc = m_api.ldap_get_attribute_ber(m_ld, m_entry, m_state.get(), &name, &values);
        m_values.reset(values);
        if (rc != LDAP_SUCCESS) throwUndecodable(m_api, "a search result entry");
        return name.bv_val != nullptr;
    }
    /// The entry's DN, in place.
    [[nodiscard]] std::string_view dn() const noexcept { return {m_dn.bv_val, m_dn.bv_len}; }
    /// The values of the attribute read last, ended by a berval without bytes; null when it has none.
    [[nodiscard]] const berval* values() const noexcept { return m_values.get(); }

private:
    LdapApi& m_api;
    LDAP* m_ld;
    LDAPMessage* m_entry;
    berval m_dn{};
    BerOwner m_state;
    BerArray m_values;  // only the array is the reader's; the values point into the message
};

}  // namespace Varnel::Ldap
