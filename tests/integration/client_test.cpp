// Client: which libldap calls Connect, Disconnect and Dispose make (through the recording LdapApi), the
// settings, and the disposed guard.
// Long because it is one class's whole surface (every Connect form and setting) against one server.
#include <gtest/gtest.h>

#include <ldap.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "client/client_access.hpp"
#include "recording_ldap_api.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::LdapCall;
using TestSupport::RecordingLdapApi;
using TestSupport::SlapdServer;

// Drives Client through a RecordingLdapApi that wraps libldap and records each call with its
// handle, options, bind texts, result and whether the recorder injected it. The recorder can also
// answer the k-th following call of a function with a given code instead of passing it on. Most
// tests connect to the shared slapd server, clear the recorder, act, and then read the recorded
// calls. These show what Connect, Disconnect, Dispose and the settings ask of libldap, in what
// order and on which handle. ClientAccess exposes the client's connection object so its raw handle
// can be read. kNotConnected and kDisposed are the exact messages of the InvalidStateException and
// ObjectDisposedException.
const std::string kNotConnected = "Not connected to an LDAP server.";
const std::string kDisposed = "Cannot perform this operation on a disposed object.";

// Drops the calls that only read options or read or free error texts. For example, [ldap_init,
// ldap_set_option, ldap_connect, ldap_simple_bind_s, ldap_err2string] becomes the same list
// without the last item, so the bind is last again.
std::vector<std::string> withoutErrorTexts(const std::vector<std::string>& functions) {
    std::vector<std::string> out;
    for (const auto& f : functions) {
        if (f != "ldap_err2string" && f != "ldap_get_option" && f != "ldap_memfree") out.push_back(f);
    }
    return out;
}

class ClientTest : public ::testing::Test {
protected:
    // A fresh recorder per test, so counts never include an earlier test's calls.
    std::shared_ptr<RecordingLdapApi> api = std::make_shared<RecordingLdapApi>();
};

// ---- what Connect sends --------------------------------------------------------------------------------

