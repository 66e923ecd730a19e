/*
 * Maps each attribute-name spelling to one shared key: intern records a spelling once with a
 * pointer to its key, findKey only looks up, and keyOf builds keys, swapping a schema alias for
 * its primary name before folding case.
 */
#include "model/name_table.hpp"

#include <varnel/ldap/schema.hpp>

#include "foundation/name_key.hpp"

namespace Varnel::Ldap {

const NameTable::Name& NameTable::intern(std::string_view text) {
    if (const auto it = m_names.find(text); it != m_names.end()) return *it;
    // Insert returns the key already made by another spelling, so spellings of one name share one
    // key object.
    const std::string* key = &*m_keys.insert(keyOf(text)).first;
    return *m_names.emplace(std::string(text), key).first;
}

const std::string* NameTable::findKey(std::string_view text) const {
    if (const auto it = m_names.find(text); it != m_names.end()) return it->second;
    const auto key = m_keys.find(keyOf(text));
    return key == m_keys.end() ? nullptr : &*key;
}

std::string NameTable::keyOf(std::string_view text) const {
    if (m_schema) {
        const std::size_t semicolon = text.find(';');
        if (const AttributeTypeDescription* type = m_schema->FindAttributeType(text.substr(0, semicolon))) {
            std::string name = type->get_PrimaryName();
            if (semicolon != std::string_view::npos) name.append(text.substr(semicolon));
            return foldName(name);
        }
    }
    return foldName(text);
}

}  // namespace Varnel::Ldap
