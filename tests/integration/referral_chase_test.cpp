// Referral chasing (ConnectionOptions::chaseReferrals) against the real server: a referral in a test subtree
// points back to the same server (at its other listeners, so that libldap opens a connection for it), at the
// members subtree that only a bound client may read. Entries that
// come back through the referral prove the referred connection was bound with the same credentials; over TLS
// it keeps the connection's TLS settings, and it never falls back to clear text.
//
// This binary runs with no LDAPTLS_* variable, so a referred LDAPS connection works only with the CA the
// connection named in code.
#include <gtest/gtest.h>

#include <ldap.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <set>
#include <string>

#include <varnel/ldap.hpp>

#include "client/client_access.hpp"
#include "loopback.hpp"
#include "recording_ldap_api.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::RecordingLdapApi;
using TestSupport::SlapdServer;

const bool kNoTlsEnvironment = SlapdServer::withoutTlsEnvironment();

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::set<std::string> dnsOf(const std::shared_ptr<EntryCollection>& entries) {
    std::set<std::string> dns;
    for (const auto& entry : entries) dns.insert(lower(entry->get_DN()));
    return dns;
}

class ReferralChaseTest : public ::testing::Test {
protected:
    SlapdServer& server = SlapdServer::instance();

    // ou=<label>-<n>,ou=tests holding ou=members-ref, a referral to `url`.
    std::string referralTo(const std::string& label, const std::string& url) {
        const std::string subtree = server.uniqueSubtree(label);
        server.addReferral("ou=members-ref," + subtree, url);
        return subtree;
    }
    std::string membersUrl(const std::string& base) const { return base + "/" + server.membersSubtree(); }

    ConnectionOptions options(const std::string& uri, BindCredentials bind, bool chase = true) const {
        ConnectionOptions o;
        o.servers = {uri};
        o.tls.caFile = server.caCertFile();
        o.bind = std::move(bind);
        o.chaseReferrals = chase;
        o.connectTimeout = std::chrono::seconds(5);
        return o;
    }
    SimpleBind user() const { return SimpleBind{server.userDn(), server.userPassword()}; }
    std::set<std::string> members() const {
        return {lower("cn=Member One," + server.membersSubtree()), lower("cn=Member Two," + server.membersSubtree())};
    }
};

TEST_F(ReferralChaseTest, TheMembersAreForBoundClientsOnly) {
    ASSERT_TRUE(kNoTlsEnvironment);
    Client anonymous;
    anonymous.Connect(options(server.uri(), AnonymousBind{}, false));
    EXPECT_EQ(dnsOf(anonymous.Search(server.suffix(), "(cn=Member*)", Scope::SubTree)), std::set<std::string>{});
    Client bound;
    bound.Connect(options(server.uri(), user(), false));
    EXPECT_EQ(dnsOf(bound.Search(server.suffix(), "(cn=Member*)", Scope::SubTree)), members());
}

TEST_F(ReferralChaseTest, ChasedReferralsAreReadWithTheSameCredentials) {
    const std::string subtree = referralTo("chase", membersUrl(server.otherUri()));
    const std::string referral = "ou=members-ref," + subtree;
    struct Case {
        const char* name;
        BindCredentials bind;
        std::string uri;
    };
    const Case cases[] = {
        {"simple bind", user(), server.uri()},
        {"SASL SCRAM-SHA-256", SaslBind{"SCRAM-SHA-256", server.saslUser(), server.userPassword(), "", ""},
         server.uri()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        client.Connect(options(c.uri, c.bind));
        // A search whose base lies below the referral: the server answers with the referral, libldap follows it.
        EXPECT_EQ(dnsOf(client.Search(referral, "(objectClass=person)", Scope::SubTree)), members());
        // A subtree search that meets the referral as a continuation reference.
        std::set<std::string> expected = members();
        expected.insert(lower(subtree));
        expected.insert(lower(server.membersSubtree()));
        EXPECT_EQ(dnsOf(client.Search(subtree, "(objectClass=*)", Scope::SubTree)), expected);
    }

    // An anonymous client follows the referral too, and the server does not even show it the members
    // subtree there.
    Client anonymous;
    anonymous.Connect(options(server.uri(), AnonymousBind{}));
    try {
        (void)anonymous.Search(referral, "(objectClass=person)", Scope::SubTree);
        ADD_FAILURE() << "the members were shown to an anonymous client";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), LDAP_NO_SUCH_OBJECT) << e.what();
    }

    // Without chasing, the referral is reported as before.
    Client reported;
    reported.Connect(options(server.uri(), user(), false));
    try {
        (void)reported.Search(referral, "(objectClass=person)", Scope::SubTree);
        ADD_FAILURE() << "a referral was followed without chaseReferrals";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), LDAP_REFERRAL);
        ASSERT_FALSE(e.get_Referrals().empty());
        EXPECT_EQ(lower(e.get_Referrals()[0]).rfind(lower(membersUrl(server.otherUri())), 0), 0u)
            << e.get_Referrals()[0];
    }
}

