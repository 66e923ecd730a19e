// Why a TLS connection failed. libldap reports a certificate it does not trust, one for another host and a
// handshake that fails alike, so probes on handles of their own tell them apart, and the certificate's names
// are read with GnuTLS, the TLS library Debian's libldap uses.
#include "connection/tls_diagnosis.hpp"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <memory>

#include "foundation/errors.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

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
    [[nodiscard]] LDAP* get() const noexcept { return m_ld; }

private:
    LdapApi* m_api;
    LDAP* m_ld = nullptr;
};

// A certificate parsed by GnuTLS; empty when the bytes are no DER certificate.
class Certificate {
public:
    explicit Certificate(std::span<const std::uint8_t> der) {
        if (gnutls_x509_crt_init(&m_crt) < 0) {
            m_crt = nullptr;
            return;
        }
        const gnutls_datum_t data{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
        if (gnutls_x509_crt_import(m_crt, &data, GNUTLS_X509_FMT_DER) < 0) {
            gnutls_x509_crt_deinit(m_crt);
            m_crt = nullptr;
        }
    }
    Certificate(const Certificate&) = delete;
    Certificate& operator=(const Certificate&) = delete;
    ~Certificate() {
        if (m_crt != nullptr) gnutls_x509_crt_deinit(m_crt);
    }
    [[nodiscard]] gnutls_x509_crt_t get() const noexcept { return m_crt; }

private:
    gnutls_x509_crt_t m_crt = nullptr;
};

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

std::string versionName(int version) { return "TLS 1." + std::to_string(version - 0x0301); }

}  // namespace

std::string uriOf(LdapApi& api, LDAP* ld) {
    char* uri = nullptr;
    std::string text;
    if (api.ldap_get_option(ld, LDAP_OPT_URI, &uri) == LDAP_OPT_SUCCESS && uri != nullptr) {
        text = uri;
        api.ldap_memfree(uri);
    }
    return text;
}

std::string localReason(LdapApi& api, LDAP* ld) {
    const std::optional<std::string> text = diagnosticMessage(api, ld);
    if (!text || *text == "(unknown error code)") return {};
    return ": " + *text;
}

std::string lowerAscii(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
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

std::optional<bool> certificateNamesAnyHost(std::span<const std::uint8_t> der, const std::vector<std::string>& hosts) {
    const Certificate certificate(der);
    if (certificate.get() == nullptr) return std::nullopt;
    const auto names = [&](std::string name) {
        if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
        unsigned char address[16];
        if (::inet_pton(AF_INET, name.c_str(), address) == 1) {
            return gnutls_x509_crt_check_ip(certificate.get(), address, 4, 0) != 0;
        }
        if (::inet_pton(AF_INET6, name.c_str(), address) == 1) {
            return gnutls_x509_crt_check_ip(certificate.get(), address, 16, 0) != 0;
        }
        return gnutls_x509_crt_check_hostname2(certificate.get(), name.c_str(), 0) != 0;
    };
    return std::any_of(hosts.begin(), hosts.end(), names);
}

std::string certificateNamesText(std::span<const std::uint8_t> der) {
    const Certificate certificate(der);
    std::string text;
    auto add = [&](const std::string& name) { text += (text.empty() ? "" : ", ") + name; };
    if (certificate.get() != nullptr) {
        std::vector<std::string> dns;
        std::vector<std::string> addresses;
        for (unsigned index = 0;; ++index) {
            char buffer[1024];
            std::size_t size = sizeof buffer;
            unsigned critical = 0;
            const int type = gnutls_x509_crt_get_subject_alt_name(certificate.get(), index, buffer, &size, &critical);
            if (type == GNUTLS_E_SHORT_MEMORY_BUFFER) continue;  // a name too long to show
            if (type < 0) break;
            if (type == GNUTLS_SAN_DNSNAME) dns.emplace_back(buffer, size);
            if (type == GNUTLS_SAN_IPADDRESS && (size == 4 || size == 16)) {
                char shown[INET6_ADDRSTRLEN] = {};
                if (::inet_ntop(size == 4 ? AF_INET : AF_INET6, buffer, shown, sizeof shown))
                    addresses.emplace_back(shown);
            }
        }
        for (const auto& name : dns) add(name);
        for (const auto& address : addresses) add(address);
        if (dns.empty()) {
            for (unsigned index = 0;; ++index) {
                char buffer[1024];
                std::size_t size = sizeof buffer;
                if (gnutls_x509_crt_get_dn_by_oid(certificate.get(), GNUTLS_OID_X520_COMMON_NAME, index, 0, buffer,
                                                  &size) < 0) {
                    break;
                }
                add(std::string(buffer, size));
            }
        }
    }
    return text.empty() ? "no host name" : text;
}

// Why a TLS connection failed. libldap reports a certificate it does not trust, and a handshake that fails,
// alike ("Can't contact LDAP server"), so two small probes on their own handles tell them apart: TCP alone,
// then TLS without certificate checking. Nothing is sent on the probes.
//
// What the handle holds as its diagnostic message here is libldap's own text (its TLS library's reason), not
// anything the server said: it goes into the message, and the exception has no diagnostic message.
void throwTlsFailure(LdapApi& api, LDAP* ld, int rc, const std::string& uri, bool startTls, const timeval& timeout) {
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
            const std::span der(reinterpret_cast<const std::uint8_t*>(peer.bv_val),
                                static_cast<std::size_t>(peer.bv_len));
            const auto hosts = hostsOf(uri);
            if (!hosts.empty() && certificateNamesAnyHost(der, hosts) == false) {
                std::string checked;
                for (const auto& h : hosts) checked += (checked.empty() ? "" : ", ") + h;
                throw LdapTlsException("TLS: the server's certificate does not name the host connected to (" + uri +
                                           ", checked as " + checked + "); it names " + certificateNamesText(der) + ".",
                                       TlsFailure::NameMismatch, LDAP_CONNECT_ERROR, std::nullopt);
            }
        }
        throw LdapTlsException(
            "TLS: the server's certificate is not trusted: it does not chain to a CA this "
            "connection trusts, or it has expired or been revoked (" +
                uri + ")" + reason + ".",
            TlsFailure::UntrustedCertificate, LDAP_CONNECT_ERROR, std::nullopt);
    }
    throw LdapTlsException("TLS: the handshake with " + uri + " failed" + reason + ".", TlsFailure::Handshake,
                           LDAP_CONNECT_ERROR, std::nullopt);
}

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

}  // namespace Varnel::Ldap
