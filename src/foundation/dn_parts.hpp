// A DN taken apart by libldap's parser: its RDNs in the LDAPv3 string form, and the type/value pairs of its
// first RDN with escapes removed.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace Varnel::Ldap {

class LdapApi;

/// One attribute type and value of an RDN; the value is the bytes the server holds (UTF-8 for text), with
/// the DN's escapes removed (a hex-encoded value decoded).
struct NamingValue {
    std::string type;
    std::string value;
};

struct DnParts {
    /// Each RDN in the LDAPv3 string form, UTF-8 kept as UTF-8 (`cn=Björn`, `cn=Smith\2C Joe`, `cn=A+sn=B`).
    std::vector<std::string> rdns;
    /// The pairs of the first RDN, in their order: one, or several for a multi-valued RDN.
    std::vector<NamingValue> naming;
};

/// `dn` taken apart (RFC 4514, older forms accepted); absent when it is not a DN or has no RDN.
std::optional<DnParts> parseDn(LdapApi& api, const std::string& dn);

}  // namespace Varnel::Ldap