TEST_F(ClientTest, ConnectOverloadsPickPortTransportAndBindTexts) {
    using Connect = std::function<void(Client&)>;
    // An absent text, kept apart from "": the cases show each reaches the bind as given.
    const std::optional<std::string> none;
    // port is the port ldap_init or ldap_sslinit must receive; user and password are the texts the
    // bind must receive.
    struct Case {
        const char* name;
        Connect connect;
        const char* init;  // ldap_init or ldap_sslinit
        int port;
        std::optional<std::string> user, password;
    };
    const std::string h = "127.0.0.1";
    // Without a port, or with -1 or Port::DefaultPort, the port follows the transport: 389 plain,
    // 636 with SSL. Any other port, 0 and -2 included, is passed unchanged whichever transport is
    // used. For example, port 636 without SSL still goes to ldap_init with 636.
    const Case cases[] = {
        {"server name alone", [&](Client& c) { c.Connect(h); }, "ldap_init", 389, "", ""},
        {"useSSL false", [&](Client& c) { c.Connect(h, false); }, "ldap_init", 389, "", ""},
        {"useSSL true", [&](Client& c) { c.Connect(h, true); }, "ldap_sslinit", 636, "", ""},
        {"user and password", [&](Client& c) { c.Connect(h, "cn=u", "pw"); }, "ldap_init", 389, "cn=u", "pw"},
        {"absent user and password", [&](Client& c) { c.Connect(h, none, none); }, "ldap_init", 389, none, none},
        {"user, password, SSL", [&](Client& c) { c.Connect(h, "cn=u", "pw", true); }, "ldap_sslinit", 636, "cn=u",
         "pw"},
        {"empty user, absent password", [&](Client& c) { c.Connect(h, "", none); }, "ldap_init", 389, "", none},
        {"port -1", [&](Client& c) { c.Connect(h, -1, "cn=u", "pw"); }, "ldap_init", 389, "cn=u", "pw"},
        {"port -1 with SSL", [&](Client& c) { c.Connect(h, -1, "cn=u", "pw", true); }, "ldap_sslinit", 636, "cn=u",
         "pw"},
        {"Port::DefaultPort with SSL",
         [&](Client& c) { c.Connect(h, static_cast<int>(Port::DefaultPort), "", "", true); }, "ldap_sslinit", 636, "",
         ""},
        {"port 636 without SSL", [&](Client& c) { c.Connect(h, 636, "", ""); }, "ldap_init", 636, "", ""},
        {"port 389 with SSL", [&](Client& c) { c.Connect(h, 389, "", "", true); }, "ldap_sslinit", 389, "", ""},
        {"port 0", [&](Client& c) { c.Connect(h, 0, "", ""); }, "ldap_init", 0, "", ""},
        {"port 0 with SSL", [&](Client& c) { c.Connect(h, 0, "", "", true); }, "ldap_sslinit", 0, "", ""},
        {"port 12345", [&](Client& c) { c.Connect(h, 12345, "", "", false); }, "ldap_init", 12345, "", ""},
        {"port -2", [&](Client& c) { c.Connect(h, -2, "", ""); }, "ldap_init", -2, "", ""},
    };
    SlapdServer::instance();  // its CA file is the one this process trusts for LDAPS
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->clear();
        // The connection is answered and the bind refused without reaching the network: this test is about
        // the requests, not a server.
        api->failCall("ldap_connect", 1, LDAP_SUCCESS);
        api->failCall("ldap_simple_bind_s", 1, LDAP_SERVER_DOWN);
        auto client = TestSupport::newClient(api);
        EXPECT_THROW(c.connect(*client), LdapNetworkLibraryException);

        // After filtering, init comes first, ldap_connect second to last and the bind last; the
        // option settings fall in between.
        const auto calls = withoutErrorTexts(api->functions());
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ(calls.front(), c.init);
        EXPECT_EQ(calls[calls.size() - 2], "ldap_connect");
        EXPECT_EQ(calls.back(), "ldap_simple_bind_s");
        // The first raw call is the init, and its returned handle is the one every later call must
        // use.
        const LdapCall& init = api->calls().front();
        EXPECT_EQ(init.dn, h);
        EXPECT_EQ(init.port, c.port);
        const bool ssl = std::string(c.init) == "ldap_sslinit";
        if (ssl) {
            EXPECT_EQ(init.secure, 1);
        }
        // Every setting is made on the new handle; over LDAPS the certificate is demanded and a TLS context
        // made from the handle's settings.
        std::optional<int> requireCert;
        bool newContext = false;
        // Keeps the last certificate-requirement value and notes whether a new TLS context was
        // asked for, while checking that each setting used the new handle.
        for (const auto& set : api->callsTo("ldap_set_option")) {
            EXPECT_EQ(set.ld, init.returned);
            if (set.option == LDAP_OPT_X_TLS_REQUIRE_CERT) requireCert = set.optionValue;
            newContext = newContext || set.option == LDAP_OPT_X_TLS_NEWCTX;
        }
        // A plain connection sets neither TLS option.
        EXPECT_EQ(requireCert, ssl ? std::optional<int>(LDAP_OPT_X_TLS_DEMAND) : std::nullopt);
        EXPECT_EQ(newContext, ssl);

        const LdapCall bind = api->callsTo("ldap_simple_bind_s").at(0);
        EXPECT_EQ(bind.ld, init.returned);
        EXPECT_EQ(bind.user, c.user);
        EXPECT_EQ(bind.password, c.password);
        client.reset();
        // Destroying the client unbinds the handle even though its bind failed.
        EXPECT_EQ(api->count("ldap_unbind"), 1u);
    }
}

