// Connecting and binding against the real server: who the server thinks we are, refused binds, TLS,
// protocol versions, and connecting again on one client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "client/client_access.hpp"
#include "loopback.hpp"
#include "process.hpp"
#include "recording_ldap_api.hpp"
#include "scripted_server.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::newClient;
using TestSupport::RecordingLdapApi;
using TestSupport::SlapdServer;

// Reaches past the public API to the libldap handle that the client's connection holds. The tests
// below expect it to be null once Disconnect has run.
LDAP* handleOf(const Client& client) { return ClientAccess::connection(client)->GetLDAP(); }

// The identity the server has bound this client's connection to ("" for anonymous), asked with the
// "Who am I?" extended operation directly through libldap, independently of the library.
std::string boundIdentity(const Client& client) {
    // handleOf gives null when there is no connection, so this guard turns that case into an
    // exception before any libldap call is made with a null handle.
    LDAP* ld = handleOf(client);
    if (ld == nullptr) throw std::logic_error("not connected");
    berval* authzid = nullptr;
    // Synchronous "Who am I?" with no server or client controls. On success libldap allocates the
    // authzid berval, and the caller frees it with ber_bvfree.
    const int rc = ::ldap_whoami_s(ld, &authzid, nullptr, nullptr);
    if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string("whoami: ") + ::ldap_err2string(rc));
    // An anonymous or unbound session may come back with no value or an empty one, and both map to
    // "". The string is built from bv_len because the value need not end in a NUL.
    std::string id = authzid && authzid->bv_val ? std::string(authzid->bv_val, authzid->bv_len) : std::string();
    ::ber_bvfree(authzid);
    return id;
}

// Works on a copy. Each char is cast to unsigned char because std::tolower on a negative char
// value is undefined.
std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Builds the authzid the server returns for a DN bind, lowercased so that a change of case by the
// server still matches. The callers lowercase the answer too. Example:
// "cn=Manager,dc=example,dc=com" becomes "dn:cn=manager,dc=example,dc=com".
std::string dnIdentity(const std::string& dn) { return "dn:" + lower(dn); }

class ConnectionTest : public ::testing::Test {
protected:
    // Every test object refers to the one server from SlapdServer::instance(), so data added by
    // one test is visible to later ones.
    SlapdServer& server = SlapdServer::instance();
};

