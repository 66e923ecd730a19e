// TLS of Client::Connect(ConnectionOptions) against the real server: CAs named in code (file and hashed
// directory), LDAPS and StartTLS, untrusted and misnamed servers, a client certificate, the loudly named
// opt-out, failures with their reason, and every TLS option set on the connection's own handle.
//
// This binary runs with no LDAPTLS_* variable in its environment, so every CA that makes a connection work
// was named by the code under test.
#include <gtest/gtest.h>

#include <ldap.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>

#include "client/client_access.hpp"
#include "loopback.hpp"
#include "process.hpp"
#include "recording_ldap_api.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

extern char** environ;

namespace Varnel::Ldap {
namespace {

using TestSupport::RecordingLdapApi;
using TestSupport::SlapdServer;
namespace fs = std::filesystem;

// Before main: libldap never sees a CA or a certificate check from the environment.
const bool kNoTlsEnvironment = SlapdServer::withoutTlsEnvironment();

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// libldap's TLS options are numbered from LDAP_OPT_X_TLS up to its SASL options.
bool isTlsOption(int option) { return option >= LDAP_OPT_X_TLS && option < LDAP_OPT_X_SASL_MECH; }

LDAP* handleOf(const Client& client) { return ClientAccess::connection(client)->GetLDAP(); }

// The TLS session of the handle's connection, or null for a clear-text one.
void* tlsSessionOf(const Client& client) {
    void* session = nullptr;
    if (::ldap_get_option(handleOf(client), LDAP_OPT_X_TLS_SSL_CTX, &session) != LDAP_OPT_SUCCESS) return nullptr;
    return session;
}

class TlsTest : public ::testing::Test {
protected:
    SlapdServer& server = SlapdServer::instance();

    ConnectionOptions userOptions(const std::string& uri, TlsMode mode = TlsMode::ByScheme) const {
        ConnectionOptions options;
        options.servers = {uri};
        options.tls.mode = mode;
        options.tls.caFile = server.caCertFile();
        options.bind = SimpleBind{server.userDn(), server.userPassword()};
        options.connectTimeout = std::chrono::seconds(5);
        return options;
    }
    std::string userIdentity() const { return "dn:" + lower(server.userDn()); }
    std::string plainHostPort() const { return server.host() + ":" + std::to_string(server.port()); }
    std::string sslHostPort() const { return server.host() + ":" + std::to_string(server.sslPort()); }

