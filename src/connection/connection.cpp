#include "connection/connection.hpp"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <span>
#include <string_view>
#include <variant>

#include "connection/sasl_bind.hpp"
#include "connection/server_address.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"
#include "foundation/observing_ldap_api.hpp"

namespace Varnel::Ldap {

namespace {

// The classic forms' credentials: absent and empty texts reach the bind differently.
struct ClassicBind {
    std::optional<std::string> user;
    std::optional<std::string> password;
};

timeval timevalOf(std::chrono::milliseconds d) noexcept {
    if (d <= std::chrono::milliseconds::zero()) return timeval{-1, 0};  // libldap's "no limit"
    return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

// A result code that says the server could not be reached or did not answer: the next server may.
bool unreachable(int rc) noexcept {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_TIMEOUT || rc == LDAP_UNAVAILABLE ||
           rc == LDAP_BUSY;
}

std::string uriOf(LdapApi& api, LDAP* ld) {
    char* uri = nullptr;
    std::string text;
    if (api.ldap_get_option(ld, LDAP_OPT_URI, &uri) == LDAP_OPT_SUCCESS && uri != nullptr) {
        text = uri;
        api.ldap_memfree(uri);
    }
    return text;
}

// A handle made only to find out why TLS failed; released on every way out.
class ProbeHandle {
public:
    ProbeHandle(LdapApi& api, const std::string& uri) : m_api(&api) {
        if (api.ldap_initialize(&m_ld, uri.c_str()) != LDAP_SUCCESS) {
            m_ld = nullptr;
            return;
        }
        // libldap's default is LDAPv2, which has no StartTLS.
        const int version = LDAP_VERSION3;
        (void)api.ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    ProbeHandle(const ProbeHandle&) = delete;
    ProbeHandle& operator=(const ProbeHandle&) = delete;
    ~ProbeHandle() {
        if (m_ld != nullptr) (void)m_api->ldap_unbind(m_ld);
    }
    LDAP* get() const noexcept { return m_ld; }

private:
    LdapApi* m_api;
    LDAP* m_ld = nullptr;
};

// ---- the names a server certificate carries --------------------------------------------------------------
//
// libldap reports a certificate for another host exactly as one it does not trust. The names are read from
// the certificate (DER, as the unchecked probe received it) and compared with the host connected to, as
// libldap's check does: the subjectAltName's DNS names (a leading "*." stands for one label) and IP addresses,
// or, when it has no DNS name, the subject's common name.

struct Der {
    unsigned char tag = 0;
    std::span<const unsigned char> content;
};

// The element at the start of `in`, and `in` advanced past it; false when `in` does not start with one.
bool nextDer(std::span<const unsigned char>& in, Der& out) {
    if (in.size() < 2) return false;
    out.tag = in[0];
    std::size_t length = in[1];
    std::size_t header = 2;
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7F;
        if (bytes == 0 || bytes > sizeof(std::size_t) || in.size() < 2 + bytes) return false;
        length = 0;
        for (std::size_t i = 0; i < bytes; ++i) length = (length << 8) | in[2 + i];
        header += bytes;
    }
    if (in.size() - header < length) return false;
    out.content = in.subspan(header, length);
    in = in.subspan(header + length);
    return true;
}

struct CertificateNames {
    std::vector<std::string> dns;
    std::vector<std::string> addresses;  // 4 or 16 bytes each
    std::vector<std::string> commonNames;
};

bool sameBytes(std::span<const unsigned char> a, std::initializer_list<unsigned char> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

std::string textOf(std::span<const unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

void readSubjectAltName(std::span<const unsigned char> value, CertificateNames& names) {
    Der seq, name;
    if (!nextDer(value, seq) || seq.tag != 0x30) return;
    for (auto rest = seq.content; nextDer(rest, name);) {
        if (name.tag == 0x82) names.dns.push_back(textOf(name.content));        // [2] dNSName
        if (name.tag == 0x87) names.addresses.push_back(textOf(name.content));  // [7] iPAddress
    }
}

std::optional<CertificateNames> certificateNames(std::span<const unsigned char> der) {
    Der certificate, tbs, field;
    if (!nextDer(der, certificate) || certificate.tag != 0x30) return std::nullopt;
    auto in = certificate.content;
    if (!nextDer(in, tbs) || tbs.tag != 0x30) return std::nullopt;
    auto rest = tbs.content;
    CertificateNames names;
    // [0] version, serial number, signature algorithm, issuer, validity, subject, key, then [3] extensions.
    int position = 0;
    while (nextDer(rest, field)) {
        if (field.tag == 0xA0) continue;
        ++position;
        if (position == 5 && field.tag == 0x30) {  // subject: SEQUENCE OF SET OF {type, value}
            Der set, pair, type, value;
            for (auto rdns = field.content; nextDer(rdns, set);) {
                for (auto atvs = set.content; nextDer(atvs, pair);) {
                    auto parts = pair.content;
                    if (nextDer(parts, type) && nextDer(parts, value) && type.tag == 0x06 &&
                        sameBytes(type.content, {0x55, 0x04, 0x03})) {
                        names.commonNames.push_back(textOf(value.content));
                    }
                }
            }
        }
        if (field.tag == 0xA3) {
            Der extensions, extension, id, item;
            auto wrapped = field.content;
            if (!nextDer(wrapped, extensions) || extensions.tag != 0x30) break;
            for (auto list = extensions.content; nextDer(list, extension);) {
                auto parts = extension.content;
                if (!nextDer(parts, id) || id.tag != 0x06 || !sameBytes(id.content, {0x55, 0x1D, 0x11})) continue;
                while (nextDer(parts, item)) {
                    if (item.tag == 0x04) readSubjectAltName(item.content, names);
                }
            }
        }
    }
    return names;
}

std::string lowerAscii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool dnsNameMatches(std::string pattern, const std::string& host) {
    pattern = lowerAscii(pattern);
    if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0) {
        const auto dot = host.find('.');
        return dot != std::string::npos && dot > 0 && host.substr(dot) == pattern.substr(1);
    }
    return pattern == host;
}

bool namesHost(const CertificateNames& names, std::string host) {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    unsigned char address[16];
    if (::inet_pton(AF_INET, host.c_str(), address) == 1 || ::inet_pton(AF_INET6, host.c_str(), address) == 1) {
        const std::size_t size = host.find(':') == std::string::npos ? 4 : 16;
        const std::string bytes(reinterpret_cast<const char*>(address), size);
        return std::find(names.addresses.begin(), names.addresses.end(), bytes) != names.addresses.end();
    }
    host = lowerAscii(host);
    const auto& candidates = names.dns.empty() ? names.commonNames : names.dns;
    return std::any_of(candidates.begin(), candidates.end(),
                       [&](const std::string& name) { return dnsNameMatches(name, host); });
}

// The hosts of a URI list ("ldaps://host:port ldaps://[::1]:port/...") as libldap checks them against the
// certificate: it checks "localhost" as this machine's name.
std::vector<std::string> hostsOf(const std::string& uris) {
    std::vector<std::string> hosts;
    std::size_t pos = 0;
    while ((pos = uris.find("://", pos)) != std::string::npos) {
        pos += 3;
        std::size_t end;
        if (pos < uris.size() && uris[pos] == '[') {
            end = uris.find(']', pos);
            end = end == std::string::npos ? uris.size() : end + 1;
        } else {
            end = uris.find_first_of(":/ ", pos);
            if (end == std::string::npos) end = uris.size();
        }
        hosts.push_back(uris.substr(pos, end - pos));
        if (lowerAscii(hosts.back()) == "localhost") {
            char name[256] = {};
            if (::gethostname(name, sizeof name - 1) == 0 && name[0] != '\0') hosts.back() = name;
        }
        pos = end;
    }
    return hosts;
}

// What the certificate names, for the message: "localhost, 127.0.0.1".
std::string describeNames(const CertificateNames& names) {
    std::string text;
    auto add = [&](const std::string& name) { text += (text.empty() ? "" : ", ") + name; };
    for (const auto& name : names.dns) add(name);
    for (const auto& bytes : names.addresses) {
        char buffer[INET6_ADDRSTRLEN] = {};
        if (::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), buffer, sizeof buffer)) add(buffer);
    }
    if (names.dns.empty()) {
        for (const auto& name : names.commonNames) add(name);
    }
    return text.empty() ? "no host name" : text;
}

// The TLS protocol version of an established session ("TLS1.2" from GnuTLS, "TLSv1.3" from OpenSSL) as
// TlsVersion's numbering; 0 when the text cannot be read, absent when libldap names no session.
std::optional<int> negotiatedVersion(LdapApi& api, LDAP* ld) {
    char* text = nullptr;
    if (api.ldap_get_option(ld, LDAP_OPT_X_TLS_VERSION, &text) != LDAP_OPT_SUCCESS || text == nullptr) {
        return std::nullopt;
    }
    const LdapString owner(api, text);
    const std::string_view version(text);
    if (version.rfind("TLS", 0) != 0) return 0;
    const auto dot = version.find("1.");
    if (dot == std::string_view::npos || dot + 2 >= version.size()) return 0;
    const char minor = version[dot + 2];
    if (minor < '0' || minor > '9') return 0;
    return 0x0301 + (minor - '0');
}

std::string versionName(int version) {
    return "TLS 1." + std::to_string(version - 0x0301);
}

std::string withScheme(const std::string& uris, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t pos = 0;
    while (pos < uris.size()) {
        if (uris.compare(pos, from.size(), from) == 0) {
            out += to;
            pos += from.size();
        } else {
            out += uris[pos++];
        }
    }
    return out;
}

// Throws `failure` again, of the same class and with the same details, under `message`.
[[noreturn]] void rethrowWithMessage(const std::exception_ptr& failure, const std::string& message) {
    try {
        std::rethrow_exception(failure);
    } catch (const LdapTlsException& e) {
        throw LdapTlsException(message, e.get_Reason(), e.get_ResultCode().value_or(LDAP_CONNECT_ERROR),
                               e.get_DiagnosticMessage());
    } catch (const LdapNetworkLibraryException& e) {
        ResultDetails details;
        details.diagnosticMessage = e.get_DiagnosticMessage();
        details.matchedDN = e.get_MatchedDN();
        details.referrals = e.get_Referrals();
        details.outcomeUnknown = e.get_OutcomeUnknown();
        const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
        if (dynamic_cast<const LdapTimeoutException*>(&e) != nullptr) {
            throw LdapTimeoutException(message, rc, std::move(details));
        }
        throw LdapNetworkLibraryException(message, rc, std::move(details));
    }
}

// libldap's own words on the handle about a failure on this side (a TLS library's reason), as ": <words>";
// empty when it has none worth reading.
std::string localReason(LdapApi& api, LDAP* ld) {
    const std::optional<std::string> text = diagnosticMessage(api, ld);
    if (!text || *text == "(unknown error code)") return {};
    return ": " + *text;
}

// A connection that could not be opened, or whose TLS handshake did not end in time: nothing came from the
// server, so the handle's text is libldap's own and goes into the message, never as the server's diagnostic.
[[noreturn]] void throwConnectFailure(LdapApi& api, LDAP* ld, int rc) {
    const char* text = api.ldap_err2string(rc);
    std::string message = (text != nullptr ? text : "") + localReason(api, ld);
    if (rc == LDAP_TIMEOUT) throw LdapTimeoutException(std::move(message), rc, ResultDetails{});
    throw LdapNetworkLibraryException(std::move(message), rc, ResultDetails{});
}

}  // namespace

struct Connection::Plan {
    std::vector<Target> targets;
    TlsOptions tls;
    std::variant<AnonymousBind, SimpleBind, SaslBind, ClassicBind> bind;
    std::chrono::milliseconds connectTimeout{0};
    std::chrono::milliseconds operationTimeout{0};
    Keepalive keepalive;
    bool reconnect = false;
    bool chaseReferrals = false;
    ProtocolVersion version = ProtocolVersion::Version3;