TEST_F(ConnectionTest, BindsAsTheGivenIdentity) {
    struct Case {
        const char* name;
        std::string user, password, identity;
        bool ssl;
    };
    // Empty user and password make an anonymous bind, whose identity is "". The root DN and
    // anonymous cases run over both plain LDAP and LDAPS.
    const Case cases[] = {
        {"anonymous with two empty texts", "", "", "", false},
        {"root DN", server.rootDn(), server.rootPassword(), dnIdentity(server.rootDn()), false},
        {"ordinary user", server.userDn(), server.userPassword(), dnIdentity(server.userDn()), false},
        {"root DN over LDAPS", server.rootDn(), server.rootPassword(), dnIdentity(server.rootDn()), true},
        {"anonymous over LDAPS", "", "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        // The ssl flag picks the LDAPS port as well as TLS. Sending plain LDAP to that port fails,
        // as shown further down.
        client.Connect(server.host(), c.ssl ? server.sslPort() : server.port(), c.user, c.password, c.ssl);
        EXPECT_EQ(lower(boundIdentity(client)), c.identity);
        // No version was set on this client, so this pins the default that gets negotiated to
        // version 3.
        EXPECT_EQ(ClientAccess::connection(client)->GetConnectedVersion(), ProtocolVersion::Version3);
        client.Disconnect();
        // After Disconnect the handle is gone, which is the state that later Disconnect calls
        // treat as "not connected".
        EXPECT_EQ(handleOf(client), nullptr);
    }
}

TEST_F(ConnectionTest, RefusedBindThrowsAndLeavesTheClientConnected) {
    struct Case {
        const char* name;
        std::string user, password;
        int resultCode;
    };
    // Every case expects LDAP_INVALID_CREDENTIALS, even the DN that does not exist. The server
    // answers an unknown DN the same way as a wrong password.
    const Case cases[] = {
        {"wrong root password", server.rootDn(), "not the password", LDAP_INVALID_CREDENTIALS},
        {"wrong user password", server.userDn(), "not the password", LDAP_INVALID_CREDENTIALS},
        {"unknown DN", "cn=Nobody,dc=example,dc=com", "whatever", LDAP_INVALID_CREDENTIALS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        try {
            client.Connect(server.host(), server.port(), c.user, c.password);
            // Reached only if Connect returned normally. The checks after the try block run either
            // way.
            ADD_FAILURE() << "the bind was accepted";
        } catch (const LdapNetworkLibraryException& e) {
            // what(), get_Message and libldap's ldap_err2string text must all be the same string.
            // The application error code stays at its default, and the LDAP result code carries
            // the reason.
            EXPECT_STREQ(e.what(), ::ldap_err2string(c.resultCode));
            ASSERT_TRUE(e.get_Message().has_value());
            EXPECT_EQ(*e.get_Message(), ::ldap_err2string(c.resultCode));
            EXPECT_EQ(e.get_ErrorCode(), ApplicationException::DefaultCode);
            EXPECT_EQ(e.get_ResultCode(), c.resultCode);
        }
        // The unbound handle stays: the client counts as connected, and as nobody on the server.
        ASSERT_NE(handleOf(client), nullptr);
        // CheckConnection accepts the unbound handle, and "Who am I?" on it answers as anonymous.
        EXPECT_NO_THROW(ClientAccess::connection(client)->CheckConnection());
        EXPECT_EQ(boundIdentity(client), "");
        EXPECT_NO_THROW(client.Disconnect());
        EXPECT_EQ(handleOf(client), nullptr);
        // Disconnect is not idempotent: the handle was released above, so a second call throws
        // InvalidStateException.
        EXPECT_THROW(client.Disconnect(), InvalidStateException);
    }
}

// A DN without a password would be an unauthenticated bind, which some servers accept without checking
// anything: it is refused before a new connection is made. The earlier connection is closed first, as by
// any Connect: a caller switching to a less privileged user never keeps the more privileged session.
TEST_F(ConnectionTest, UserNameWithEmptyPasswordIsRefusedAndTheEarlierConnectionClosed) {
    // Two forms of a missing password: an engaged empty string and an empty optional. Both must be
    // refused in the same way.
    for (const std::optional<std::string>& password : {std::optional<std::string>(""), std::optional<std::string>()}) {
        SCOPED_TRACE(password ? "empty password" : "absent password");
        // RecordingLdapApi logs every libldap call the client makes, so the test can check exactly
        // which calls happened and on which handle.
        auto recorder = std::make_shared<RecordingLdapApi>();
        auto client = newClient(recorder);
        client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
        LDAP* bound = handleOf(*client);
        // Drops the calls made by the first, successful Connect, so only the calls of the refused
        // Connect are checked below.
        recorder->clear();
        EXPECT_THROW(client->Connect(server.host(), server.port(), server.userDn(), password), ArgumentException);
        // The root session was unbound; nothing else was called, no bind above all.
        ASSERT_EQ(recorder->functions(), std::vector<std::string>{"ldap_unbind"});
        // The one recorded unbind went to the handle of the root session, not to a newly created
        // one.
        EXPECT_EQ(recorder->calls()[0].ld, bound);
        EXPECT_EQ(handleOf(*client), nullptr);
        recorder->clear();
        // After the refusal the client counts as disconnected. Search and Disconnect both throw
        // InvalidStateException without reaching libldap.
        EXPECT_THROW((void)client->Search(server.suffix(), "(objectClass=*)"), InvalidStateException);
        EXPECT_THROW(client->Disconnect(), InvalidStateException);
        EXPECT_TRUE(recorder->calls().empty());

        // A client that was not connected calls nothing at all.
        auto fresh = newClient(recorder);
        // With no earlier connection the refusal happens before any libldap call, so there is
        // nothing to unbind and the recording stays empty.
        EXPECT_THROW(fresh->Connect(server.host(), server.port(), server.rootDn(), password), ArgumentException);
        EXPECT_TRUE(recorder->calls().empty());
        // The client connects again as usual.
        client->Connect(server.host(), server.port(), server.userDn(), server.userPassword());
        EXPECT_EQ(lower(boundIdentity(*client)), dnIdentity(server.userDn()));
    }
}

// Without a server name libldap would pick one from LDAPURI, ldap.conf or ldaprc: credentials are never sent
// there. Refused before any libldap call; an anonymous Connect without a server stays as it was.
TEST_F(ConnectionTest, CredentialsWithoutAServerAreRefused) {
    // An absent name, an empty one and one made only of spaces all count as "no server".
    const std::optional<std::string> servers[] = {std::nullopt, std::string(), std::string("  ")};
    for (const auto& serverName : servers) {
        SCOPED_TRACE(serverName ? "'" + *serverName + "'" : std::string("absent"));
        auto recorder = std::make_shared<RecordingLdapApi>();
        auto client = newClient(recorder);
        // Covers three overloads. The empty user on the next line still counts as credentials,
        // because a password is given.
        EXPECT_THROW(client->Connect(serverName, server.userDn(), server.userPassword()), ArgumentException);
        EXPECT_THROW(client->Connect(serverName, std::string(), server.userPassword(), true), ArgumentException);
        EXPECT_THROW(client->Connect(serverName, 389, server.userDn(), server.userPassword()), ArgumentException);
        // None of the six refused calls reached libldap.
        EXPECT_TRUE(recorder->calls().empty());
    }
}

// A Connect that finds no server names each server it tried and why that one failed, whatever failed last.
TEST_F(ConnectionTest, AFailedConnectNamesEveryServerTriedAndWhy) {
    // Accepts connections but never answers, so the last server in the list can only fail by
    // timing out.
    TestSupport::ScriptedServer silent([](TestSupport::Session&, const TestSupport::ScriptedRequest&) {});
    // A port nothing listens on, so the first server is refused at once.
    const std::string refused = "ldap://127.0.0.1:" + std::to_string(TestSupport::closedPort());
    ConnectionOptions options;
    // Tried in this order. The .invalid top-level name never resolves in DNS, so the second try
    // fails on the host name.
    options.servers = {refused, "ldap://no-such-host.invalid:389", silent.uri()};
    // Keeps the wait on the silent server short. The message quotes this value as "500 ms".
    options.connectTimeout = std::chrono::milliseconds(500);
    Client client;
    try {
        client.Connect(options);
        FAIL() << "connected without a server";
    } catch (const LdapNetworkLibraryException& e) {
        const std::string message = e.what();
        // The result code is that of the last server, while the message lists the failure of all
        // three.
        EXPECT_EQ(e.get_ResultCode(), LDAP_TIMEOUT) << message;  // the last server's failure
        EXPECT_NE(message.find(refused + " (connection refused)"), std::string::npos) << message;
        EXPECT_NE(message.find("ldap://no-such-host.invalid:389 (host name"), std::string::npos) << message;
        EXPECT_NE(message.find(silent.uri() + " (no answer within 500 ms)"), std::string::npos) << message;
        // No server ever answered, so there is no diagnostic message from one.
        EXPECT_FALSE(e.get_DiagnosticMessage()) << *e.get_DiagnosticMessage();
    }
}

TEST_F(ConnectionTest, WrongPasswordGivesLibldapsTextForInvalidCredentials) {
    Client client;
    try {
        client.Connect(server.host(), server.port(), server.rootDn(), "wrong");
        FAIL() << "the bind was accepted";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_STREQ(e.what(), "Invalid credentials");
        // Pins both the exact libldap text and the raw result code, 49. The first refused-bind
        // test ties that same text to LDAP_INVALID_CREDENTIALS.
        EXPECT_EQ(e.get_ResultCode(), 49);
    }
}

TEST_F(ConnectionTest, NoServerOnThePortIsAnExceptionNotACrash) {
    // A port with nothing listening on it, tried once with plain LDAP and once with LDAPS. Both
    // must throw, with the URI scheme matching the transport.
    const int port = TestSupport::closedPort();
    for (const bool ssl : {false, true}) {
        SCOPED_TRACE(ssl ? "ldaps" : "ldap");
        Client client;
        try {
            client.Connect(server.host(), port, server.rootDn(), server.rootPassword(), ssl);
            FAIL() << "connected to a port where nothing listens";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), LDAP_SERVER_DOWN);
            // libldap's text, the server tried and why it failed.
            EXPECT_EQ(std::string(e.what()), std::string(::ldap_err2string(LDAP_SERVER_DOWN)) + ": " +
                                                 (ssl ? "ldaps://" : "ldap://") + server.host() + ":" +
                                                 std::to_string(port) + " (connection refused).");
        }
        // As with any failed bind, the handle was created and is released by Disconnect.
        EXPECT_NO_THROW(client.Disconnect());
        // The second Disconnect throws, which shows the first one really released a handle.
        EXPECT_THROW(client.Disconnect(), InvalidStateException);
    }
}