// Referral chasing goes off on the new handle before anything else, so that no request, the bind included,
// can be followed elsewhere; then the version.
TEST_F(ClientTest, ReferralsAreTurnedOffAndTheVersionSetOnTheHandleBeforeTheBind) {
    SlapdServer& server = SlapdServer::instance();
    // Four connections in all, one per version and transport, each against the real server.
    for (const auto version : {ProtocolVersion::Version3, ProtocolVersion::Version2}) {
        for (const bool ssl : {false, true}) {
            SCOPED_TRACE(std::to_string(static_cast<int>(version)) + (ssl ? " ldaps" : " ldap"));
            api->clear();
            auto client = TestSupport::newClient(api);
            client->set_ProtocolVersion(version);
            client->Connect(server.host(), ssl ? server.sslPort() : server.port(), server.rootDn(),
                            server.rootPassword(), ssl);

            const auto& calls = api->calls();
            ASSERT_GE(calls.size(), 6u);
            // The setting right after the init turns referral chasing off and succeeds; the
            // version setting follows it on the same handle.
            EXPECT_EQ(calls[0].function, ssl ? "ldap_sslinit" : "ldap_init");
            EXPECT_EQ(calls[1].function, "ldap_set_option");
            EXPECT_EQ(calls[1].ld, calls[0].returned);
            EXPECT_EQ(calls[1].option, LDAP_OPT_REFERRALS);
            EXPECT_EQ(calls[1].referralsValue, 0);
            EXPECT_EQ(calls[1].result, LDAP_OPT_SUCCESS);
            EXPECT_EQ(calls[2].ld, calls[0].returned);
            EXPECT_EQ(calls[2].option, LDAP_OPT_PROTOCOL_VERSION);
            EXPECT_EQ(calls[2].option, 17);
            EXPECT_EQ(calls[2].optionValue, static_cast<int>(version));
            // The classic forms wait at most 10 s for the connection and the bind, and without limit after it.
            const auto functions = api->functions();
            const auto bindAt = std::find(functions.begin(), functions.end(), "ldap_simple_bind_s") - functions.begin();
            ASSERT_LT(bindAt, static_cast<long>(calls.size()));
            EXPECT_EQ(calls[static_cast<std::size_t>(bindAt)].ld, calls[0].returned);
            EXPECT_EQ(calls[static_cast<std::size_t>(bindAt)].result, LDAP_SUCCESS);
            std::vector<std::pair<int, long>> timeouts;
            for (const auto& call : calls) {
                if (call.function == "ldap_set_option" &&
                    (call.option == LDAP_OPT_NETWORK_TIMEOUT || call.option == LDAP_OPT_TIMEOUT)) {
                    // -100 marks a timeout setting recorded without a time value; no expected pair
                    // holds it, so such a setting fails the comparison.
                    timeouts.emplace_back(call.option, call.timeLimit ? call.timeLimit->sec : -100);
                }
            }
            // Three settings in order: network timeout and operation timeout of 10 before the
            // bind, then the operation timeout set to -1 once bound.
            EXPECT_EQ(timeouts, (std::vector<std::pair<int, long>>{
                                    {LDAP_OPT_NETWORK_TIMEOUT, 10}, {LDAP_OPT_TIMEOUT, 10}, {LDAP_OPT_TIMEOUT, -1}}));
            EXPECT_EQ(functions.back(), "ldap_set_option");  // the operation timeout, once bound
            // libldap reports the setting as made.
            int chasing = -1;
            // Reads the option straight from libldap on the client's handle, past the recorder, so
            // the result does not rest on the recorder's own record.
            EXPECT_EQ(::ldap_get_option(ClientAccess::connection(*client)->GetLDAP(), LDAP_OPT_REFERRALS, &chasing),
                      LDAP_OPT_SUCCESS);
            EXPECT_EQ(chasing, 0);
        }
    }
}

