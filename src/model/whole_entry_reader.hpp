// The attributes of an entry message with those a server sent in ranges gathered whole.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/types.hpp>

#include "foundation/entry_reader.hpp"
#include "foundation/name_key.hpp"

namespace Varnel::Ldap {

class SearchResult;

/// True when the attribute `description`, sent in ranges, is gathered whole: the search (asking for
/// `requested`) did not ask for a range of it itself.
bool gatheredWhole(std::string_view description, std::span<const std::string> requested);

/// Walks an entry's attributes in message order, as EntryReader does, except that an attribute the server sent
/// in ranges (Active Directory sends "member;range=0-1499" beyond 1,500 values) comes whole, under its name
/// without the range option: the rest is asked for with base searches of the entry ("member;range=1500-*",
/// and so on) until the server sends the last range. An attribute whose range the caller asked for itself
/// ("member;range=0-99" among `requested`) stays as the server sent it.
class WholeEntryReader {
public:
    /// `keeper`: where the messages of the further searches go, since the values given out point into them;
    /// null: the reader holds them until it goes.
    WholeEntryReader(LdapApi& api, LDAP* ld, LDAPMessage* entry, std::span<const std::string> requested,
                     SearchResult* keeper);
    WholeEntryReader(const WholeEntryReader&) = delete;
    WholeEntryReader& operator=(const WholeEntryReader&) = delete;
    ~WholeEntryReader();

    /// Reads the next attribute into `name` and values(); false after the last. The name points into the
    /// message or into the reader (until the next call). A server whose further ranges do not follow on
    /// from the last is refused (LdapNetworkLibraryException, LDAP_DECODING_ERROR): gathering would never end
    /// or would hand out a wrong set; a further search the server refuses throws its error.
    bool next(std::string_view& name);
    /// The values of the attribute read last, ended by a berval without bytes; null when it has none. Valid
    /// until the next call.
    [[nodiscard]] const berval* values() const noexcept;

private:
    void gather(RangeOption range);
    LDAPMessage* searchRange(const std::string& description);

    LdapApi& m_api;
    LDAP* m_ld;
    std::span<const std::string> m_requested;
    SearchResult* m_keeper;
    EntryReader m_reader;
    std::string m_name;               // the name of a gathered attribute
    std::vector<berval> m_values;     // a gathered attribute's values, ended by an empty berval
    bool m_gatheredLast = false;      // the last attribute read was gathered
    std::vector<LDAPMessage*> m_own;  // the further searches' messages when there is no keeper
};

}  // namespace Varnel::Ldap
