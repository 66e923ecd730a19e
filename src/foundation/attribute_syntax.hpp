// The shapes RFC 4512 gives attribute names, checked wherever a caller's name becomes part of a filter or a
// DN: a name that passes cannot change the structure of the text it is put into.
#pragma once

#include <string_view>

namespace Varnel::Ldap {

/// A numeric OID: numbers without leading zeros joined by dots, at least two of them ("2.5.4.3").
bool isNumericOid(std::string_view text) noexcept;

/// A short name or a numeric OID (RFC 4512 oid): a letter followed by letters, digits and hyphens ("cn",
/// "userPassword"), or a numeric OID. What an attribute type, an object class or a matching rule is called.
bool isOid(std::string_view text) noexcept;

/// An attribute description: an oid followed by options, each ';' and one or more letters, digits and
/// hyphens ("cn", "userCertificate;binary", "name;lang-en-US").
bool isAttributeDescription(std::string_view text) noexcept;

}  // namespace Varnel::Ldap