    Plan() = default;
    Plan(const Plan&) = delete;
    Plan& operator=(const Plan&) = delete;
    // The credentials are kept to bind again after a reconnect; their memory is wiped when they go.
    ~Plan() {
        std::visit(
            [](auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, SimpleBind> || std::is_same_v<B, SaslBind>) wipeBytes(b.password);
                if constexpr (std::is_same_v<B, ClassicBind>) {
                    if (b.password) wipeBytes(*b.password);
                }
            },
            bind);
    }
};

std::vector<Connection::Target> targetsOf(const std::vector<std::string>& servers, TlsMode mode) {
    if (servers.empty()) throw ArgumentException("A connection needs at least one server.");
    std::vector<Connection::Target> targets;
    for (const std::string& server : servers) {
        if (server.empty()) throw ArgumentException("A server name is empty.");
        refuseNul(server, "server name");
        if (server.find_first_of(" \t\n") != std::string::npos) {
            throw ArgumentException("'" + server + "' is more than one server: give each its own entry.");
        }
        Connection::Target target;
        const auto scheme = server.find("://");
        std::string name = scheme == std::string::npos ? "" : server.substr(0, scheme);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme == std::string::npos) {
            // A bare host name (host or host:port; IPv6 literals in brackets) takes the mode's scheme.
            target.uri = (mode == TlsMode::Ldaps ? "ldaps://" : "ldap://") + server;
            target.ldaps = mode == TlsMode::Ldaps;
            target.startTls = mode == TlsMode::StartTls;
        } else if (name == "ldaps") {
            target.uri = server;
            target.ldaps = true;
        } else if (name == "ldap") {
            if (mode == TlsMode::Ldaps) {
                throw ArgumentException("'" + server + "' is not LDAPS, which the TLS mode asks for every server.");
            }
            target.uri = server;
            target.startTls = mode == TlsMode::StartTls;
        } else if (name == "ldapi") {
            if (mode != TlsMode::ByScheme) {
                throw ArgumentException("'" + server + "' is a local socket: TLS cannot apply to it.");
            }
            target.uri = server;
        } else {
            throw ArgumentException("'" + server + "' has a scheme other than ldap://, ldaps:// or ldapi://.");
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

Connection::Connection(std::shared_ptr<LdapApi> api) : m_api(std::move(api)) {}

Connection::~Connection() { Dispose(); }

void Connection::Connect(const std::optional<std::string>& serverName, std::int32_t port,
                         const std::optional<std::string>& userName, const std::optional<std::string>& password,
                         bool useSSL, ProtocolVersion protocolVersion) {
    // A second Connect must not leak the connection it replaces, and whatever follows must not leave it
    // bound: a caller switching to another identity never keeps the earlier session by mistake.
    Dispose();
    // A user name with an empty password is an unauthenticated bind (RFC 4513): a server that allows it
    // reports success without checking anything, so an application that binds to check a password would let
    // anyone in. Refused before any libldap call for the new connection; an anonymous bind has an empty user
    // name.
    if (userName && !userName->empty() && (!password || password->empty())) {
        throw ArgumentException("A user name needs a password: a bind with an empty password is unauthenticated.");
    }
    if (serverName) refuseNul(*serverName, "server name");
    if (userName) refuseNul(*userName, "user name");
    if (password) refuseNul(*password, "password");
    // Without a server name libldap connects to whatever LDAPURI, ldap.conf or an ldaprc file names: a
    // password must only ever go to a server the program chose.
    const bool credentials = (userName && !userName->empty()) || (password && !password->empty());
    if (credentials && (!serverName || serverName->find_first_not_of(' ') == std::string::npos)) {
        throw ArgumentException("A bind with a user name or password needs a server name: without one, libldap "
                                "would send the credentials to the server its configuration names.");
    }

    // The classic forms get the safe defaults: a bounded connect, certificates always checked over LDAPS,
    // no referral chasing. The credentials are not kept: these forms never reconnect.
    Plan plan;
    Target target;
    target.host = serverName;
    target.port = port == -1 ? (useSSL ? 636 : 389) : port;
    target.ldaps = useSSL;
    plan.targets.push_back(target);
    // Copied straight into the plan, which wipes them: a temporary would leave a short password's bytes
    // behind (a moved-from string keeps its small buffer).
    auto& classic = plan.bind.emplace<ClassicBind>();
    classic.user = userName;
    classic.password = password;
    plan.connectTimeout = ConnectionOptions().connectTimeout;
    plan.version = protocolVersion;
    // The handle stays stored whatever fails after its creation: the client counts as connected.
    try {
        connectTo(plan, plan.targets.front());
    } catch (const LdapNetworkLibraryException& e) {
        if (dynamic_cast<const LdapTlsException*>(&e) != nullptr || !e.get_ResultCode() ||
            !unreachable(*e.get_ResultCode())) {
            throw;
        }
        rethrowNamingServers(plan, {{&plan.targets.front(), std::current_exception()}});
    }
}

void Connection::Connect(const ConnectionOptions& options, ProtocolVersion protocolVersion) {
    Dispose();
    auto plan = std::make_unique<Plan>();
    plan->targets = targetsOf(options.servers, options.tls.mode);
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, SimpleBind>) {
                refuseNul(b.dn, "bind DN");
                refuseNul(b.password, "password");
                if (!b.dn.empty() && b.password.empty()) {
                    throw ArgumentException(
                        "A user name needs a password: a bind with an empty password is unauthenticated.");
                }
            } else if constexpr (std::is_same_v<B, SaslBind>) {
                checkSaslBind(b);
            }
            // In place: assigning the alternative would copy it into a temporary variant first, whose
            // moved-from password leaves its bytes behind.
            plan->bind.emplace<B>(b);
        },
        options.bind);
    for (const std::string* file : {&options.tls.caFile, &options.tls.caDirectory, &options.tls.certificateFile,
                                    &options.tls.keyFile}) {
        refuseNul(*file, "TLS file name");
    }
    if (options.tls.certificateFile.empty() != options.tls.keyFile.empty()) {
        throw ArgumentException("A client certificate needs its key, and a key its certificate.");
    }
    plan->tls = options.tls;
    plan->connectTimeout = options.connectTimeout;
    plan->operationTimeout = options.operationTimeout;
    plan->keepalive = options.keepalive;
    plan->reconnect = options.reconnect;
    plan->chaseReferrals = options.chaseReferrals;
    plan->version = protocolVersion;
    connectAny(*plan);
    m_plan = std::move(plan);
}