TEST_F(ReferralChaseTest, TheRebindFunctionIsSetOnTheHandleOnlyWhenChasing) {
    for (const bool chase : {true, false}) {
        SCOPED_TRACE(chase);
        auto api = std::make_shared<RecordingLdapApi>();
        auto client = TestSupport::newClient(api);
        client->Connect(options(server.uri(), user(), chase));
        const auto set = api->callsTo("ldap_set_rebind_proc");
        ASSERT_EQ(set.size(), chase ? 1u : 0u);
        const void* handle = ClientAccess::connection(*client)->GetLDAP();
        for (const auto& call : api->callsTo("ldap_set_option")) {
            EXPECT_EQ(call.ld, handle);
            if (call.option == LDAP_OPT_REFERRALS) {
                EXPECT_EQ(call.referralsValue, chase ? 1 : 0);
            }
        }
        if (!chase) continue;
        EXPECT_EQ(set[0].ld, handle);
        EXPECT_TRUE(set[0].procSet);
        EXPECT_NE(set[0].returned, nullptr);

        // The referred connection's bind goes through the same LdapApi, with the same credentials.
        const std::string subtree = referralTo("recorded", membersUrl(server.otherUri()));
        api->clear();
        EXPECT_EQ(dnsOf(client->Search("ou=members-ref," + subtree, "(objectClass=person)", Scope::SubTree)),
                  members());
        const auto binds = api->callsTo("ldap_simple_bind_s");
        ASSERT_EQ(binds.size(), 1u);
        EXPECT_EQ(binds[0].user, server.userDn());
        EXPECT_EQ(binds[0].password, server.userPassword());
    }
}

TEST_F(ReferralChaseTest, TlsConnectionsFollowReferralsOverTlsOnly) {
    const std::string ldapsHost = server.otherLdapsUri();
    // ldaps:// referral from an LDAPS connection: the handle's TLS context (the CA named in code) applies.
    {
        const std::string subtree = referralTo("tls", membersUrl(ldapsHost));
        Client client;
        client.Connect(options(server.ldapsUri(), user()));
        EXPECT_EQ(dnsOf(client.Search("ou=members-ref," + subtree, "(objectClass=person)", Scope::SubTree)), members());
    }
    // ... and its certificate checks: a referral to an address the certificate does not name is not followed.
    {
        const std::string subtree = referralTo("tls-misnamed", membersUrl(server.mismatchedLdapsUri()));
        Client client;
        client.Connect(options(server.ldapsUri(), user()));
        EXPECT_THROW((void)client.Search("ou=members-ref," + subtree, "(objectClass=person)", Scope::SubTree),
                     LdapNetworkLibraryException);
    }
    // ldap:// referral from an LDAPS connection: refused rather than followed in clear text.
    {
        const std::string subtree = referralTo("tls-to-clear", membersUrl(server.otherUri()));
        auto api = std::make_shared<RecordingLdapApi>();
        auto client = TestSupport::newClient(api);
        client->Connect(options(server.ldapsUri(), user()));
        api->clear();
        EXPECT_THROW((void)client->Search("ou=members-ref," + subtree, "(objectClass=person)", Scope::SubTree),
                     LdapNetworkLibraryException);
        EXPECT_EQ(api->count("ldap_simple_bind_s"), 0u) << "credentials were sent in clear text";
    }
    // ldap:// referral from a StartTLS connection: the referred connection is upgraded the same way.
    {
        const std::string subtree = referralTo("starttls", membersUrl(server.otherUri()));
        auto api = std::make_shared<RecordingLdapApi>();
        auto client = TestSupport::newClient(api);
        ConnectionOptions o = options(server.uri(), user());
        o.tls.mode = TlsMode::StartTls;
        client->Connect(o);
        api->clear();
        EXPECT_EQ(dnsOf(client->Search("ou=members-ref," + subtree, "(objectClass=person)", Scope::SubTree)),
                  members());
        EXPECT_EQ(api->count("ldap_start_tls_s"), 1u);
        const auto binds = api->callsTo("ldap_simple_bind_s");
        const auto starts = api->callsTo("ldap_start_tls_s");
        ASSERT_EQ(binds.size(), 1u);
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].result, LDAP_SUCCESS);
        // StartTLS came before the bind.
        const auto& calls = api->calls();
        const auto position = [&](const char* f) {
            return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.function == f; });
        };
        EXPECT_LT(position("ldap_start_tls_s"), position("ldap_simple_bind_s"));
    }
}

TEST_F(ReferralChaseTest, AReferredServerThatNeverAnswersCannotHangTheOperation) {
    // The kernel completes the connection to it; nothing ever answers.
    TestSupport::LoopbackListener silent;
    const std::string subtree = referralTo("silent", membersUrl("ldap://127.0.0.1:" + std::to_string(silent.port())));
    ConnectionOptions o = options(server.uri(), user());
    o.connectTimeout = std::chrono::seconds(1);  // no operation timeout: only the chase's own bound applies
    Client client;
    client.Connect(o);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)client.Search("ou=members-ref," + subtree, "(objectClass=person)", Scope::SubTree),
                 LdapNetworkLibraryException);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_LT(elapsed, std::chrono::seconds(10));
    // The connection itself is unharmed.
    EXPECT_EQ(lower(client.WhoAmI()), "dn:" + lower(server.userDn()));
}