TEST_F(ConnectionTest, PlainLdapToTheTlsPortFails) {
    // Speaking plain LDAP to the ldaps:// listener must fail, not hang or pass.
    Client client;
    // The TLS listener expects a TLS handshake first, so a plain LDAP bind must come back as an
    // exception.
    EXPECT_THROW(client.Connect(server.host(), server.sslPort(), server.rootDn(), server.rootPassword(), false),
                 LdapNetworkLibraryException);
}

TEST_F(ConnectionTest, BothProtocolVersionsBindAndReportTheirVersion) {
    // set_ProtocolVersion before Connect decides the version that gets negotiated. Each version is
    // checked over both transports.
    for (const auto version : {ProtocolVersion::Version2, ProtocolVersion::Version3}) {
        SCOPED_TRACE(static_cast<int>(version));
        for (const bool ssl : {false, true}) {
            SCOPED_TRACE(ssl ? "ldaps" : "ldap");
            Client client;
            client.set_ProtocolVersion(version);
            client.Connect(server.host(), ssl ? server.sslPort() : server.port(), server.rootDn(),
                           server.rootPassword(), ssl);
            EXPECT_EQ(ClientAccess::connection(client)->GetConnectedVersion(), version);
            // Dispose, rather than Disconnect, ends each pass's connection.
            client.Dispose();
        }
    }
}