void Connection::connectAny(const Plan& plan) {
    std::vector<Attempt> failed;
    for (const Target& target : plan.targets) {
        try {
            connectTo(plan, target);
            return;
        } catch (const LdapTlsException&) {
            failed.push_back({&target, std::current_exception()});
        } catch (const LdapNetworkLibraryException& e) {
            if (!e.get_ResultCode() || !unreachable(*e.get_ResultCode())) {
                dropHandle();
                throw;
            }
            failed.push_back({&target, std::current_exception()});
        } catch (...) {
            dropHandle();
            throw;
        }
        dropHandle();
    }
    rethrowNamingServers(plan, failed);
}

std::string Connection::describe(const Target& target) {
    if (!target.uri.empty()) return target.uri;
    const std::string host = target.host.value_or("");
    return (target.ldaps ? "ldaps://" : "ldap://") + host + ":" + std::to_string(target.port);
}

// The failure of the last server tried, its message naming every server tried and why each failed: "Can't
// contact LDAP server: ldap://a:389 (connection refused), ldaps://b:636 (no answer within 5 s)".
void Connection::rethrowNamingServers(const Plan& plan, const std::vector<Attempt>& attempts) {
    std::string tried;
    std::string lead;
    for (const Attempt& attempt : attempts) {
        std::string why;
        try {
            std::rethrow_exception(attempt.failure);
        } catch (const LdapTlsException& e) {
            if (attempts.size() == 1) throw;  // its message names the server and the reason already
            why = e.what();
            lead = "No server could be used";
        } catch (const LdapNetworkLibraryException& e) {
            const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
            lead = e.what();
            if (rc == LDAP_TIMEOUT) {
                why = "no answer within " + durationText(plan.connectTimeout);
            } else if (const auto address = parseServerUri(describe(*attempt.target))) {
                why = unreachableReason(*address, plan.connectTimeout);
            }
            if (why.empty()) why = e.what();
        }
        tried += (tried.empty() ? "" : ", ") + describe(*attempt.target) + " (" + why + ")";
    }
    rethrowWithMessage(attempts.back().failure, lead + ": " + tried + ".");
}

