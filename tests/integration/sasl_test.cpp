// SASL binds of Client::Connect(ConnectionOptions) against the real server, through libldap and the installed
// Cyrus SASL, each proven by WhoAmI: EXTERNAL over ldapi:// (the process's own uid and gid), the password
// mechanisms with an authentication identity (and with an authorization identity the server allows or
// refuses), refused passwords and mechanisms; and WhoAmI after every kind of bind.
#include <gtest/gtest.h>

#include <ldap.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "recording_ldap_api.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::RecordingLdapApi;
using TestSupport::SlapdServer;

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class SaslTest : public ::testing::Test {
protected:
    SlapdServer& server = SlapdServer::instance();

    ConnectionOptions optionsFor(const std::string& uri, BindCredentials bind) const {
        ConnectionOptions options;
        options.servers = {uri};
        options.tls.caFile = server.caCertFile();
        options.bind = std::move(bind);
        options.connectTimeout = std::chrono::seconds(5);
        return options;
    }
    SaslBind password(const std::string& mechanism) const {
        return SaslBind{mechanism, server.saslUser(), server.userPassword(), "", ""};
    }
    std::string identity(const std::string& dn) const { return "dn:" + lower(dn); }

    // The mechanisms the client library can run (Cyrus SASL's client plugins, as libldap reports them).
    static std::vector<std::string> clientMechanisms() {
        char** list = nullptr;  // libldap's own, not to be freed
        EXPECT_EQ(::ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &list), LDAP_OPT_SUCCESS);
        std::vector<std::string> mechanisms;
        for (char** m = list; m != nullptr && *m != nullptr; ++m) mechanisms.emplace_back(*m);
        return mechanisms;
    }

    // The mechanisms the server offers (its root DSE).
    std::vector<std::string> offered() {
        std::vector<std::string> mechanisms;
        std::istringstream in(server.ldapsearch("", "base", "(objectClass=*)", {"supportedSASLMechanisms"}));
        for (std::string line; std::getline(in, line);) {
            const std::string key = "supportedSASLMechanisms: ";
            if (line.rfind(key, 0) == 0) mechanisms.push_back(line.substr(key.size()));
        }
        return mechanisms;
    }
};

TEST_F(SaslTest, ExternalOverLdapiBindsAsTheProcesssMappedEntry) {
    Client client;
    client.Connect(optionsFor(server.ldapiUri(), SaslBind{"EXTERNAL", "", "", "", ""}));
    EXPECT_EQ(lower(client.WhoAmI()), identity(server.userDn()));
    // The ordinary user may write below ou=tests: the bind is that user's, not only its name.
    const std::string subtree = server.uniqueSubtree("external");
    client.Search(subtree, "(objectClass=*)", Scope::Base)
        ->get_Item(0)
        ->get_Attributes()
        ->Add("description", "by EXTERNAL");
    EXPECT_TRUE(
        contains(server.ldapsearch(subtree, "base", "(objectClass=*)", {"description"}), "description: by EXTERNAL"));

    // Over TCP without a client certificate EXTERNAL has no identity to offer: refused before the server is
    // asked, with a message that says which mechanism cannot be used.
    try {
        Client().Connect(optionsFor(server.uri(), SaslBind{"EXTERNAL", "", "", "", ""}));
        ADD_FAILURE() << "EXTERNAL over TCP bound";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_TRUE(contains(e.what(), "SASL mechanism EXTERNAL")) << e.what();
        EXPECT_EQ(e.get_ResultCode(), LDAP_AUTH_UNKNOWN) << e.what();
    }
}

// The security properties set in code hold: EXTERNAL over ldapi offers the socket's strength (71), which a
// minimum above it refuses and a maximum of 0 (as Active Directory needs for GSSAPI inside TLS) allows.
TEST_F(SaslTest, SecurityPropertiesSetInCodeDecideWhatMayBind) {
    SaslBind external{"EXTERNAL", "", "", "", ""};
    external.securityProperties = "maxssf=0";
    Client allowed;
    allowed.Connect(optionsFor(server.ldapiUri(), external));
    EXPECT_EQ(lower(allowed.WhoAmI()), identity(server.userDn()));
    external.securityProperties = "minssf=1000";
    try {
        Client().Connect(optionsFor(server.ldapiUri(), external));
        ADD_FAILURE() << "EXTERNAL bound below its minimum strength";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), LDAP_AUTH_UNKNOWN) << e.what();
    }
    external.securityProperties = "no-such-property";
    EXPECT_THROW(Client().Connect(optionsFor(server.ldapiUri(), external)), LdapNetworkLibraryException);
}

