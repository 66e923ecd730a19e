#include <algorithm>
#include <varnel/ldap/name_value_collection.hpp>

#include "foundation/name_key.hpp"

namespace Varnel::Ldap {

NameValueCollection::NameValueCollection(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    for (const auto& [name, value] : pairs) Add(name, value);
}

// The flag's room is made first, so that a value is never stored without its flag.
void NameValueCollection::Add(const std::string& name, const std::string& value) {
    const std::size_t i = slot(name);
    m_isBytes[i].reserve(m_items[i].second.size() + 1);
    m_items[i].second.push_back(value);
    m_isBytes[i].push_back(false);
}

void NameValueCollection::Add(const std::string& name, const ByteArray& value) {
    const std::size_t i = slot(name);
    m_isBytes[i].reserve(m_items[i].second.size() + 1);
    m_items[i].second.emplace_back(value.begin(), value.end());
    m_isBytes[i].push_back(true);
}

bool NameValueCollection::IsBytes(std::size_t index, std::size_t valueIndex) const {
    return m_isBytes.at(index).at(valueIndex);
}

void NameValueCollection::Add(const std::string& name, const std::vector<std::string>& values) {
    // The values may be this collection's own (GetValues of another name): adding a name can move them, and
    // a vector cannot insert a range of itself, so such values are copied first.
    for (const auto& item : m_items) {
        if (&item.second == &values) {
            const std::vector<std::string> copy(values);  // NOLINT(performance-unnecessary-copy-initialization)
            Add(name, copy);
            return;
        }
    }
    const std::size_t i = slot(name);
    m_isBytes[i].reserve(m_items[i].second.size() + values.size());
    m_items[i].second.insert(m_items[i].second.end(), values.begin(), values.end());
    m_isBytes[i].resize(m_items[i].second.size(), false);
}

// Without this overload a brace list of two string literals would be ambiguous: ByteArray takes it too,
// as an iterator pair.
void NameValueCollection::Add(const std::string& name, std::initializer_list<std::string> values) {
    Add(name, std::vector<std::string>(values));
}

const std::vector<std::string>* NameValueCollection::GetValues(const std::string& name) const {
    const auto it =
        std::find_if(m_items.begin(), m_items.end(), [&](const auto& item) { return sameName(item.first, name); });
    return it == m_items.end() ? nullptr : &it->second;
}

// The collections are the attributes of one new entry, a handful of names: a linear search beats keeping
// an index in step.
std::size_t NameValueCollection::slot(const std::string& name) {
    const auto it =
        std::find_if(m_items.begin(), m_items.end(), [&](const auto& item) { return sameName(item.first, name); });
    if (it != m_items.end()) return static_cast<std::size_t>(it - m_items.begin());
    m_isBytes.reserve(m_items.size() + 1);
    m_items.emplace_back(name, std::vector<std::string>{});
    m_isBytes.emplace_back();
    return m_items.size() - 1;
}

}  // namespace Varnel::Ldap