// A continuation reference that cannot be followed (nothing listens at its port, its server's certificate
// names another host, or it would lead a TLS connection into clear text) is not passed over: the search fails
// there with code 10 and the reference's URLs, a stream after the entries it delivered. The entries of a
// reference that was followed arrive as entries, and a stream keeping references lists only the one that was
// not followed. No case may hang: libldap never ends a search one of whose references the rebind refused.
TEST_F(ReferralChaseTest, ContinuationReferencesThatCannotBeFollowedAreReported) {
    struct Case {
        const char* name;
        std::string connectTo;
        std::string followable;
        std::string unfollowable;
    };
    const Case cases[] = {
        {"a closed port", server.uri(), membersUrl(server.otherUri()),
         membersUrl("ldap://127.0.0.1:" + std::to_string(TestSupport::closedPort()))},
        {"a certificate for another host", server.ldapsUri(), membersUrl(server.otherLdapsUri()),
         membersUrl(server.mismatchedLdapsUri())},
        {"clear text from TLS", server.ldapsUri(), membersUrl(server.otherLdapsUri()), membersUrl(server.otherUri())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string subtree = server.uniqueSubtree("unfollowable");
        server.addReferral("ou=members-ref," + subtree, c.followable);
        server.addReferral("ou=lost-ref," + subtree, c.unfollowable);
        const std::vector<std::string> lost{c.unfollowable + "??sub"};
        Client client;
        client.Connect(options(c.connectTo, user()));
        try {
            (void)client.Search(subtree, "(objectClass=*)", Scope::SubTree);
            ADD_FAILURE() << "a search that left a continuation reference unfollowed succeeded";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), LDAP_REFERRAL) << e.what();
            EXPECT_EQ(e.get_Referrals(), lost) << e.what();
        }
        std::set<std::string> expected = members();
        expected.insert(lower(subtree));
        expected.insert(lower(server.membersSubtree()));
        for (const bool keep : {false, true}) {
            SCOPED_TRACE(keep ? "stream keeping references" : "stream");
            SearchOptions options;
            options.keepReferences = keep;
            EntryStream stream = client.SearchStream(subtree, "(objectClass=*)", options);
            std::set<std::string> streamed;
            try {
                for (const auto& entry : stream) streamed.insert(lower(entry->get_DN()));
                ADD_FAILURE() << "a stream that left a continuation reference unfollowed ended without error";
            } catch (const LdapNetworkLibraryException& e) {
                EXPECT_EQ(e.get_ResultCode(), LDAP_REFERRAL) << e.what();
                EXPECT_EQ(e.get_Referrals(), lost) << e.what();
            }
            EXPECT_EQ(streamed.count(lower(subtree)), 1u);
            for (const auto& dn : streamed) EXPECT_EQ(expected.count(dn), 1u) << dn;
            EXPECT_EQ(stream.get_References(),
                      keep ? std::vector<std::vector<std::string>>{lost} : std::vector<std::vector<std::string>>{});
        }
        // The reference that can be followed alone: every entry, and nothing listed.
        const std::string followed = server.uniqueSubtree("followable");
        server.addReferral("ou=members-ref," + followed, c.followable);
        EXPECT_EQ(dnsOf(client.Search(followed, "(objectClass=*)", Scope::SubTree)).size(), 4u);
        SearchOptions keep;
        keep.keepReferences = true;
        EntryStream stream = client.SearchStream(followed, "(objectClass=*)", keep);
        std::size_t entries = 0;
        for (const auto& entry : stream) entries += entry ? 1U : 0U;
        EXPECT_EQ(entries, 4u);
        EXPECT_TRUE(stream.get_References().empty());
        // The connection is unharmed.
        EXPECT_EQ(lower(client.WhoAmI()), "dn:" + lower(server.userDn()));
    }
}

// The bind on a connection opened to follow a referral is reported to the observer with the server referred to,
// also when the observer was set after Connect.
TEST_F(ReferralChaseTest, TheObserverSeesTheReferredBindWithItsServer) {
    const std::string subtree = referralTo("observed", membersUrl(server.otherUri()));
    Client client;
    client.Connect(options(server.uri(), user()));
    std::vector<RequestRecord> records;
    client.set_RequestObserver([&](const RequestRecord& r) { records.push_back(r); });
    EXPECT_EQ(dnsOf(client.Search("ou=members-ref," + subtree, "(objectClass=person)", Scope::SubTree)), members());
    std::vector<RequestRecord> binds;
    for (const auto& r : records) {
        if (r.operation == "bind") binds.push_back(r);
    }
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].server, server.otherUri());
    EXPECT_EQ(lower(binds[0].dn), lower(server.userDn()));
    EXPECT_EQ(binds[0].resultCode, LDAP_SUCCESS);
}

}  // namespace
}  // namespace Varnel::Ldap