TEST_F(SaslTest, PasswordMechanismsBindAsTheUserTheNameMapsTo) {
    const auto mechanisms = offered();
    int tried = 0;
    for (const std::string mechanism : {"SCRAM-SHA-256", "SCRAM-SHA-1", "DIGEST-MD5"}) {
        SCOPED_TRACE(mechanism);
        if (std::find(mechanisms.begin(), mechanisms.end(), mechanism) == mechanisms.end()) continue;
        ++tried;
        for (const std::string& uri : {server.uri(), server.ldapsUri(), server.ldapiUri()}) {
            SCOPED_TRACE(uri);
            Client client;
            client.Connect(optionsFor(uri, password(mechanism)));
            EXPECT_EQ(lower(client.WhoAmI()), identity(server.userDn()));
            EXPECT_EQ(client.Search(server.userDn(), "(objectClass=*)", Scope::Base)->get_Count(), 1);
        }
    }
    EXPECT_EQ(tried, 3) << "the server offers fewer password mechanisms than the fixture expects";
}

// PLAIN sends the password as it is: the library lets it go under TLS only, and refuses it over ldap://
// before anything is sent, whatever the environment says of SASL's security properties.
TEST_F(SaslTest, PlainIsUsedUnderTlsOnly) {
    Client client;
    client.Connect(optionsFor(server.ldapsUri(), password("PLAIN")));
    EXPECT_EQ(lower(client.WhoAmI()), identity(server.userDn()));
    try {
        Client().Connect(optionsFor(server.uri(), password("PLAIN")));
        ADD_FAILURE() << "PLAIN bound over ldap://";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_TRUE(contains(e.what(), "SASL mechanism PLAIN")) << e.what();
    }
}

TEST_F(SaslTest, AuthorizationIdentityActsAsAnotherEntryWhereTheServerAllowsIt) {
    SaslBind proxy = password("SCRAM-SHA-256");
    proxy.authorizationId = "dn:" + server.certificateUserDn();
    Client client;
    client.Connect(optionsFor(server.uri(), proxy));
    EXPECT_EQ(lower(client.WhoAmI()), identity(server.certificateUserDn()));

    // The user's authzTo names only the certificate user: acting as the root DN is refused, and nothing is
    // left connected.
    proxy.authorizationId = "dn:" + server.rootDn();
    Client refused;
    try {
        refused.Connect(optionsFor(server.uri(), proxy));
        ADD_FAILURE() << "acting as the root DN was allowed";
    } catch (const LdapNetworkLibraryException& e) {
        ASSERT_TRUE(e.get_ResultCode().has_value());
        EXPECT_TRUE(*e.get_ResultCode() == LDAP_INSUFFICIENT_ACCESS ||
                    *e.get_ResultCode() == LDAP_X_PROXY_AUTHZ_FAILURE)
            << e.what() << " " << *e.get_ResultCode();
    }
    EXPECT_THROW((void)refused.WhoAmI(), InvalidStateException);
}

TEST_F(SaslTest, WrongPasswordIsInvalidCredentials) {
    for (const std::string mechanism : {"SCRAM-SHA-256", "DIGEST-MD5"}) {
        SCOPED_TRACE(mechanism);
        SaslBind bind = password(mechanism);
        bind.password = "not the password";
        Client client;
        try {
            client.Connect(optionsFor(server.uri(), bind));
            ADD_FAILURE() << "a wrong password bound";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), LDAP_INVALID_CREDENTIALS) << e.what();
        }
        // A refused bind ends the Connect: nothing stays connected to be used unbound.
        EXPECT_THROW((void)client.WhoAmI(), InvalidStateException);
        // An unknown name too.
        bind = password(mechanism);
        bind.authenticationId = "nobody-of-this-directory";
        try {
            client.Connect(optionsFor(server.uri(), bind));
            ADD_FAILURE() << "an unknown name bound";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), LDAP_INVALID_CREDENTIALS) << e.what();
        }
    }
}