void Connection::connectTo(const Plan& plan, const Target& target) {
    m_opened = false;
    m_servers.clear();
    ++m_generation;
    if (!target.uri.empty()) {
        LDAP* ld = nullptr;
        const int rc = m_api->ldap_initialize(&ld, target.uri.c_str());
        if (rc != LDAP_SUCCESS || ld == nullptr) {
            if (ld != nullptr) (void)m_api->ldap_unbind(ld);
            throw ArgumentException("'" + target.uri + "' is not a server URI libldap accepts.");
        }
        m_pLDAP = ld;
    } else if (target.ldaps) {
        m_pLDAP = m_api->ldap_sslinit(textArg(target.host), target.port, 1);
    } else {
        m_pLDAP = m_api->ldap_init(textArg(target.host), target.port);
    }
    if (m_pLDAP == nullptr) raise<LdapException>("IDS_EX_SERVER_CONNECTION_FAILED");
    applyOptions(plan, target);
    openConnection(plan, target);
    bind(plan);
    m_servers.push_back(serverKey(describe(target)));
}

void Connection::applyOptions(const Plan& plan, const Target& target) {
    LDAP* ld = m_pLDAP;
    LdapApi& api = *m_api;
    // libldap follows referrals by itself, anonymously and in clear text, to whichever server a referral
    // names: a filter, or a new entry with its password, would reach a server the application never chose,
    // and that server's entries would mix with this one's. A referral is reported instead (result code 10,
    // LdapNetworkLibraryException::get_Referrals), unless the caller asked for chasing with credentials.
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_REFERRALS, plan.chaseReferrals ? LDAP_OPT_ON : LDAP_OPT_OFF));
    if (plan.chaseReferrals) {
        // Each connection libldap opens for a referral is bound with this connection's credentials (never
        // left anonymous) by rebindProc; it opens it with this handle's options: the network timeout, and for
        // ldaps:// the TLS context made below, certificate checks included.
        m_rebind = Rebind{this, &plan, target.ldaps || target.startTls, target.startTls};
        checkResult(api, ld, api.ldap_set_rebind_proc(ld, &Connection::rebindProc, &m_rebind));
    }
    const int version = static_cast<int>(plan.version);
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version));
    // The connect timeout bounds each step of the connection (TCP, TLS handshake, StartTLS, the bind); the
    // operation timeout takes over once it is bound.
    const timeval connect = timevalOf(plan.connectTimeout);
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &connect));
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &connect));
    const std::pair<int, int> keepalive[] = {
        {LDAP_OPT_X_KEEPALIVE_IDLE, static_cast<int>(plan.keepalive.idle.count())},
        {LDAP_OPT_X_KEEPALIVE_PROBES, plan.keepalive.probes},
        {LDAP_OPT_X_KEEPALIVE_INTERVAL, static_cast<int>(plan.keepalive.interval.count())},
    };
    for (const auto& [option, value] : keepalive) {
        if (value > 0) checkResult(api, ld, api.ldap_set_option(ld, option, &value));
    }
    if (std::holds_alternative<SaslBind>(plan.bind)) {
        // Cyrus SASL's security properties otherwise come from ldap.conf, ldaprc and LDAPSASL_SECPROPS, where
        // "none" lets PLAIN send the password in clear text over ldap://. The handle gets libldap's own
        // defaults, whatever the environment says: no anonymous mechanism, no mechanism that sends the
        // password in clear unless TLS protects it, and any security layer the mechanism can offer.
        checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_X_SASL_SECPROPS, "noanonymous,noplain,maxssf=2147483647"));
    }
    if (!target.ldaps && !target.startTls) return;

    // Every TLS setting is made on this handle, then a new TLS context is made from them: what the caller
    // set is what applies, and ldap.conf, ldaprc or LDAPTLS_* can supply a CA the caller did not name but
    // never turn certificate checking off.
    const TlsOptions& tls = plan.tls;
    auto set = [&](int option, const void* value) {
        const int rc = api.ldap_set_option(ld, option, value);
        if (rc != LDAP_OPT_SUCCESS) {
            throw LdapTlsException("TLS: the connection's TLS settings cannot be applied" + localReason(api, ld) + ".",
                                   TlsFailure::Settings, LDAP_LOCAL_ERROR, std::nullopt);
        }
    };
    const int require =
        tls.certificateCheck == CertificateCheck::Demand ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
    set(LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
    if (!tls.caFile.empty()) set(LDAP_OPT_X_TLS_CACERTFILE, tls.caFile.c_str());
    if (!tls.caDirectory.empty()) set(LDAP_OPT_X_TLS_CACERTDIR, tls.caDirectory.c_str());
    if (tls.caFile.empty() && tls.caDirectory.empty()) {
        // A new handle does not take libldap's configured CA (ldap.conf, LDAPTLS_CACERT) into a context of its
        // own: it is read from the process-wide settings, which are only read, and set on the handle.
        for (const int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
            char* configured = nullptr;
            if (api.ldap_get_option(nullptr, option, &configured) == LDAP_OPT_SUCCESS && configured != nullptr) {
                const LdapString owner(api, configured);
                set(option, configured);
            }
        }
    }
    if (!tls.certificateFile.empty()) {
        set(LDAP_OPT_X_TLS_CERTFILE, tls.certificateFile.c_str());
        set(LDAP_OPT_X_TLS_KEYFILE, tls.keyFile.c_str());
    }
    const int minimum = static_cast<int>(tls.minimumVersion);
    set(LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum);
    const int client = 0;
    const int rc = api.ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
    if (rc != LDAP_OPT_SUCCESS) {
        throw LdapTlsException("TLS: the TLS context cannot be made from the connection's settings (a CA, "
                               "certificate or key file missing or unreadable?)" + localReason(api, ld) + ".",
                               TlsFailure::Settings, LDAP_LOCAL_ERROR, std::nullopt);
    }
}