TEST_F(ConnectionTest, ChangingTheVersionSettingLeavesTheOpenConnectionAlone) {
    Client client;
    client.Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    // The setting changes at once, but the connection that is already open keeps version 3.
    client.set_ProtocolVersion(ProtocolVersion::Version2);
    EXPECT_EQ(ClientAccess::connection(client)->GetConnectedVersion(), ProtocolVersion::Version3);
    EXPECT_EQ(client.get_ProtocolVersion(), ProtocolVersion::Version2);

    // A Connect while connected replaces the connection, and the new one picks up the version 2
    // setting.
    client.Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    EXPECT_EQ(ClientAccess::connection(client)->GetConnectedVersion(), ProtocolVersion::Version2);
    EXPECT_EQ(client.get_ConnectedVersion(), ProtocolVersion::Version2);
}

TEST_F(ConnectionTest, ConnectDisconnectAndConnectAgainOnOneClient) {
    Client client;
    client.Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    EXPECT_EQ(lower(boundIdentity(client)), dnIdentity(server.rootDn()));
    client.Disconnect();
    // Once disconnected, asking the connection for its version throws instead of returning a stale
    // value.
    EXPECT_THROW((void)ClientAccess::connection(client)->GetConnectedVersion(), InvalidStateException);

    // The same client now uses TLS and a different user.
    client.Connect(server.host(), server.sslPort(), server.userDn(), server.userPassword(), true);
    EXPECT_EQ(lower(boundIdentity(client)), dnIdentity(server.userDn()));
    client.Disconnect();

    // A refused bind in between does not spoil the next connection.
    EXPECT_THROW(client.Connect(server.host(), server.port(), server.userDn(), "wrong"), LdapNetworkLibraryException);
    // The refused bind just above left the client able to connect again with the right password.
    client.Connect(server.host(), server.port(), server.userDn(), server.userPassword());
    EXPECT_EQ(lower(boundIdentity(client)), dnIdentity(server.userDn()));
    client.Dispose();
}

