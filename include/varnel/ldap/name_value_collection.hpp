// The attributes of a new entry: ordered unique names, each with its text values.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <varnel/ldap/export.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// Ordered names in the order of their first addition, compared without regard to ASCII and Unicode letter
/// case; each name holds its values in the order they were added. A value added under a name already
/// present (in any letter case) joins that name's values; the name keeps the spelling of its first addition.
/// Values are text (UTF-8), or bytes for binary attributes such as jpegPhoto or userCertificate; a name with
/// a byte value goes to the server as bytes.
///
/// @par Threads
/// A plain value: separate copies may be used on separate threads.
class VARNEL_LDAP_EXPORT NameValueCollection {
public:
    /// An empty collection.
    NameValueCollection() = default;
    /// The texts of a brace list, each pair added in turn: {{"objectClass", "person"}, {"cn", "Ann"}}.
    NameValueCollection(std::initializer_list<std::pair<std::string, std::string>> pairs);

    /// Adds `value` under `name`.
    void Add(const std::string& name, const std::string& value);
    /// Adds every value of `values` under `name`; an empty list records the name with no values (which
    /// Client::AddNewEntry refuses).
    void Add(const std::string& name, const std::vector<std::string>& values);
    /// Adds the texts of a brace list under `name`: Add("objectClass", {"inetOrgPerson", "posixAccount"}).
    /// A brace list always means texts; bytes go as a ByteArray.
    void Add(const std::string& name, std::initializer_list<std::string> values);
    /// Adds the bytes `value` under `name`, sent to the server exactly as they are (zero bytes included).
    /// GetValues shows them as a std::string holding the same bytes.
    void Add(const std::string& name, const ByteArray& value);

    /// Number of names.
    [[nodiscard]] std::size_t get_Count() const noexcept { return m_items.size(); }
    /// The name at `index` (throws std::out_of_range past the end).
    [[nodiscard]] const std::string& GetKey(std::size_t index) const { return m_items.at(index).first; }
    /// The values of the name at `index` (throws std::out_of_range past the end).
    [[nodiscard]] const std::vector<std::string>& GetValues(std::size_t index) const {
        return m_items.at(index).second;
    }
    /// The values of `name`, or nullptr when the collection has no such name.
    [[nodiscard]] const std::vector<std::string>* GetValues(const std::string& name) const;
    /// True when value `valueIndex` of the name at `index` was added as bytes (throws std::out_of_range past
    /// the end).
    [[nodiscard]] bool IsBytes(std::size_t index, std::size_t valueIndex) const;

    /// The names with their values, in order: range-for gives pairs of a name and its values.
    [[nodiscard]] auto begin() const noexcept { return m_items.begin(); }
    /// The end of the names.
    [[nodiscard]] auto end() const noexcept { return m_items.end(); }

private:
    std::size_t slot(const std::string& name);
    std::vector<std::pair<std::string, std::vector<std::string>>> m_items;
    std::vector<std::vector<bool>> m_isBytes;  // beside m_items: which values were added as bytes
};

}  // namespace Varnel::Ldap