namespace {

// Why a TLS connection failed. libldap reports a certificate it does not trust, and a handshake that fails,
// alike ("Can't contact LDAP server"), so two small probes on their own handles tell them apart: TCP alone,
// then TLS without certificate checking. Nothing is sent on the probes.
//
// What the handle holds as its diagnostic message here is libldap's own text (its TLS library's reason), not
// anything the server said: it goes into the message, and the exception has no diagnostic message.
[[noreturn]] void throwTlsFailure(LdapApi& api, LDAP* ld, int rc, const std::string& uri, bool startTls,
                                  const timeval& timeout) {
    const std::optional<std::string> local = diagnosticMessage(api, ld);
    if (local && local->find("hostname does not match") != std::string::npos) {
        throw LdapTlsException("TLS: the server's certificate does not name the host connected to (" + uri + ").",
                               TlsFailure::NameMismatch, LDAP_CONNECT_ERROR, std::nullopt);
    }
    const std::string reason = localReason(api, ld);
    const std::string plain = startTls ? uri : withScheme(uri, "ldaps://", "ldap://");
    {
        ProbeHandle tcp(api, plain);
        if (tcp.get() == nullptr ||
            api.ldap_set_option(tcp.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout) != LDAP_OPT_SUCCESS ||
            api.ldap_connect(tcp.get()) != LDAP_SUCCESS) {
            throwResultCode(api, ld, rc);  // not TLS: the server cannot be reached at all
        }
    }
    ProbeHandle unchecked(api, uri);
    const int never = LDAP_OPT_X_TLS_NEVER;
    const int client = 0;
    bool handshake = false;
    if (unchecked.get() != nullptr &&
        api.ldap_set_option(unchecked.get(), LDAP_OPT_NETWORK_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
        api.ldap_set_option(unchecked.get(), LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS &&
        api.ldap_set_option(unchecked.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &never) == LDAP_OPT_SUCCESS &&
        api.ldap_set_option(unchecked.get(), LDAP_OPT_X_TLS_NEWCTX, &client) == LDAP_OPT_SUCCESS &&
        api.ldap_connect(unchecked.get()) == LDAP_SUCCESS) {
        handshake = !startTls || api.ldap_start_tls_s(unchecked.get(), nullptr, nullptr) == LDAP_SUCCESS;
    }
    if (handshake) {
        // The certificate the unchecked probe received: when it names none of the hosts connected to, that is
        // the failure (libldap reports it as it reports an untrusted certificate).
        berval peer{};
        if (api.ldap_get_option(unchecked.get(), LDAP_OPT_X_TLS_PEERCERT, &peer) == LDAP_OPT_SUCCESS &&
            peer.bv_val != nullptr) {
            const LdapString owner(api, peer.bv_val);
            const auto names = certificateNames(
                std::span(reinterpret_cast<const unsigned char*>(peer.bv_val), static_cast<std::size_t>(peer.bv_len)));
            const auto hosts = hostsOf(uri);
            if (names && !hosts.empty() &&
                std::none_of(hosts.begin(), hosts.end(), [&](const std::string& h) { return namesHost(*names, h); })) {
                std::string checked;
                for (const auto& h : hosts) checked += (checked.empty() ? "" : ", ") + h;
                throw LdapTlsException("TLS: the server's certificate does not name the host connected to (" + uri +
                                           ", checked as " + checked + "); it names " + describeNames(*names) + ".",
                                       TlsFailure::NameMismatch, LDAP_CONNECT_ERROR, std::nullopt);
            }
        }
        throw LdapTlsException("TLS: the server's certificate is not trusted: it does not chain to a CA this "
                               "connection trusts, or it has expired or been revoked (" + uri + ")" + reason + ".",
                               TlsFailure::UntrustedCertificate, LDAP_CONNECT_ERROR, std::nullopt);
    }
    throw LdapTlsException("TLS: the handshake with " + uri + " failed" + reason + ".", TlsFailure::Handshake,
                           LDAP_CONNECT_ERROR, std::nullopt);
}

}  // namespace

namespace {

// libldap does not enforce LDAP_OPT_X_TLS_PROTOCOL_MIN with every TLS library (GnuTLS negotiates below it), so
// the version of the established session is checked before anything, the bind above all, is sent over it.
void checkNegotiatedVersion(LdapApi& api, LDAP* ld, const TlsOptions& tls) {
    const int minimum = static_cast<int>(tls.minimumVersion);
    const std::optional<int> reported = negotiatedVersion(api, ld);
    if (!reported || *reported >= minimum) return;
    const int version = *reported;
    const std::string uri = uriOf(api, ld);
    throw LdapTlsException("TLS: the handshake with " + uri + " failed: the server " +
                               (version == 0 ? std::string("used a TLS version that cannot be read")
                                             : "offered " + versionName(version)) +
                               ", below the minimum " + versionName(minimum) + " this connection accepts.",
                           TlsFailure::Handshake, LDAP_CONNECT_ERROR, std::nullopt);
}

}  // namespace

void Connection::openConnection(const Plan& plan, const Target& target) {
    LDAP* ld = m_pLDAP;
    LdapApi& api = *m_api;
    const timeval timeout = timevalOf(plan.connectTimeout);
    int rc = api.ldap_connect(ld);
    if (rc != LDAP_SUCCESS) {
        // A handshake that did not end within the connect timeout is a timeout, not a TLS failure.
        if (target.ldaps && rc != LDAP_TIMEOUT) throwTlsFailure(api, ld, rc, uriOf(api, ld), false, timeout);
        throwConnectFailure(api, ld, rc);
    }
    m_opened = true;
    if (target.ldaps) checkNegotiatedVersion(api, ld, plan.tls);
    if (!target.startTls) return;
    rc = api.ldap_start_tls_s(ld, nullptr, nullptr);
    if (rc == LDAP_SUCCESS) {
        checkNegotiatedVersion(api, ld, plan.tls);
        return;
    }
    if (rc > 0) {
        const auto diagnostic = diagnosticMessage(api, ld);
        throw LdapTlsException("TLS: the server refused StartTLS" + (diagnostic ? ": " + *diagnostic : std::string(".")),
                               TlsFailure::StartTlsRefused, rc, diagnostic);
    }
    if (rc == LDAP_TIMEOUT) throwConnectFailure(api, ld, rc);
    throwTlsFailure(api, ld, rc, uriOf(api, ld), true, timeout);
}

void Connection::bind(const Plan& plan) {
    LDAP* ld = m_pLDAP;
    LdapApi& api = *m_api;
    std::visit(
        [&](const auto& b) {
            using B = std::decay_t<decltype(b)>;
            if constexpr (std::is_same_v<B, AnonymousBind>) {
                checkResult(api, ld, api.ldap_simple_bind_s(ld, "", ""));
            } else if constexpr (std::is_same_v<B, SimpleBind>) {
                checkResult(api, ld, api.ldap_simple_bind_s(ld, b.dn.c_str(), b.password.c_str()));
            } else if constexpr (std::is_same_v<B, SaslBind>) {
                saslBind(api, ld, b);
            } else {
                checkResult(api, ld, api.ldap_simple_bind_s(ld, textArg(b.user), textArg(b.password)));
            }
        },
        plan.bind);
    const timeval operation = timevalOf(plan.operationTimeout);
    checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &operation));
}

