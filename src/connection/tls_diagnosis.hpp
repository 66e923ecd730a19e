// Why a TLS connection failed, told apart where libldap reports every failure alike ("Can't contact LDAP
// server"): a server that cannot be reached, a certificate that is not trusted or names another host, a
// handshake that fails, a session below the minimum TLS version.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/connection_options.hpp>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

/// The URI the handle was made for; empty when libldap names none.
std::string uriOf(LdapApi& api, LDAP* ld);

/// libldap's own words on the handle about a failure on this side (its TLS library's reason), as
/// ": <words>"; empty when it has none worth reading.
std::string localReason(LdapApi& api, LDAP* ld);

/// Throws the reason the TLS connection of `ld` to `uri` failed with `rc`: LdapTlsException (NameMismatch,
/// UntrustedCertificate, Handshake), or the plain result code when the server cannot be reached at all. Two
/// probes on handles of their own tell them apart (TCP alone, then TLS without certificate checking, each
/// within `timeout`); nothing is sent on them.
[[noreturn]] void throwTlsFailure(LdapApi& api, LDAP* ld, int rc, const std::string& uri, bool startTls,
                                  const timeval& timeout);

/// Throws LdapTlsException (Handshake) when the established session of `ld` is below tls.minimumVersion:
/// libldap does not enforce the minimum with every TLS library.
void checkNegotiatedVersion(LdapApi& api, LDAP* ld, const TlsOptions& tls);

/// The hosts of a URI list ("ldaps://host:port ldaps://[::1]:port/...") as libldap checks them against a
/// certificate: "localhost" as this machine's name.
std::vector<std::string> hostsOf(const std::string& uris);

/// `uris` with every `from` scheme prefix replaced by `to`.
std::string withScheme(const std::string& uris, std::string_view from, std::string_view to);

/// Whether the DER certificate names one of `hosts` (DNS names, or IPv4 or IPv6 literals, brackets allowed) as
/// libldap's check reads it: the subjectAltName's DNS names ("*." standing for one label) and IP addresses,
/// or, without DNS names, the subject's common name. Parsed once; absent when the bytes are no certificate.
std::optional<bool> certificateNamesAnyHost(std::span<const std::uint8_t> der, const std::vector<std::string>& hosts);

/// What the DER certificate names, for a message: "localhost, 127.0.0.1"; "no host name" when nothing.
std::string certificateNamesText(std::span<const std::uint8_t> der);

/// "scheme" of a URI in lower case ("ldaps" of "LDAPS://host").
std::string lowerAscii(std::string text);

}  // namespace Varnel::Ldap
