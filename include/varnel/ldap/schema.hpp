// The directory's schema: attribute types and object classes as the server publishes them (Client::GetSchema).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

/// What an attribute type is for (RFC 4512 USAGE).
enum class AttributeUsage : std::int32_t {
    UserApplications = 0,
    DirectoryOperation = 1,
    DistributedOperation = 2,
    DsaOperation = 3,
};

/// One attribute type description (RFC 4512 section 4.1.2), as libldap parsed it.
struct AttributeTypeDescription {
    /// The numeric OID.
    std::string oid{};
    /// The type's names: the first is its primary name, the others are aliases ("sn", "surname"). May be empty.
    std::vector<std::string> names{};
    /// The DESC text.
    std::string description{};
    /// OBSOLETE.
    bool obsolete = false;
    /// The supertype as the server names it (a name or an OID); empty when there is none.
    std::string superior{};
    /// The matching rules and the syntax (OIDs or names as the server gives them). A type that names none
    /// takes its supertype's (Schema resolves the chain when it is made): `name`'s subtypes (cn, sn, ...) have
    /// caseIgnoreMatch and the Directory String syntax. Empty when neither the type nor a supertype has one.
    /// This one is the equality rule.
    std::string equality{};
    /// The ordering rule, found as the equality rule is.
    std::string ordering{};
    /// The substrings rule, found as the equality rule is.
    std::string substring{};
    /// The syntax's OID, found as the equality rule is.
    std::string syntax{};
    /// The syntax's length bound ({64}), 0 when none.
    std::int32_t syntaxLength = 0;
    /// SINGLE-VALUE.
    bool singleValue = false;
    /// COLLECTIVE.
    bool collective = false;
    /// NO-USER-MODIFICATION.
    bool noUserModification = false;
    /// USAGE.
    AttributeUsage usage = AttributeUsage::UserApplications;

    /// The first name, or the OID for a type without one.
    [[nodiscard]] const std::string& get_PrimaryName() const noexcept { return names.empty() ? oid : names.front(); }
};

/// Abstract, structural or auxiliary (RFC 4512 section 2.4).
enum class ObjectClassKind : std::int32_t { Abstract = 0, Structural = 1, Auxiliary = 2 };

/// One object class description (RFC 4512 section 4.1.1).
struct ObjectClassDescription {
    /// The numeric OID.
    std::string oid{};
    /// The first is the primary name, the others aliases.
    std::vector<std::string> names{};
    /// The DESC text.
    std::string description{};
    /// OBSOLETE.
    bool obsolete = false;
    /// The superclasses (SUP), as the server names them.
    std::vector<std::string> superiors{};
    /// ABSTRACT, STRUCTURAL or AUXILIARY.
    ObjectClassKind kind = ObjectClassKind::Structural;
    /// The attribute types an entry of the class must have (MUST), as the server names them.
    std::vector<std::string> must{};
    /// The attribute types an entry of the class may have (MAY), as the server names them.
    std::vector<std::string> may{};

    /// The first name, or the OID for a class without one.
    [[nodiscard]] const std::string& get_PrimaryName() const noexcept { return names.empty() ? oid : names.front(); }
};

/// A server's attribute types and object classes, found by any of their names or their OID without regard
/// to letter case.
///
/// @par Threads
/// An immutable value once made: safe to share between threads.
class VARNEL_LDAP_EXPORT Schema {
public:
    /// An empty schema.
    Schema() = default;
    /// Indexes the descriptions and resolves each attribute type's inherited matching rules and syntax. A
    /// name or OID given twice finds the first description that has it.
    Schema(std::vector<AttributeTypeDescription> attributeTypes, std::vector<ObjectClassDescription> objectClasses);

    /// The attribute type with this name, alias or OID ("surname", "SN", "2.5.4.4"), options ignored
    /// ("sn;lang-de" finds sn); nullptr when the schema has none.
    [[nodiscard]] const AttributeTypeDescription* FindAttributeType(std::string_view nameOrOid) const;
    /// The object class with this name, alias or OID; nullptr when the schema has none.
    [[nodiscard]] const ObjectClassDescription* FindObjectClass(std::string_view nameOrOid) const;

    /// Every attribute type, in the server's order.
    [[nodiscard]] const std::vector<AttributeTypeDescription>& get_AttributeTypes() const noexcept {
        return m_attributeTypes;
    }
    /// Every object class, in the server's order.
    [[nodiscard]] const std::vector<ObjectClassDescription>& get_ObjectClasses() const noexcept {
        return m_objectClasses;
    }

private:
    std::vector<AttributeTypeDescription> m_attributeTypes;
    std::vector<ObjectClassDescription> m_objectClasses;
    std::unordered_map<std::string, std::size_t> m_attributeIndex;  // lower-case name or OID -> position
    std::unordered_map<std::string, std::size_t> m_classIndex;
};

}  // namespace Varnel::Ldap