namespace {

// The handle's request timeout (LDAP_OPT_TIMEOUT) for the length of one call, then as it was.
class RequestTimeout {
public:
    RequestTimeout(LdapApi& api, LDAP* ld, const timeval& limit) : m_api(api), m_ld(ld) {
        timeval* before = nullptr;
        if (api.ldap_get_option(ld, LDAP_OPT_TIMEOUT, &before) == LDAP_OPT_SUCCESS && before != nullptr) {
            m_before = *before;
            api.ldap_memfree(before);
        }
        (void)api.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
    }
    RequestTimeout(const RequestTimeout&) = delete;
    RequestTimeout& operator=(const RequestTimeout&) = delete;
    ~RequestTimeout() { (void)m_api.ldap_set_option(m_ld, LDAP_OPT_TIMEOUT, &m_before); }

private:
    LdapApi& m_api;
    LDAP* m_ld;
    timeval m_before{-1, 0};  // libldap's "no limit"
};

}  // namespace

// libldap calls this with the handle whose default connection is, for the length of the call, the connection
// it has just opened to follow a referral to `url`. What it returns decides: anything but LDAP_SUCCESS drops
// that connection, and the referral is not followed.
int Connection::rebindProc(LDAP* ld, const char* url, ber_tag_t /*request*/, ber_int_t /*msgid*/,
                           void* params) noexcept {
    const auto& rebind = *static_cast<const Rebind*>(params);
    Connection& connection = *rebind.connection;
    // The api at the time of the call: an observer set after Connect sees the referred connection's bind, and
    // its record names the server referred to rather than the one the handle was made for.
    LdapApi& api = connection.api();
    const Plan& plan = *rebind.plan;
    const std::string_view referred(url != nullptr ? url : "");
    try {
        std::optional<ObservingLdapApi::ReportedServer> reported;
        if (connection.m_observing) reported.emplace(*connection.m_observing, std::string(referred));
        const auto colon = referred.find("://");
        const std::string scheme =
            lowerAscii(std::string(referred.substr(0, colon == std::string_view::npos ? 0 : colon)));
        // The referred connection's request and bind are bounded like a connection's, whatever the operation
        // timeout: a referred server that accepts and never answers cannot hang the operation.
        const RequestTimeout bounded(api, ld, timevalOf(plan.connectTimeout));
        if (rebind.tls && scheme != "ldaps") {
            // A referral must not lead a TLS connection's credentials and requests into clear text: an ldap://
            // server is upgraded with StartTLS when this connection was (under the same TLS context and
            // checks), and refused otherwise.
            if (!rebind.startTls || scheme != "ldap") return LDAP_CONFIDENTIALITY_REQUIRED;
            const int rc = api.ldap_start_tls_s(ld, nullptr, nullptr);
            if (rc != LDAP_SUCCESS) return rc;
            checkNegotiatedVersion(api, ld, plan.tls);
        }
        std::visit(
            [&](const auto& b) {
                using B = std::decay_t<decltype(b)>;
                if constexpr (std::is_same_v<B, AnonymousBind>) {
                    checkResult(api, ld, api.ldap_simple_bind_s(ld, "", ""));
                } else if constexpr (std::is_same_v<B, SimpleBind>) {
                    checkResult(api, ld, api.ldap_simple_bind_s(ld, b.dn.c_str(), b.password.c_str()));
                } else if constexpr (std::is_same_v<B, SaslBind>) {
                    saslBind(api, ld, b);
                } else {
                    checkResult(api, ld, api.ldap_simple_bind_s(ld, textArg(b.user), textArg(b.password)));
                }
            },
            plan.bind);
        connection.m_servers.push_back(serverKey(referred));
        return LDAP_SUCCESS;
    } catch (const LdapNetworkLibraryException& e) {
        const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
        return rc == LDAP_SUCCESS ? LDAP_OTHER : rc;
    } catch (...) {
        return LDAP_OTHER;
    }
}