TEST_F(ClientTest, RefusedOptionSettingStopsBeforeTheBindAndKeepsTheHandle) {
    SlapdServer& server = SlapdServer::instance();
    // k picks which ldap_set_option call fails: 1 is the referral setting, 2 the version setting,
    // in the order the test above shows.
    for (const auto& [k, option] : {std::pair{1, LDAP_OPT_REFERRALS}, std::pair{2, LDAP_OPT_PROTOCOL_VERSION}}) {
        SCOPED_TRACE(k);
        api->clear();
        auto client = TestSupport::newClient(api);
        api->failCall("ldap_set_option", k, LDAP_OPERATIONS_ERROR);
        try {
            client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
            FAIL() << "Connect succeeded";
        } catch (const LdapNetworkLibraryException& e) {
            // The exception carries libldap's own text and the code for the refused setting.
            EXPECT_STREQ(e.what(), ::ldap_err2string(LDAP_OPERATIONS_ERROR));
            EXPECT_EQ(e.get_ResultCode(), LDAP_OPERATIONS_ERROR);
        }
        const auto settings = api->callsTo("ldap_set_option");
        // Exactly k settings means nothing was set after the refused one.
        ASSERT_EQ(settings.size(), static_cast<std::size_t>(k));
        EXPECT_EQ(settings.back().option, option);
        EXPECT_TRUE(settings.back().injected);
        EXPECT_EQ(api->count("ldap_simple_bind_s"), 0u);
        // The handle was kept, so Disconnect succeeds and unbinds the handle that ldap_init
        // returned.
        EXPECT_NO_THROW(client->Disconnect());
        ASSERT_EQ(api->count("ldap_unbind"), 1u);
        EXPECT_EQ(api->callsTo("ldap_unbind")[0].ld, api->callsTo("ldap_init")[0].returned);
    }
}

TEST_F(ClientTest, HandleCreationFailureLeavesTheClientNotConnected) {
    SlapdServer& server = SlapdServer::instance();
    for (const char* init : {"ldap_init", "ldap_sslinit"}) {
        SCOPED_TRACE(init);
        api->clear();
        auto client = TestSupport::newClient(api);
        // Connected first, so the failed Connect also shows what happens to an earlier connection.
        client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
        const std::size_t settingsBefore = api->count("ldap_set_option");
        // The next call to this init function fails with LDAP_NO_MEMORY and makes no handle.
        api->failCall(init, 1, LDAP_NO_MEMORY);
        try {
            // Port -1 picks the transport's default port, as in the first test.
            client->Connect(server.host(), -1, server.rootDn(), server.rootPassword(),
                            init == std::string("ldap_sslinit"));
            FAIL() << "Connect succeeded";
        } catch (const LdapNetworkLibraryException& e) {
            // A network-library exception fails here; only the library's own LdapException with
            // the fixed message passes.
            FAIL() << "expected the library's own LdapException, got " << e.what();
        } catch (const LdapException& e) {
            EXPECT_EQ(e.get_Message(), std::optional<std::string>("Could not connect to the LDAP server. The server "
                                                                  "could not be found or it refused the connection "
                                                                  "request."));
        }
        EXPECT_EQ(api->count("ldap_set_option"), settingsBefore);  // only the first Connect's
        EXPECT_EQ(api->count("ldap_unbind"), 1u);                  // the earlier connection, released and not leaked
        // No handle is left after the failed init, so the client counts as not connected.
        EXPECT_EQ(ClientAccess::connection(*client)->GetLDAP(), nullptr);
        try {
            client->Disconnect();
            FAIL() << "Disconnect succeeded without a connection";
        } catch (const InvalidStateException& e) {
            EXPECT_EQ(e.get_Message(), kNotConnected);
        }
        client.reset();
        // Destroying the client makes no further unbind, since the failed Connect left no handle.
        EXPECT_EQ(api->count("ldap_unbind"), 1u);
    }
}

