#include <varnel/ldap/schema.hpp>

#include <utility>

namespace Varnel::Ldap {

namespace {

// Schema names and OIDs are ASCII (RFC 4512 keystring, numericoid): letter case is folded byte by byte.
std::string keyOf(std::string_view text) {
    std::string key(text.substr(0, text.find(';')));  // options are not part of the type
    for (char& c : key) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return key;
}

template <class Description>
void index(const std::vector<Description>& descriptions, std::unordered_map<std::string, std::size_t>& out) {
    for (std::size_t i = 0; i < descriptions.size(); ++i) {
        out.emplace(keyOf(descriptions[i].oid), i);
        for (const std::string& name : descriptions[i].names) out.emplace(keyOf(name), i);
    }
}

}  // namespace

Schema::Schema(std::vector<AttributeTypeDescription> attributeTypes, std::vector<ObjectClassDescription> objectClasses)
    : m_attributeTypes(std::move(attributeTypes)), m_objectClasses(std::move(objectClasses)) {
    index(m_attributeTypes, m_attributeIndex);
    index(m_objectClasses, m_classIndex);
    // A type without its own matching rules or syntax takes its supertype's, up the chain; a chain that runs
    // in a circle or past any sensible depth stops.
    constexpr int c_maxDepth = 64;
    for (AttributeTypeDescription& type : m_attributeTypes) {
        const AttributeTypeDescription* superior = &type;
        for (int depth = 0; depth < c_maxDepth && !superior->superior.empty(); ++depth) {
            superior = FindAttributeType(superior->superior);
            if (superior == nullptr || superior == &type) break;
            if (type.equality.empty()) type.equality = superior->equality;
            if (type.ordering.empty()) type.ordering = superior->ordering;
            if (type.substring.empty()) type.substring = superior->substring;
            if (type.syntax.empty()) {
                type.syntax = superior->syntax;
                type.syntaxLength = superior->syntaxLength;
            }
        }
    }
}

const AttributeTypeDescription* Schema::FindAttributeType(std::string_view nameOrOid) const {
    const auto it = m_attributeIndex.find(keyOf(nameOrOid));
    return it == m_attributeIndex.end() ? nullptr : &m_attributeTypes[it->second];
}

const ObjectClassDescription* Schema::FindObjectClass(std::string_view nameOrOid) const {
    const auto it = m_classIndex.find(keyOf(nameOrOid));
    return it == m_classIndex.end() ? nullptr : &m_objectClasses[it->second];
}

}  // namespace Varnel::Ldap