TEST_F(ConnectionTest, ConnectWhileConnectedReplacesTheConnection) {
    Client client;
    client.Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    // A second Connect without a Disconnect in between. "Who am I?" proves the user's bind
    // replaced the root session.
    client.Connect(server.host(), server.port(), server.userDn(), server.userPassword());
    EXPECT_EQ(lower(boundIdentity(client)), dnIdentity(server.userDn()));
    // A refused bind replaces it too: the old, bound connection is not kept by mistake.
    EXPECT_THROW(client.Connect(server.host(), server.port(), server.rootDn(), "wrong"), LdapNetworkLibraryException);
    // The empty identity shows that the refused bind's unbound handle took the place of the user's
    // session.
    EXPECT_EQ(boundIdentity(client), "");
}

// ---- the server itself: what every integration test relies on -----------------------------------------

std::vector<std::string> dnsOf(const std::string& ldif) {
    // Keeps each line that starts with "dn:", exactly as written. rfind with position 0 works only
    // as a prefix test.
    std::vector<std::string> dns;
    std::istringstream in(ldif);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("dn:", 0) == 0) dns.push_back(line);
    }
    return dns;
}

bool endsWith(const std::string& s, const std::string& tail) {
    // The size is checked first, so the subtraction cannot wrap around when tail is longer than s.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(ConnectionTest, FixtureHoldsTheSharedData) {
    // Counts the entries of the test LDIF by their dn: lines.
    const std::size_t inFile = dnsOf(TestSupport::readFile(TestSupport::testdataPath("openldap/test.ldif"))).size();
    std::size_t fromFile = 0;
    // The attribute list "1.1" asks for no attributes, so only the DNs come back.
    for (const auto& dn : dnsOf(server.ldapsearch(server.suffix(), "sub", "(objectClass=*)", {"1.1"}))) {
        // Leaves out the entries the fixture makes itself: the tests and blind subtrees, anything
        // below them, and the user. What is left must be exactly the entries loaded from the file.
        const bool own = dn == "dn: " + server.testsSubtree() || dn == "dn: " + server.blindSubtree() ||
                         dn == "dn: " + server.userDn() || endsWith(dn, "," + server.testsSubtree()) ||
                         endsWith(dn, "," + server.blindSubtree());
        if (!own) ++fromFile;
    }
    // The file holds 19 entries, and each of them must be on the server.
    EXPECT_EQ(inFile, 19u);
    EXPECT_EQ(fromFile, inFile);
    // A base64 value of the file, as the server returns it.
    const std::string barbara = "cn=Barbara Jensen,ou=Information Technology Division,ou=People," + server.suffix();
    // The server sends this value base64-encoded, which is why the line has two colons.
    EXPECT_EQ(server.ldapsearch(barbara, "base", "(objectClass=*)", {"userPassword"}),
              "dn: " + barbara + "\nuserPassword:: YmplbnNlbg==\n\n");

    const std::string lang = server.ldapsearch(server.langSuffix(), "base", "(objectClass=*)");
    EXPECT_EQ(dnsOf(lang), std::vector<std::string>{"dn: " + server.langSuffix()});
    // The search matches ": Billy Bob" under any attribute name.
    EXPECT_NE(lang.find(": Billy Bob"), std::string::npos) << lang;
}