TEST_F(ClientTest, ConnectWhileConnectedUnbindsTheEarlierHandleFirst) {
    SlapdServer& server = SlapdServer::instance();
    auto client = TestSupport::newClient(api);
    client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    client->Connect(server.host(), server.sslPort(), server.userDn(), server.userPassword(), true);

    // The earlier handle is unbound before the new one is made; the new one binds.
    const auto functions = api->functions();
    const auto at = [&](const char* f) { return std::find(functions.begin(), functions.end(), f) - functions.begin(); };
    // The earlier handle is released before the LDAPS handle is made, not after the new bind.
    ASSERT_LT(at("ldap_unbind"), at("ldap_sslinit"));
    const auto& calls = api->calls();
    const auto first = api->callsTo("ldap_init").at(0).returned;
    const auto second = api->callsTo("ldap_sslinit").at(0).returned;
    EXPECT_EQ(calls[static_cast<std::size_t>(at("ldap_unbind"))].ld, first);
    const auto binds = api->callsTo("ldap_simple_bind_s");
    ASSERT_EQ(binds.size(), 2u);
    EXPECT_EQ(binds[1].ld, second);
    EXPECT_EQ(binds[1].result, LDAP_SUCCESS);
    client->Dispose();
    ASSERT_EQ(api->count("ldap_unbind"), 2u);
    // Dispose unbinds the second handle, so there are two unbinds in all, one per handle.
    EXPECT_EQ(api->callsTo("ldap_unbind")[1].ld, second);
}

// ---- releasing the handle ------------------------------------------------------------------------------