    // Connect must fail with an LdapTlsException for `reason`; returns it for more checks.
    LdapTlsException refused(const ConnectionOptions& options, TlsFailure reason) {
        Client client;
        try {
            client.Connect(options);
        } catch (const LdapTlsException& e) {
            EXPECT_EQ(e.get_Reason(), reason) << e.what();
            EXPECT_THROW((void)client.WhoAmI(), InvalidStateException);  // nothing stays connected
            return e;
        }
        ADD_FAILURE() << "the connection was made";
        return LdapTlsException("", TlsFailure::Settings, 0, std::nullopt);
    }
};

TEST_F(TlsTest, TheEnvironmentNamesNoTlsSetting) {
    ASSERT_TRUE(kNoTlsEnvironment);
    for (char** e = environ; *e != nullptr; ++e) EXPECT_NE(std::string(*e).rfind("LDAPTLS_", 0), 0u) << *e;
    // Without a CA in code the server's certificate is not trusted: no CA reaches the process from elsewhere.
    for (const std::string& uri : {server.ldapsUri(), server.uri()}) {
        SCOPED_TRACE(uri);
        ConnectionOptions options = userOptions(uri, uri == server.uri() ? TlsMode::StartTls : TlsMode::ByScheme);
        options.tls.caFile.clear();
        refused(options, TlsFailure::UntrustedCertificate);
    }
}

TEST_F(TlsTest, CaFileInCodeConnectsOverLdapsAndStartTls) {
    struct Case {
        const char* name;
        std::string server;
        TlsMode mode;
    };
    const Case cases[] = {
        {"ldaps:// by scheme", server.ldapsUri(), TlsMode::ByScheme},
        {"ldaps:// in LDAPS mode", server.ldapsUri(), TlsMode::Ldaps},
        {"bare host in LDAPS mode", sslHostPort(), TlsMode::Ldaps},
        {"ldap:// with StartTLS", server.uri(), TlsMode::StartTls},
        {"bare host with StartTLS", plainHostPort(), TlsMode::StartTls},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.Connect(userOptions(c.server, c.mode));
        EXPECT_EQ(lower(client.WhoAmI()), userIdentity());
        EXPECT_NE(tlsSessionOf(client), nullptr) << "the connection is not protected by TLS";
        EXPECT_EQ(client.Search(server.userDn(), "(objectClass=*)", Scope::Base)->get_Count(), 1);
        client.Disconnect();
    }
    // The same ldap:// server by scheme stays clear text: TLS is never added behind the caller's back.
    Client plain;
    plain.Connect(userOptions(server.uri()));
    EXPECT_EQ(tlsSessionOf(plain), nullptr);
    EXPECT_EQ(lower(plain.WhoAmI()), userIdentity());
}

TEST_F(TlsTest, CaDirectoryInCodeConnects) {
    const fs::path dir = fs::path(server.directory()) / "ca-directory";
    fs::create_directories(dir);
    fs::copy_file(server.caCertFile(), dir / "varnel-test-ca.pem", fs::copy_options::overwrite_existing);
    TestSupport::runChecked({"openssl", "rehash", dir.string()});
    bool hashed = false;
    for (const auto& entry : fs::directory_iterator(dir)) hashed |= entry.path().extension() == ".0";
    ASSERT_TRUE(hashed) << "openssl rehash made no hashed name";

    for (const TlsMode mode : {TlsMode::Ldaps, TlsMode::StartTls}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ConnectionOptions options = userOptions(mode == TlsMode::Ldaps ? server.ldapsUri() : server.uri(), mode);
        options.tls.caFile.clear();
        options.tls.caDirectory = dir.string();
        Client client;
        client.Connect(options);
        EXPECT_EQ(lower(client.WhoAmI()), userIdentity());
        EXPECT_NE(tlsSessionOf(client), nullptr);
    }

    // A directory without the server's CA trusts nothing of it.
    const fs::path other = fs::path(server.directory()) / "unrelated-ca-directory";
    fs::create_directories(other);
    fs::copy_file(server.unrelatedCaFile(), other / "unrelated.pem", fs::copy_options::overwrite_existing);
    TestSupport::runChecked({"openssl", "rehash", other.string()});
    ConnectionOptions options = userOptions(server.ldapsUri());
    options.tls.caFile.clear();
    options.tls.caDirectory = other.string();
    refused(options, TlsFailure::UntrustedCertificate);
}

TEST_F(TlsTest, UntrustedServerIsRefusedAndNamed) {
    for (const auto& [uri, mode] :
         {std::pair{server.ldapsUri(), TlsMode::ByScheme}, std::pair{server.uri(), TlsMode::StartTls}}) {
        SCOPED_TRACE(uri);
        ConnectionOptions options = userOptions(uri, mode);
        options.tls.caFile = server.unrelatedCaFile();
        const LdapTlsException e = refused(options, TlsFailure::UntrustedCertificate);
        EXPECT_TRUE(contains(e.what(), "not trusted")) << e.what();
        EXPECT_TRUE(contains(e.what(), uri)) << e.what();
        EXPECT_EQ(e.get_ResultCode(), LDAP_CONNECT_ERROR);
    }
}

TEST_F(TlsTest, CertificateForAnotherNameIsRefused) {
    // The same listener, reached at an address the certificate does not carry; its CA is trusted.
    const LdapTlsException e = refused(userOptions(server.mismatchedLdapsUri()), TlsFailure::NameMismatch);
    EXPECT_TRUE(contains(e.what(), server.mismatchedLdapsUri())) << e.what();
    EXPECT_EQ(e.get_ResultCode(), LDAP_CONNECT_ERROR);
    EXPECT_TRUE(contains(e.what(), "127.0.0.1")) << "the names the certificate carries: " << e.what();

    // libldap checks "localhost" as this machine's name, which the certificate does not carry: named as such,
    // not as an untrusted certificate.
    char machine[256] = {};
    ASSERT_EQ(::gethostname(machine, sizeof machine - 1), 0);
    if (lower(machine) != "localhost") {
        const LdapTlsException local =
            refused(userOptions("ldaps://localhost:" + std::to_string(server.sslPort())), TlsFailure::NameMismatch);
        EXPECT_TRUE(contains(local.what(), machine)) << local.what();
    }

    // The next server of the list is tried, and connects.
    ConnectionOptions options = userOptions(server.mismatchedLdapsUri());
    options.servers.push_back(server.ldapsUri());
    Client client;
    client.Connect(options);
    EXPECT_EQ(lower(client.WhoAmI()), userIdentity());
}

TEST_F(TlsTest, InsecureAcceptAnyCertificateConnectsWhereDemandRefuses) {
    for (const std::string& uri : {server.ldapsUri(), server.mismatchedLdapsUri()}) {
        SCOPED_TRACE(uri);
        ConnectionOptions options = userOptions(uri);
        options.tls.caFile = server.unrelatedCaFile();
        options.tls.certificateCheck = CertificateCheck::InsecureAcceptAnyCertificate;
        Client client;
        client.Connect(options);
        EXPECT_EQ(lower(client.WhoAmI()), userIdentity());
        EXPECT_NE(tlsSessionOf(client), nullptr);

        options.tls.certificateCheck = CertificateCheck::Demand;
        EXPECT_THROW(Client().Connect(options), LdapTlsException);
    }
}

TEST_F(TlsTest, ClientCertificateIsPresentedAndEXTERNALBindsAsItsSubject) {
    for (const auto& [uri, mode] :
         {std::pair{server.ldapsUri(), TlsMode::ByScheme}, std::pair{server.uri(), TlsMode::StartTls}}) {
        SCOPED_TRACE(uri);
        ConnectionOptions options = userOptions(uri, mode);
        options.tls.certificateFile = server.clientCertFile();
        options.tls.keyFile = server.clientKeyFile();
        // A simple bind over a connection that presented a certificate: the certificate is accepted and the
        // bind decides who the connection is.
        Client simple;
        simple.Connect(options);
        EXPECT_EQ(lower(simple.WhoAmI()), userIdentity());

        options.bind = SaslBind{"EXTERNAL", "", "", "", ""};
        Client external;
        external.Connect(options);
        EXPECT_EQ(lower(external.WhoAmI()), "dn:" + lower(server.certificateUserDn()));

        // Without a certificate EXTERNAL has no identity to offer over TCP: the server refuses the bind.
        options.tls.certificateFile.clear();
        options.tls.keyFile.clear();
        try {
            Client().Connect(options);
            ADD_FAILURE() << "EXTERNAL without a certificate bound";
        } catch (const LdapTlsException& e) {
            ADD_FAILURE() << "a refused bind reported as TLS failure: " << e.what();
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_TRUE(e.get_ResultCode().has_value());
        }
    }
}

TEST_F(TlsTest, SettingsThatCannotApplyAreSettingsFailures) {
    const std::string missing = server.directory() + "/no-such-file.pem";
    struct Case {
        const char* name;
        std::string caFile, certificateFile, keyFile;
    };
    const Case cases[] = {
        {"missing CA file", missing, "", ""},
        {"missing client certificate", server.caCertFile(), missing, server.clientKeyFile()},
        {"missing client key", server.caCertFile(), server.clientCertFile(), missing},
        {"key of another certificate", server.caCertFile(), server.clientCertFile(),
         server.directory() + "/server.key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ConnectionOptions options = userOptions(server.ldapsUri());
        options.tls.caFile = c.caFile;
        options.tls.certificateFile = c.certificateFile;
        options.tls.keyFile = c.keyFile;
        const LdapTlsException e = refused(options, TlsFailure::Settings);
        EXPECT_TRUE(contains(e.what(), "TLS")) << e.what();
    }
}

TEST_F(TlsTest, HandshakeFailuresAreHandshakeFailures) {
    // LDAPS to the clear-text listener: no TLS server there.
    const LdapTlsException notTls = refused(userOptions("ldaps://" + plainHostPort()), TlsFailure::Handshake);
    EXPECT_TRUE(contains(notTls.what(), "handshake")) << notTls.what();

    // A TLS server that speaks TLS 1.2 at most, to a client that asks for 1.3 at least. The server's
    // certificate is the fixture's, so only the version can fail the handshake.
    const int port = TestSupport::closedPort();
    TestSupport::BackgroundProcess tls12({"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port),
                                          "-cert", server.directory() + "/server.pem", "-key",
                                          server.directory() + "/server.key", "-tls1_2", "-quiet"},
                                         server.directory() + "/s_server.log");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!TestSupport::acceptsOnLoopback(port) && tls12.running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(TestSupport::acceptsOnLoopback(port)) << TestSupport::readFile(server.directory() + "/s_server.log");

    ConnectionOptions options = userOptions("ldaps://127.0.0.1:" + std::to_string(port));
    options.tls.minimumVersion = TlsVersion::Tls1_3;
    const LdapTlsException e = refused(options, TlsFailure::Handshake);
    EXPECT_TRUE(contains(e.what(), "handshake")) << e.what();
}

// Every option the library sets goes to the connection's own handle, never to libldap's process-wide
// defaults (a null handle), and the TLS ones come before the handle's new TLS context.
TEST_F(TlsTest, EveryTlsOptionIsSetOnTheHandle) {
    const int require = LDAP_OPT_X_TLS_DEMAND;
    struct Case {
        const char* name;
        std::string server;
        TlsMode mode;
        bool clientCertificate;
        bool caInCode;
    };
    const Case cases[] = {
        {"LDAPS, CA file and client certificate", server.ldapsUri(), TlsMode::ByScheme, true, true},
        {"StartTLS, CA file", server.uri(), TlsMode::StartTls, false, true},
        {"LDAPS, the configured CA", server.ldapsUri(), TlsMode::ByScheme, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto api = std::make_shared<RecordingLdapApi>();
        auto client = TestSupport::newClient(api);
        ConnectionOptions options = userOptions(c.server, c.mode);
        options.tls.minimumVersion = TlsVersion::Tls1_3;
        if (c.clientCertificate) {
            options.tls.certificateFile = server.clientCertFile();
            options.tls.keyFile = server.clientKeyFile();
        }
        if (!c.caInCode) {
            options.tls.caFile.clear();
            options.tls.certificateCheck = CertificateCheck::InsecureAcceptAnyCertificate;
        }
        client->Connect(options);
        EXPECT_EQ(lower(client->WhoAmI()), userIdentity());

        const auto initialized = api->callsTo("ldap_initialize");
        ASSERT_EQ(initialized.size(), 1u);
        const void* handle = initialized[0].returned;
        ASSERT_NE(handle, nullptr);
        ASSERT_EQ(handle, handleOf(*client));

        std::vector<int> tlsOptions;
        bool newContext = false, connected = false;
        for (const auto& call : api->calls()) {
            if (call.function == "ldap_connect") {
                EXPECT_EQ(call.ld, handle);
                EXPECT_TRUE(newContext) << "connected before the handle's TLS context was made";
                connected = true;
            }
            if (call.function != "ldap_set_option") continue;
            EXPECT_NE(call.ld, nullptr) << "option " << call.option << " set process-wide";
            EXPECT_EQ(call.ld, handle) << "option " << call.option << " set on another handle";
            if (isTlsOption(call.option)) {
                EXPECT_FALSE(connected) << "TLS option " << call.option << " set after the connection was opened";
            }
            if (call.option == LDAP_OPT_X_TLS_NEWCTX) {
                newContext = true;
            } else if (isTlsOption(call.option)) {
                EXPECT_FALSE(newContext) << "TLS option " << call.option << " set after the new context";
                tlsOptions.push_back(call.option);
            }
        }
        EXPECT_TRUE(connected);
        const auto valueOf = [&](int option) {
            std::optional<TestSupport::LdapCall> found;
            for (const auto& call : api->callsTo("ldap_set_option")) {
                if (call.option == option) found = call;
            }
            return found;
        };
        ASSERT_TRUE(valueOf(LDAP_OPT_X_TLS_REQUIRE_CERT));
        EXPECT_EQ(valueOf(LDAP_OPT_X_TLS_REQUIRE_CERT)->optionValue, c.caInCode ? require : LDAP_OPT_X_TLS_NEVER);
        ASSERT_TRUE(valueOf(LDAP_OPT_X_TLS_PROTOCOL_MIN));
        EXPECT_EQ(valueOf(LDAP_OPT_X_TLS_PROTOCOL_MIN)->optionValue, static_cast<int>(TlsVersion::Tls1_3));
        if (c.caInCode) {
            ASSERT_TRUE(valueOf(LDAP_OPT_X_TLS_CACERTFILE));
            EXPECT_EQ(valueOf(LDAP_OPT_X_TLS_CACERTFILE)->optionText, server.caCertFile());
        } else {
            // The CA libldap's configuration names (ldap.conf here: no LDAPTLS_* in this process) is copied
            // from the process-wide defaults, which are only read, to the handle.
            char* configured = nullptr;
            ASSERT_EQ(::ldap_get_option(nullptr, LDAP_OPT_X_TLS_CACERTFILE, &configured), LDAP_OPT_SUCCESS);
            const std::optional<std::string> expected =
                configured ? std::optional<std::string>(configured) : std::nullopt;
            ::ldap_memfree(configured);
            if (expected) {
                ASSERT_TRUE(valueOf(LDAP_OPT_X_TLS_CACERTFILE));
                EXPECT_EQ(valueOf(LDAP_OPT_X_TLS_CACERTFILE)->optionText, expected);
            } else {
                EXPECT_FALSE(valueOf(LDAP_OPT_X_TLS_CACERTFILE));
            }
        }
        if (c.clientCertificate) {
            ASSERT_TRUE(valueOf(LDAP_OPT_X_TLS_CERTFILE));
            EXPECT_EQ(valueOf(LDAP_OPT_X_TLS_CERTFILE)->optionText, server.clientCertFile());
            ASSERT_TRUE(valueOf(LDAP_OPT_X_TLS_KEYFILE));
            EXPECT_EQ(valueOf(LDAP_OPT_X_TLS_KEYFILE)->optionText, server.clientKeyFile());
        } else {
            EXPECT_FALSE(valueOf(LDAP_OPT_X_TLS_CERTFILE));
        }
        EXPECT_EQ(api->count("ldap_start_tls_s"), c.mode == TlsMode::StartTls ? 1u : 0u);
    }
}

}  // namespace
}  // namespace Varnel::Ldap
