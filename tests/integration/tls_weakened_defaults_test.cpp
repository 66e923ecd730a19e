// libldap's process-wide TLS defaults turned off certificate checking, as a user's ldaprc or environment can
// do: a connection that did not ask for that keeps checking the certificate.
//
// libldap reads the environment and the ldaprc of the working directory once, at its first call in the
// process, so each way of weakening needs a process of its own: ctest runs this binary twice, with
// VARNEL_TLS_WEAKENING=environment (LDAPTLS_REQCERT=never) and with VARNEL_TLS_WEAKENING=ldaprc (an ldaprc
// file saying TLS_REQCERT never in the working directory). The fixture leaves no LDAPTLS_* variable of its
// own; the test sets the weakening right before libldap's first call and checks that libldap took it.
#include <gtest/gtest.h>

#include <ldap.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <varnel/ldap.hpp>

#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;
namespace fs = std::filesystem;

const bool kNoTlsEnvironment = SlapdServer::withoutTlsEnvironment();

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A raw libldap connection that sets nothing of its own: what the weakened defaults give it.
int rawConnect(const std::string& uri) {
    LDAP* ld = nullptr;
    if (::ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return LDAP_PARAM_ERROR;
    const timeval timeout{5, 0};
    ::ldap_set_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout);
    const int rc = ::ldap_connect(ld);
    ::ldap_unbind_ext_s(ld, nullptr, nullptr);
    return rc;
}

TEST(TlsWeakenedDefaultsTest, CertificateChecksHoldWhateverLibldapsDefaultsSay) {
    ASSERT_TRUE(kNoTlsEnvironment);
    const char* way = std::getenv("VARNEL_TLS_WEAKENING");
    ASSERT_NE(way, nullptr) << "VARNEL_TLS_WEAKENING must be environment or ldaprc (ctest sets it)";
    const std::string weakening = way;
    ASSERT_TRUE(weakening == "environment" || weakening == "ldaprc") << weakening;

    // The server starts without libldap in this process (its tools are processes of their own).
    SlapdServer& server = SlapdServer::instance();

    // libldap's first call reads the weakened defaults.
    const fs::path home = fs::current_path();
    const fs::path rcDirectory = fs::path(server.directory()) / "ldaprc-directory";
    if (weakening == "environment") {
        ASSERT_EQ(::setenv("LDAPTLS_REQCERT", "never", 1), 0);
    } else {
        fs::create_directories(rcDirectory);
        std::ofstream(rcDirectory / "ldaprc") << "TLS_REQCERT never\n";
        fs::current_path(rcDirectory);
    }
    int processDefault = -1;
    const int rc = ::ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &processDefault);
    if (weakening == "ldaprc") fs::current_path(home);
    ASSERT_EQ(rc, LDAP_OPT_SUCCESS);
    ASSERT_EQ(processDefault, LDAP_OPT_X_TLS_NEVER) << "libldap did not take the weakened default";

    // The weakening is real: a handle that sets nothing itself connects to the server at an address its
    // certificate does not name, with no CA that trusts it (ldap.conf names the system's CAs at most).
    EXPECT_EQ(rawConnect(server.mismatchedLdapsUri()), LDAP_SUCCESS);

    auto options = [&](const std::string& uri, TlsMode mode, const std::string& caFile) {
        ConnectionOptions o;
        o.servers = {uri};
        o.tls.mode = mode;
        o.tls.caFile = caFile;
        o.bind = SimpleBind{server.userDn(), server.userPassword()};
        o.connectTimeout = std::chrono::seconds(5);
        return o;
    };
    struct Case {
        const char* name;
        ConnectionOptions options;
        TlsFailure reason;
    };
    const Case cases[] = {
        {"LDAPS, unrelated CA", options(server.ldapsUri(), TlsMode::ByScheme, server.unrelatedCaFile()),
         TlsFailure::UntrustedCertificate},
        {"StartTLS, unrelated CA", options(server.uri(), TlsMode::StartTls, server.unrelatedCaFile()),
         TlsFailure::UntrustedCertificate},
        {"LDAPS, the configured CA", options(server.ldapsUri(), TlsMode::ByScheme, ""),
         TlsFailure::UntrustedCertificate},
        {"LDAPS, trusted CA, another name",
         options(server.mismatchedLdapsUri(), TlsMode::ByScheme, server.caCertFile()), TlsFailure::NameMismatch},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        try {
            client.Connect(c.options);
            ADD_FAILURE() << "connected with certificate checking turned off";
        } catch (const LdapTlsException& e) {
            EXPECT_EQ(e.get_Reason(), c.reason) << e.what();
        }
    }

    // With the right CA the same server connects, and the process-wide default is as it was: the library
    // set its checks on its handles only.
    Client client;
    client.Connect(options(server.ldapsUri(), TlsMode::ByScheme, server.caCertFile()));
    EXPECT_EQ(lower(client.WhoAmI()), "dn:" + lower(server.userDn()));
    int after = -1;
    ASSERT_EQ(::ldap_get_option(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, &after), LDAP_OPT_SUCCESS);
    EXPECT_EQ(after, LDAP_OPT_X_TLS_NEVER);
}

}  // namespace
}  // namespace Varnel::Ldap