TEST_F(ClientTest, HandleIsUnboundExactlyOnce) {
    SlapdServer& server = SlapdServer::instance();
    struct Case {
        const char* name;
        // Takes the unique_ptr by reference so a case can destroy the client itself; the reset
        // after it then destroys any client still alive, so the count includes destruction.
        std::function<void(std::unique_ptr<Client>&)> end;
    };
    const Case cases[] = {
        {"Dispose", [](auto& c) { c->Dispose(); }},
        {"Dispose twice",
         [](auto& c) {
             c->Dispose();
             c->Dispose();
         }},
        {"Disconnect then Dispose",
         [](auto& c) {
             c->Disconnect();
             c->Dispose();
         }},
        {"destroyed without Dispose", [](auto& c) { c.reset(); }},
        {"Disconnect, then destroyed",
         [](auto& c) {
             c->Disconnect();
             c.reset();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->clear();
        auto client = TestSupport::newClient(api);
        client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
        c.end(client);
        client.reset();
        ASSERT_EQ(api->count("ldap_unbind"), 1u);
        EXPECT_EQ(api->callsTo("ldap_unbind")[0].ld, api->callsTo("ldap_init")[0].returned);
    }
}

TEST_F(ClientTest, NeverConnectedClientMakesNoLibldapCall) {
    {
        auto client = TestSupport::newClient(api);
        // Disconnect on a never-connected client throws as not connected, and neither it, Dispose
        // nor the destructors reach libldap.
        EXPECT_THROW(client->Disconnect(), InvalidStateException);
        client->Dispose();
        client->Dispose();
    }
    {
        auto client = TestSupport::newClient(api);  // destroyed without Dispose
    }
    EXPECT_TRUE(api->calls().empty());
}

TEST_F(ClientTest, ConnectedVersionWithoutAHandleThrowsWithoutCallingLibldap) {
    SlapdServer& server = SlapdServer::instance();
    auto client = TestSupport::newClient(api);
    // The same connection object is read across Connect and Disconnect, so it outlives the handle
    // it holds.
    const auto& connection = ClientAccess::connection(*client);
    // Clears the recorder and checks both get_Message and what() carry the text, with no libldap
    // call made.
    auto expectNotConnected = [&] {
        api->clear();
        try {
            (void)connection->GetConnectedVersion();
            FAIL() << "GetConnectedVersion succeeded without a handle";
        } catch (const InvalidStateException& e) {
            EXPECT_EQ(e.get_Message(), kNotConnected);
            EXPECT_STREQ(e.what(), kNotConnected.c_str());
        }
        EXPECT_TRUE(api->calls().empty());
    };
    expectNotConnected();
    client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    api->clear();
    EXPECT_EQ(connection->GetConnectedVersion(), ProtocolVersion::Version3);
    EXPECT_EQ(client->get_ConnectedVersion(), ProtocolVersion::Version3);
    api->clear();
    EXPECT_EQ(connection->GetConnectedVersion(), ProtocolVersion::Version3);
    // Each query asks libldap afresh with one ldap_get_option for the protocol version; nothing is
    // cached.
    ASSERT_EQ(api->functions(), std::vector<std::string>{"ldap_get_option"});
    EXPECT_EQ(api->calls()[0].option, LDAP_OPT_PROTOCOL_VERSION);
    EXPECT_NE(api->calls()[0].ld, nullptr);
    client->Disconnect();
    expectNotConnected();
    EXPECT_THROW((void)client->get_ConnectedVersion(), InvalidStateException);
}

TEST_F(ClientTest, RefusedBindKeepsTheHandleUntilDisconnect) {
    SlapdServer& server = SlapdServer::instance();
    auto client = TestSupport::newClient(api);
    EXPECT_THROW(client->Connect(server.host(), server.port(), server.rootDn(), "wrong"), LdapNetworkLibraryException);
    const auto bind = api->callsTo("ldap_simple_bind_s").at(0);
    EXPECT_EQ(bind.result, LDAP_INVALID_CREDENTIALS);
    // The real server refused the credentials; this failure was not injected.
    EXPECT_FALSE(bind.injected);
    // A refused bind keeps the handle until Disconnect; Dispose afterwards makes no second unbind.
    EXPECT_EQ(api->count("ldap_unbind"), 0u);
    client->Disconnect();
    ASSERT_EQ(api->count("ldap_unbind"), 1u);
    EXPECT_EQ(api->callsTo("ldap_unbind")[0].ld, bind.ld);
    client->Dispose();
    EXPECT_EQ(api->count("ldap_unbind"), 1u);
}

// ---- settings ------------------------------------------------------------------------------------------

TEST_F(ClientTest, NewClientHasTheDefaultSettings) {
    Client client;
    EXPECT_EQ(client.get_ProtocolVersion(), ProtocolVersion::Version3);
    EXPECT_EQ(client.get_SearchSizeLimit(), 0);
    // The default limit 0 is NoSearchLimit.
    EXPECT_EQ(client.get_SearchSizeLimit(), Client::NoSearchLimit);
    EXPECT_EQ(client.get_Encoding().get_Name(), "UTF-8");
    EXPECT_TRUE(client.get_Encoding().IsUTF8());
}

TEST_F(ClientTest, ProtocolVersionSettingKeepsOnlyTwoOrThree) {
    const struct {
        int given;
        ProtocolVersion stored;
    } cases[] = {{2, ProtocolVersion::Version2}, {3, ProtocolVersion::Version3},  {4, ProtocolVersion::Version3},
                 {0, ProtocolVersion::Version3}, {-1, ProtocolVersion::Version3}, {1, ProtocolVersion::Version3}};
    Client client;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        // Start from the other version, so that each case must store its own value.
        client.set_ProtocolVersion(c.stored == ProtocolVersion::Version2 ? ProtocolVersion::Version3
                                                                         : ProtocolVersion::Version2);
        client.set_ProtocolVersion(static_cast<ProtocolVersion>(c.given));
        EXPECT_EQ(client.get_ProtocolVersion(), c.stored);
    }
}

TEST_F(ClientTest, SearchSizeLimitAndEncodingAreStoredUnchanged) {
    Client client;
    // Stored as given, with no clamping: negatives, both int extremes and 0 come back unchanged.
    for (const int limit : {5, -1, INT_MAX, INT_MIN, 0}) {
        client.set_SearchSizeLimit(limit);
        EXPECT_EQ(client.get_SearchSizeLimit(), limit);
    }
    const Encoding latin1 = Encoding::ForName("ISO-8859-1");
    client.set_Encoding(latin1);
    EXPECT_EQ(client.get_Encoding(), latin1);
    EXPECT_FALSE(client.get_Encoding().IsUTF8());
    client.set_Encoding(Encoding::UTF8());
    EXPECT_TRUE(client.get_Encoding().IsUTF8());
}

TEST_F(ClientTest, AboutHasThreeLinesEndingWithTheVersion) {
    Client client;
    const std::string about = client.About();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Splits on '\n'; the text after the last newline is added below, so a trailing newline would
    // make an empty fourth line and fail the count.
    for (std::size_t nl; (nl = about.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(about.substr(start, nl - start));
    }
    lines.push_back(about.substr(start));
    ASSERT_EQ(lines.size(), 3u) << about;
    EXPECT_FALSE(lines[0].empty());
    EXPECT_FALSE(lines[1].empty());
    EXPECT_EQ(lines[2], "4.0.0.0");
}

// ---- the disposed guard --------------------------------------------------------------------------------

TEST_F(ClientTest, EveryOperationButDisposeIsRefusedAfterDispose) {
    SlapdServer& server = SlapdServer::instance();
    const std::string h = server.host();
    const int p = server.port();
    using Op = std::function<void(Client&)>;
    // Each operation's value is dropped ((void)): only its refusal counts.
    const std::pair<const char*, Op> operations[] = {
        {"Connect(server)", [&](Client& c) { c.Connect(h); }},
        {"Connect(server, ssl)", [&](Client& c) { c.Connect(h, true); }},
        {"Connect(server, user, password)", [&](Client& c) { c.Connect(h, "", ""); }},
        {"Connect(server, user, password, ssl)", [&](Client& c) { c.Connect(h, "", "", false); }},
        {"Connect(server, port, user, password)", [&](Client& c) { c.Connect(h, p, "", ""); }},
        {"Connect(server, port, user, password, ssl)", [&](Client& c) { c.Connect(h, p, "", "", false); }},
        {"Disconnect", [](Client& c) { c.Disconnect(); }},
        {"About", [](Client& c) { (void)c.About(); }},
        {"get_ProtocolVersion", [](Client& c) { (void)c.get_ProtocolVersion(); }},
        {"get_ConnectedVersion", [](Client& c) { (void)c.get_ConnectedVersion(); }},
        {"set_ProtocolVersion", [](Client& c) { c.set_ProtocolVersion(ProtocolVersion::Version2); }},
        {"get_Encoding", [](Client& c) { (void)c.get_Encoding(); }},
        {"set_Encoding", [](Client& c) { c.set_Encoding(Encoding::UTF8()); }},
        {"get_SearchSizeLimit", [](Client& c) { (void)c.get_SearchSizeLimit(); }},
        {"set_SearchSizeLimit", [](Client& c) { c.set_SearchSizeLimit(7); }},
        {"Search(base, filter)", [&](Client& c) { (void)c.Search(server.suffix(), "(objectClass=*)"); }},
        {"Search(..., scope)", [&](Client& c) { (void)c.Search(server.suffix(), "(objectClass=*)", Scope::Base); }},
        {"Search(..., attributes)", [&](Client& c) { (void)c.Search(server.suffix(), "(cn=*)", Scope::Base, {"cn"}); }},
        {"Search(..., timeout)", [&](Client& c) { (void)c.Search(server.suffix(), "(cn=*)", Scope::Base, {}, 5); }},
        {"Search(..., ignoreSizeLimitError)",
         [&](Client& c) { (void)c.Search(server.suffix(), "(cn=*)", Scope::Base, {}, 0, true); }},
        {"AddNewEntry",
         [&](Client& c) {
             NameValueCollection attributes;
             attributes.Add("objectClass", "organizationalUnit");
             c.AddNewEntry("ou=never," + server.testsSubtree(), attributes);
         }},
    };
    // Each operation is tried on a client disposed while connected and on one disposed without
    // ever connecting.
    for (const bool wasConnected : {false, true}) {
        SCOPED_TRACE(wasConnected ? "disposed while connected" : "disposed, never connected");
        for (const auto& [name, operation] : operations) {
            SCOPED_TRACE(name);
            auto client = TestSupport::newClient(api);
            if (wasConnected) client->Connect(h, p, server.rootDn(), server.rootPassword());
            client->Dispose();
            // Cleared after Dispose, so its unbind is not counted against the refused operation.
            api->clear();
            try {
                operation(*client);
                ADD_FAILURE() << "the operation ran on a disposed client";
            } catch (const ObjectDisposedException& e) {
                EXPECT_EQ(e.get_Message(), kDisposed);
            }
            EXPECT_TRUE(api->calls().empty()) << "first call: " << api->calls().front().function;
            EXPECT_NO_THROW(client->Dispose());
        }
    }
    // Nothing was added behind the guard.
    EXPECT_EQ(server.ldapsearch("ou=never," + server.testsSubtree(), "base", "(objectClass=*)"), "");
}

// ---- the recording LdapApi that these tests rely on ----------------------------------------------------

TEST_F(ClientTest, RecordingApiFailsTheKthCallAndRecordsModifications) {
    SlapdServer& server = SlapdServer::instance();
    const std::string dn = server.uniqueSubtree("recording");
    auto client = TestSupport::newClient(api);
    // The k-th following bind fails without reaching the server; the calls before and after it do reach it.
    api->failCall("ldap_simple_bind_s", 2, LDAP_INVALID_CREDENTIALS);
    client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    EXPECT_EQ(api->pendingFaults(), 1u);
    EXPECT_THROW(client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword()),
                 LdapNetworkLibraryException);
    EXPECT_EQ(api->pendingFaults(), 0u);
    client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    const auto binds = api->callsTo("ldap_simple_bind_s");
    ASSERT_EQ(binds.size(), 3u);
    EXPECT_FALSE(binds[0].injected);
    EXPECT_TRUE(binds[1].injected);
    EXPECT_EQ(binds[1].result, LDAP_INVALID_CREDENTIALS);
    EXPECT_FALSE(binds[2].injected);
    EXPECT_EQ(binds[2].result, LDAP_SUCCESS);

    // Straight through the api on the client's handle: the first change reaches the server, the second
    // server-changing call of any kind is refused before it does.
    LDAP* ld = ClientAccess::connection(*client)->GetLDAP();
    api->clear();
    // The second server-changing call of any function is refused; here the modify passes and the
    // delete is refused.
    api->failServerChange(2, LDAP_UNWILLING_TO_PERFORM);
    char description[] = "description";
    // Nine bytes with a NUL inside, so the recorded value must keep its full length rather than
    // stop at the NUL.
    std::string bytes("two\0bytes", 9);
    berval value{static_cast<ber_len_t>(bytes.size()), bytes.data()};
    berval* values[] = {&value, nullptr};
    LDAPMod mod{};
    // LDAP_MOD_BVALUES tells libldap that mod_bvalues holds berval values, which carry lengths.
    mod.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
    mod.mod_type = description;
    mod.mod_bvalues = values;
    // libldap reads both the values and the mods arrays up to their null pointer.
    LDAPMod* mods[] = {&mod, nullptr};
    EXPECT_EQ(api->ldap_modify_s(ld, dn.c_str(), mods), LDAP_SUCCESS);
    EXPECT_EQ(api->ldap_delete_s(ld, dn.c_str()), LDAP_UNWILLING_TO_PERFORM);

    const auto modify = api->callsTo("ldap_modify_s").at(0);
    EXPECT_EQ(modify.dn, dn);
    ASSERT_EQ(modify.mods.size(), 1u);
    EXPECT_EQ(modify.mods[0].op, LDAP_MOD_ADD | LDAP_MOD_BVALUES);
    EXPECT_EQ(modify.mods[0].type, "description");
    EXPECT_EQ(modify.mods[0].values, std::vector<std::string>{bytes});
    EXPECT_TRUE(api->callsTo("ldap_delete_s").at(0).injected);
    // The server has the change and still has the entry.
    EXPECT_NE(server.ldapsearch(dn, "base", "(objectClass=*)", {"description"}).find("description:: "),
              std::string::npos);
}

}  // namespace
}  // namespace Varnel::Ldap