TEST_F(ConnectionTest, FixtureAclLetsTheUserAddBlindly) {
    // Runs an OpenLDAP command-line tool with a simple bind (-x) as the fixture user against the
    // server URI. The test's own arguments come after these.
    auto asUser = [&](const std::string& tool, std::vector<std::string> args, const std::string& input = {}) {
        std::vector<std::string> argv{
            tool, "-x", "-H", server.uri(), "-D", server.userDn(), "-w", server.userPassword()};
        argv.insert(argv.end(), args.begin(), args.end());
        return TestSupport::runProcess(argv, input);
    };
    auto person = [](const std::string& dn, const std::string& cn) {
        return "dn: " + dn + "\nobjectClass: person\ncn: " + cn + "\nsn: Blind\n";
    };
    const std::string subtree = server.uniqueSubtree("acl");
    // Takes the value of the first RDN: it skips a three-character prefix such as "ou=" and stops
    // at the first comma. The value is then used as the cn of the hidden entry.
    const std::string label = subtree.substr(3, subtree.find(',') - 3);  // unique in this server's life
    // Named with the unique label, so an entry from an earlier test on the same server cannot
    // collide with it.
    const std::string hidden = "cn=" + label + "," + server.blindSubtree();
    const std::string visible = "cn=Visible," + subtree;

    const auto addHidden = asUser("ldapadd", {}, person(hidden, label));
    ASSERT_TRUE(addHidden.ok()) << addHidden.err;
    const auto readHidden = asUser("ldapsearch", {"-LLL", "-b", hidden, "-s", "base", "(objectClass=*)"});
    // The user may add into the blind subtree but cannot read it back. The fixture's own search on
    // the next line still finds the entry.
    EXPECT_EQ(readHidden.exitCode, 0) << readHidden.err;  // the search succeeds ...
    EXPECT_EQ(readHidden.out, "");                        // ... and returns no entry
    EXPECT_EQ(dnsOf(server.ldapsearch(hidden, "base", "(objectClass=*)")), std::vector<std::string>{"dn: " + hidden});

    const auto addVisible = asUser("ldapadd", {}, person(visible, "Visible"));
    ASSERT_TRUE(addVisible.ok()) << addVisible.err;
    const auto readVisible = asUser("ldapsearch", {"-LLL", "-b", visible, "-s", "base", "(objectClass=*)", "cn"});
    // Under the test's own subtree the user both adds the entry and reads it back.
    EXPECT_EQ(readVisible.out, "dn: " + visible + "\ncn: Visible\n\n");

    const auto addElsewhere = asUser("ldapadd", {}, person("cn=Elsewhere," + server.suffix(), "Elsewhere"));
    // Adding directly under the suffix is refused. The tool's exit code equals
    // LDAP_INSUFFICIENT_ACCESS.
    EXPECT_EQ(addElsewhere.exitCode, LDAP_INSUFFICIENT_ACCESS);

    const auto anonymous =
        TestSupport::runProcess({"ldapsearch", "-x", "-H", server.uri(), "-LLL", "-b", server.userDn(), "-s", "base",
                                 "(objectClass=*)", "userPassword", "cn"});
    // An anonymous read of the user entry asks for userPassword and cn, but only cn comes back.
    EXPECT_EQ(anonymous.out, "dn: " + server.userDn() + "\ncn: Varnel User\n\n");
}

}  // namespace
}  // namespace Varnel::Ldap
