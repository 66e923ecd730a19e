// How a client connects: servers, TLS, credentials, timeouts, reconnection and referrals, in one value; and
// what it reports of each request it sends (RequestRecord).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <varnel/ldap/control.hpp>
#include <vector>

namespace Varnel::Ldap {

/// How TLS protects the connection.
enum class TlsMode : std::int32_t {
    /// As each server's URI says: ldaps:// is TLS from the first byte; ldap:// and ldapi:// are not. A server
    /// given as a bare host name is ldap://.
    ByScheme = 0,
    /// Every server over LDAPS: a bare host name becomes ldaps://; an ldap:// URI is refused.
    Ldaps = 1,
    /// ldap:// servers (and bare host names) upgrade with StartTLS before the bind; a server that cannot is a
    /// failed connection, never a clear-text one. ldaps:// servers are TLS anyway.
    StartTls = 2,
};

/// The lowest TLS protocol version a connection accepts. It is asked of libldap and checked again on the
/// established session before anything is sent over it (not every TLS library under libldap enforces it): a
/// server that offers less fails with LdapTlsException, reason Handshake.
enum class TlsVersion : std::int32_t { Tls1_0 = 0x0301, Tls1_1 = 0x0302, Tls1_2 = 0x0303, Tls1_3 = 0x0304 };

/// Whether the server's certificate is checked.
enum class CertificateCheck : std::int32_t {
    /// The certificate must chain to a trusted CA and name the host connected to; otherwise the connection
    /// fails. Nothing outside the program (ldap.conf, ldaprc, LDAPTLS_* variables) can weaken this. libldap
    /// checks the name "localhost" as this machine's host name: connect to a name or address the certificate
    /// carries.
    Demand = 0,
    /// No check at all: anyone between client and server can read and change the traffic. For tests against
    /// throwaway servers only.
    InsecureAcceptAnyCertificate = 1,
};

/// TLS settings, applied to each connection the client makes and to nothing else in the process.
struct TlsOptions {
    /// How TLS protects the connection: by each server's scheme, LDAPS, or StartTLS.
    TlsMode mode = TlsMode::ByScheme;
    /// PEM file of the CAs to trust. When neither it nor caDirectory is set, the CA configured for libldap
    /// (ldap.conf TLS_CACERT, LDAPTLS_CACERT) or the system's applies.
    std::string caFile{};
    /// Directory of CA certificates (hashed names, as `openssl rehash` makes them). With both set, both apply.
    std::string caDirectory{};
    /// Client certificate (PEM), for servers that ask for one and for SASL EXTERNAL over TLS.
    std::string certificateFile{};
    /// The client certificate's key (PEM).
    std::string keyFile{};
    /// The lowest TLS protocol version accepted.
    TlsVersion minimumVersion = TlsVersion::Tls1_2;
    /// Whether the server's certificate is checked: always, unless a test server asks otherwise.
    CertificateCheck certificateCheck = CertificateCheck::Demand;
};

/// No credentials: an anonymous bind.
struct AnonymousBind {};

/// A simple bind with a DN and a password. A DN with an empty password is refused (it would be an
/// unauthenticated bind, which some servers report as success).
struct SimpleBind {
    /// The DN to bind as.
    std::string dn{};
    /// Its password; not empty (see above).
    std::string password{};
};

/// A SASL bind through libldap and the installed Cyrus SASL: EXTERNAL (the identity of an ldapi:// peer or of
/// the TLS client certificate), or a password mechanism such as SCRAM-SHA-256, SCRAM-SHA-1 or DIGEST-MD5
/// with an authentication identity and password.
struct SaslBind {
    /// The SASL mechanism's name: "EXTERNAL", "SCRAM-SHA-256", ...
    std::string mechanism{};
    /// The identity to authenticate as (SASL authcid), for password mechanisms.
    std::string authenticationId{};
    /// The password, for password mechanisms.
    std::string password{};
    /// The identity to act as (SASL authzid); empty: the authenticated one.
    std::string authorizationId{};
    /// The SASL realm, for mechanisms that use one; empty: the server's default.
    std::string realm{};
    /// Cyrus SASL's security properties for this bind (see `man ldap.conf`, SASL_SECPROPS), e.g. "maxssf=0"
    /// for GSSAPI over LDAPS to Active Directory, which refuses a SASL security layer inside TLS. Empty:
    /// "noanonymous,noplain,maxssf=2147483647", whatever ldap.conf, ldaprc or LDAPSASL_SECPROPS say.
    std::string securityProperties{};
};

using BindCredentials = std::variant<AnonymousBind, SimpleBind, SaslBind>;

/// TCP keepalive for long-lived connections; zero fields keep the system's settings.
struct Keepalive {
    /// Idle time before the first probe.
    std::chrono::seconds idle{0};
    /// Time between probes.
    std::chrono::seconds interval{0};
    /// Probes unanswered before the connection counts as lost.
    int probes = 0;
};

/// A connection described in one value: Client::Connect(options).
///
///     ConnectionOptions options;
///     options.servers = {"ldaps://ldap1.example.com", "ldaps://ldap2.example.com"};
///     options.tls.caFile = "/etc/myapp/ca.pem";
///     options.bind = SimpleBind{"cn=app,ou=services,dc=example,dc=com", password};
///     options.operationTimeout = std::chrono::seconds(30);
///     client.Connect(options);
struct ConnectionOptions {
    /// Tried in order until one connects and binds: URIs (ldap://host:port, ldaps://host, ldapi:// with a
    /// %2F-escaped socket path) or bare host names ("host" or "host:port"). A server that cannot be reached,
    /// does not answer within connectTimeout or fails TLS is skipped; a server's refusal of the bind is not
    /// (the credentials would be refused by the next one too) and ends the Connect.
    std::vector<std::string> servers{};
    /// TLS: how it is used, the CAs trusted, a client certificate, the certificate check.
    TlsOptions tls{};
    /// The credentials of the bind made on each connection: anonymous, simple or SASL.
    BindCredentials bind = AnonymousBind{};
    /// Controls sent with each bind of a simple or anonymous bind (the first, and those after a reconnect), e.g.
    /// Controls::PasswordPolicy() to learn of an expiring password; what the last bind's response carried is
    /// Client::get_BindResponseControls. A SASL bind sends them too but libldap keeps no response controls of
    /// it. Binds made to follow a referral send none.
    std::vector<Control> bindControls{};
    /// The longest wait for each server's connection (TCP and TLS handshake). Zero: no limit.
    std::chrono::milliseconds connectTimeout = std::chrono::seconds(10);
    /// The longest wait for any one request's result (bind, search, each change). A request that takes
    /// longer is abandoned and throws LdapTimeoutException; the connection stays usable. Zero: no limit.
    std::chrono::milliseconds operationTimeout{0};
    /// TCP keepalive; the system's settings unless given.
    Keepalive keepalive{};
    /// When a call finds the connection lost, it throws as always; with reconnect the next call connects
    /// again (same servers, same options, the same bind) before it runs. Objects of earlier searches follow.
    bool reconnect = false;
    /// Referrals are errors (result code 10 with the referral URLs) unless this is set; then libldap follows
    /// them (search continuation references too), binding each connection it opens for one with the same
    /// credentials (never anonymously), under the same TLS settings and certificate checks. From a TLS
    /// connection an ldap:// referral is upgraded with StartTLS when the connection itself was, and is not
    /// followed otherwise: nothing goes in clear text. Each referred connection, its StartTLS and its bind are
    /// bounded by connectTimeout. A referral to the host and port of a connection libldap already holds is
    /// followed over that connection. A referral that cannot be followed fails the operation
    /// (LdapNetworkLibraryException); so does a continuation reference of a search that cannot be followed
    /// (code 10, the reference's URLs in get_Referrals): the entries below it would be missing. A stream
    /// throws it after the entries it delivered. The request observer reports each bind made for a referral
    /// with the server referred to.
    bool chaseReferrals = false;
};

/// One request a client sent, as Client::set_RequestObserver reports it.
struct RequestRecord {
    /// "connect" (opening a connection), "starttls", "bind", "search", "modify", "add", "delete", "rename"
    /// (also a move), "compare", "passwordmodify", "whoami" or "extended" (another extended operation).
    std::string operation{};
    /// An extended operation's OID ("extended"); empty for the others.
    std::string requestOid{};
    /// The server the request went to: the connection's URI as libldap holds it.
    std::string server{};
    /// The entry the request is about: the entry changed, added, deleted, renamed or compared, the bind DN,
    /// the search base, the user whose password is changed. Empty when there is none (connect, StartTLS, Who
    /// am I?, an anonymous or SASL bind, a password change of the bound user).
    std::string dn{};
    /// A search's filter as sent: an absent filter goes as "(objectClass=*)".
    std::string filter{};
    /// A rename's new RDN.
    std::string newRdn{};
    /// The new parent of a move (empty when the entry stays under its parent).
    std::string newParent{};
    /// The LDAP result code: 0 for success, the server's code for a refusal (49 invalid credentials, 50
    /// insufficient access, ...), libldap's negative code for a failure on the client's side (-1 the
    /// connection lost, -5 a timeout, -11 no connection could be made).
    int resultCode = 0;
    /// From the request's start until its outcome was known.
    std::chrono::microseconds duration{0};
    /// The attribute names a change touched, each once in the order sent, those a search asked for (empty:
    /// all), or the attribute compared.
    std::vector<std::string> attributes{};
    /// The values a change sent, in the order sent (the bytes, as a string), or the value compared, when the
    /// observer was set with includeValues; empty otherwise. A bind's password and the passwords of a
    /// password change are never recorded.
    std::vector<std::string> values{};
};

/// Receives one RequestRecord for each request, after the request ended (Client::set_RequestObserver).
using RequestObserver = std::function<void(const RequestRecord&)>;

}  // namespace Varnel::Ldap