// Whatever SASL modules the machine has: the mechanisms the client's Cyrus SASL has that the server does not
// offer are found, not assumed. With the Debian modules (libsasl2-modules) they are at least PLAIN, LOGIN
// and ANONYMOUS, which libldap's default security properties (no plain text, no anonymous) refuse on a
// connection without TLS, as slapd's do when it lists what it offers.
TEST_F(SaslTest, MechanismThatCannotBeUsedIsAClearError) {
    const auto mechanisms = offered();
    const auto isOffered = [&](const std::string& m) {
        return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end();
    };
    const std::vector<std::string> clients = clientMechanisms();
    struct Case {
        std::string name;
        std::string mechanism;
    };
    std::vector<Case> cases = {{"known to nobody", "NO-SUCH-MECHANISM"}};
    ASSERT_EQ(std::find(clients.begin(), clients.end(), "NO-SUCH-MECHANISM"), clients.end());
    // EXTERNAL takes its identity from the connection, not from the server's list: its own test covers it.
    for (const std::string& m : clients) {
        if (!isOffered(m) && m != "EXTERNAL") cases.push_back({"the client's, not offered by the server", m});
    }
    ASSERT_GE(cases.size(), 2u) << "the client has no mechanism the server does not offer";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name + ": " + c.mechanism);
        ASSERT_FALSE(isOffered(c.mechanism));
        Client client;
        try {
            client.Connect(optionsFor(server.uri(), password(c.mechanism)));
            ADD_FAILURE() << "bound with " << c.mechanism;
        } catch (const LdapTlsException& e) {
            ADD_FAILURE() << e.what();
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_TRUE(contains(e.what(), "SASL mechanism " + c.mechanism)) << e.what();
            EXPECT_TRUE(contains(e.what(), ::ldap_err2string(LDAP_AUTH_UNKNOWN))) << e.what();
            EXPECT_EQ(e.get_ResultCode(), LDAP_AUTH_UNKNOWN) << e.what();
            // Cyrus SASL's reason comes with it.
            ASSERT_TRUE(e.get_DiagnosticMessage().has_value());
            EXPECT_TRUE(contains(e.what(), *e.get_DiagnosticMessage())) << e.what();
        }
        EXPECT_THROW((void)client.WhoAmI(), InvalidStateException);
    }
}

TEST_F(SaslTest, WhoAmIAfterEveryKindOfBind) {
    struct Case {
        const char* name;
        BindCredentials bind;
        std::string uri;
        std::string identity;
    };
    const Case cases[] = {
        {"anonymous", AnonymousBind{}, server.uri(), ""},
        {"simple", SimpleBind{server.userDn(), server.userPassword()}, server.uri(), identity(server.userDn())},
        {"root", SimpleBind{server.rootDn(), server.rootPassword()}, server.ldapsUri(), identity(server.rootDn())},
        {"SASL password", password("SCRAM-SHA-256"), server.uri(), identity(server.userDn())},
        {"SASL EXTERNAL", SaslBind{"EXTERNAL", "", "", "", ""}, server.ldapiUri(), identity(server.userDn())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.Connect(optionsFor(c.uri, c.bind));
        EXPECT_EQ(lower(client.WhoAmI()), c.identity);
        client.Disconnect();
        EXPECT_THROW((void)client.WhoAmI(), InvalidStateException);
    }
    // The classic forms too.
    Client classic;
    classic.Connect(server.host(), server.port(), "", "");
    EXPECT_EQ(classic.WhoAmI(), "");
    classic.Connect(server.host(), server.port(), server.userDn(), server.userPassword());
    EXPECT_EQ(lower(classic.WhoAmI()), identity(server.userDn()));
    classic.Dispose();
    EXPECT_THROW((void)classic.WhoAmI(), ObjectDisposedException);
}

// The password reaches the bind through the mechanism's question and nowhere else: nothing is sent before
// the SASL bind, and a reconnecting client binds the same way again.
TEST_F(SaslTest, TheSaslBindIsTheOnlyBind) {
    auto api = std::make_shared<RecordingLdapApi>();
    auto client = TestSupport::newClient(api);
    client->Connect(optionsFor(server.uri(), password("SCRAM-SHA-256")));
    EXPECT_EQ(lower(client->WhoAmI()), identity(server.userDn()));
    const auto binds = api->callsTo("ldap_sasl_interactive_bind_s");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].mechanism, "SCRAM-SHA-256");
    EXPECT_EQ(binds[0].dn, std::nullopt);
    EXPECT_EQ(api->count("ldap_simple_bind_s"), 0u);
}

}  // namespace
}  // namespace Varnel::Ldap