// A reconnecting connection whose last attempt failed still counts as connected: its next call tries again.
void Connection::CheckConnection() const {
    if (m_pLDAP == nullptr && !(m_plan && m_plan->reconnect)) raise<InvalidStateException>("IDS_EX_NOT_CONNECTED");
}

// libldap leaves a handle whose connection broke in place, failing every later request with "Can't contact
// LDAP server"; the last result code on the handle tells.
bool Connection::lost() const noexcept {
    if (!m_opened) return false;
    int rc = LDAP_SUCCESS;
    if (m_api->ldap_get_option(m_pLDAP, LDAP_OPT_RESULT_CODE, &rc) == LDAP_OPT_SUCCESS && rc == LDAP_SERVER_DOWN) {
        return true;
    }
    // A connection libldap closed itself (after a notice of disconnection) has no socket any more.
    ber_socket_t fd = -1;
    return m_api->ldap_get_option(m_pLDAP, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0;
}

LDAP* Connection::GetCheckedLDAP() {
    CheckConnection();
    if (m_plan && m_plan->reconnect && (m_pLDAP == nullptr || lost())) {
        // The request the observer reports still uses the handle: the connection is made again once the
        // observer has returned, and the observer's own request finds it lost.
        if (insideObserver()) throwResultCode(*m_api, m_pLDAP, LDAP_SERVER_DOWN);
        // The same servers, options and credentials; the handle it replaces goes first. When no server can be
        // reached now, this call throws and the next one tries again.
        dropHandle();
        connectAny(*m_plan);
    }
    return m_pLDAP;
}

void Connection::SetRequestObserver(RequestObserver observer, bool includeValues) {
    if (!m_observing) {
        if (!observer) return;
        m_observing = std::make_shared<ObservingLdapApi>(m_api);
    }
    const bool observing = static_cast<bool>(observer);
    m_observing->setObserver(std::move(observer), includeValues);
    m_api = observing ? std::static_pointer_cast<LdapApi>(m_observing) : m_observing->inner();
}

ProtocolVersion Connection::GetConnectedVersion() const {
    CheckConnection();
    int version = 0;
    checkResult(*m_api, m_pLDAP, m_api->ldap_get_option(m_pLDAP, LDAP_OPT_PROTOCOL_VERSION, &version));
    return static_cast<ProtocolVersion>(version);
}

void Connection::Close() {
    CheckConnection();
    Dispose();
}

void Connection::dropHandle() noexcept {
    if (m_pLDAP != nullptr) {
        ++m_generation;
        (void)m_api->ldap_unbind(std::exchange(m_pLDAP, nullptr));
    }
    m_opened = false;
    m_servers.clear();
}

bool Connection::insideObserver() const noexcept { return m_observing && m_observing->reporting(); }

void Connection::refuseInsideObserver(const char* operation) const {
    if (insideObserver()) {
        throw InvalidOperationException(std::string(operation) +
                                        " cannot be called from the request observer: the request it reports "
                                        "is still using the connection.");
    }
}

bool Connection::followed(const std::vector<std::string>& urls) const {
    return std::any_of(urls.begin(), urls.end(), [&](const std::string& url) {
        const std::string key = serverKey(url);
        return !key.empty() && std::find(m_servers.begin(), m_servers.end(), key) != m_servers.end();
    });
}

bool Connection::chasesReferrals() const noexcept { return m_plan && m_plan->chaseReferrals; }

void Connection::Dispose() noexcept {
    dropHandle();
    m_plan.reset();
}

}  // namespace Varnel::Ldap
