// A DN taken apart by libldap's parser, and RDNs written back in the library's string form.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/dn.hpp>

namespace Varnel::Ldap {

class LdapApi;

/// One attribute type and value of an RDN; the value is the bytes the server holds (UTF-8 for text), with
/// the DN's escapes removed (a hex-encoded value decoded).
using NamingValue = AttributeTypeAndValue;

struct DnParts {
    /// Each RDN in the LDAPv3 string form, UTF-8 kept as UTF-8 (`cn=Björn`, `cn=Smith\2C Joe`, `cn=A+sn=B`).
    std::vector<std::string> rdns;
    /// The pairs of the first RDN, in their order: one, or several for a multi-valued RDN.
    std::vector<NamingValue> naming;
};

/// `dn` taken apart (RFC 4514, older forms accepted); absent when it is not a DN, has no RDN or is longer
/// than DistinguishedName::MaxTextSize.
std::optional<DnParts> parseDn(LdapApi& api, const std::string& dn);

/// The pairs of every RDN of `dn`, the first RDN first, read by ldap_str2dn in `format` (LDAP_DN_FORMAT_*);
/// none for the root DN "". Returns libldap's result code (LDAP_DECODING_ERROR, without asking libldap, for a
/// text longer than DistinguishedName::MaxTextSize); `rdns` is filled only on LDAP_SUCCESS.
int readDn(LdapApi& api, const std::string& dn, unsigned format, std::vector<std::vector<NamingValue>>& rdns);

/// True when `bytes` is exactly one BER element: an identifier (tag), a definite length in short or long
/// form, and that many content bytes, nothing before or after. What a #hex value of a DN must hold.
bool isOneBerElement(std::string_view bytes) noexcept;

/// Appends `value` as an RDN value in the LDAPv3 string form (RFC 4514): UTF-8 kept; ',', '+', '"', '\',
/// '<', '>', ';', '=', a leading '#', leading and trailing spaces, control characters, DEL and bytes that are
/// not well-formed UTF-8 written as '\' and two upper-case hex digits. For printable text this is what
/// libldap's ldap_rdn2str writes in LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY; that one leaves control characters
/// as they are and fails on malformed UTF-8.
void appendDnValue(std::string& out, std::string_view value);

/// Appends one RDN, its pairs joined by '+', each "type=value" (a BER value as '#' and lower-case hex).
void appendRdn(std::string& out, std::span<const NamingValue> pairs);

/// The separator between the RDNs of every DN the library writes.
inline constexpr std::string_view c_rdnSeparator = ", ";

}  // namespace Varnel::Ldap
