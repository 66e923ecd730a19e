// Timeouts against a server that stops answering: slapd frozen with SIGSTOP (the kernel still accepts
// connections and takes requests, nobody answers), a socket that listens and never accepts (a dead host),
// and a closed port. Every request returns within its timeout with LdapTimeoutException, the request is
// abandoned and the client goes on once the server answers again. A change that timed out may have been
// applied: the exception says so, and the value it was made on settles it with its next change.
// Long because each way a server can stop answering needs its own scaffolding; they share one server.
#include <gtest/gtest.h>

#include <ldap.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>

#include "client/client_access.hpp"
#include "directory_test.hpp"
#include "frozen_server.hpp"
#include "loopback.hpp"
#include "model/value_impl.hpp"
#include "recording_ldap_api.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::Frozen;

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::bytesOf;
using TestSupport::expectDeleted;
using TestSupport::expectNotConnected;
using TestSupport::LdapCall;
using TestSupport::lowerAscii;
using TestSupport::RecordingLdapApi;
using TestSupport::SlapdServer;
using TestSupport::sorted;

constexpr auto kOperationTimeout = 1000ms;
constexpr auto kConnectTimeout = 1000ms;
// What a timed-out call may take beyond its timeout (abandoning, building the exception, a loaded machine).
constexpr auto kMargin = 1500ms;

/// A loopback socket that listens and never accepts: the kernel completes the TCP handshake (the backlog has
/// room) and takes what is sent, as a host whose server hangs would. A client that waited for it without
/// limit would hang the test: after 20 s it stops listening, which resets the connections waiting on it, so
/// such a fault fails the test instead.
class HungServer {
public:
    HungServer() {
        m_guard = std::thread([this, done = m_done.get_future()] {
            if (done.wait_for(20s) == std::future_status::timeout) ::shutdown(m_listener.fd(), SHUT_RDWR);
        });
    }
    HungServer(const HungServer&) = delete;
    HungServer& operator=(const HungServer&) = delete;
    ~HungServer() {
        m_done.set_value();
        m_guard.join();
    }
    std::string uri(const std::string& scheme = "ldap") const { return m_listener.uri(scheme); }
    /// Takes one connection from the backlog, waiting at most `wait`; -1 when none came.
    int acceptOne(std::chrono::seconds wait) const {
        pollfd ready{m_listener.fd(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::chrono::milliseconds(wait).count())) != 1) return -1;
        return ::accept4(m_listener.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    }

private:
    TestSupport::LoopbackListener m_listener;
    std::promise<void> m_done;
    std::thread m_guard;
};

/// A server that says yes to StartTLS and then never answers the TLS handshake: it accepts one connection,
/// answers its first request (message 1) with a successful extended response, and stays silent.
class SilentAfterStartTls {
public:
    SilentAfterStartTls()
        : m_listener(), m_thread([this, done = m_done.get_future()]() mutable { serve(std::move(done)); }) {}
    SilentAfterStartTls(const SilentAfterStartTls&) = delete;
    SilentAfterStartTls& operator=(const SilentAfterStartTls&) = delete;
    ~SilentAfterStartTls() {
        m_done.set_value();
        m_thread.join();
    }
    std::string uri() const { return m_listener.uri(); }

private:
    void serve(std::future<void> done) {
        const int connection = m_listener.acceptOne(20s);
        if (connection < 0) return;
        unsigned char request[512];
        if (::recv(connection, request, sizeof request, 0) > 0) {
            // LDAPMessage { messageID 1, extendedResp { success, "", "" } }
            const unsigned char response[] = {0x30, 0x0c, 0x02, 0x01, 0x01, 0x78, 0x07,
                                              0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00};
            (void)::send(connection, response, sizeof response, MSG_NOSIGNAL);
        }
        done.wait_for(20s);
        ::close(connection);
    }

    HungServer m_listener;
    std::promise<void> m_done;
    std::thread m_thread;
};

std::chrono::milliseconds since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

/// Runs `call`, which must time out: LdapTimeoutException with result code -5, thrown no earlier than
/// `timeout` allows and no later than `timeout` plus the margin.
std::optional<LdapTimeoutException> expectTimeout(const std::function<void()>& call, std::chrono::milliseconds timeout,
                                                  const std::string& what) {
    const auto start = Clock::now();
    std::optional<LdapTimeoutException> caught;
    try {
        call();
        ADD_FAILURE() << what << ": no timeout";
    } catch (const LdapTimeoutException& e) {
        caught = e;
        EXPECT_EQ(e.get_ResultCode(), std::optional<std::int32_t>(LDAP_TIMEOUT)) << what;
        EXPECT_EQ(e.get_ResultCode(), std::optional<std::int32_t>(-5)) << what;
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << typeid(e).name() << ": " << e.what();
    }
    const auto took = since(start);
    EXPECT_GE(took, timeout - 100ms) << what << ": gave up before its timeout";
    EXPECT_LE(took, timeout + kMargin) << what << ": took " << took.count() << " ms";
    return caught;
}

/// No libldap option may be set on a null handle: that would change libldap's defaults for the whole process.
void expectNoProcessWideOption(const RecordingLdapApi& api) {
    for (const LdapCall& call : api.callsTo("ldap_set_option")) {
        EXPECT_NE(call.ld, nullptr) << "option " << call.option << " set process-wide";
    }
}

ValueImpl& impl(const std::shared_ptr<Value>& value) { return dynamic_cast<ValueImpl&>(*value); }

class TimeoutTest : public TestSupport::DirectoryTest {
protected:
    ConnectionOptions options(BindCredentials bind) const {
        ConnectionOptions o;
        o.servers = {server.uri()};
        o.bind = std::move(bind);
        o.connectTimeout = kConnectTimeout;
        o.operationTimeout = kOperationTimeout;
        return o;
    }
    SimpleBind root() const { return SimpleBind{server.rootDn(), server.rootPassword()}; }

    /// A root client on the recording api, connected with the test's timeouts.
    std::unique_ptr<Client> timedClient() {
        auto c = TestSupport::newClient(api);
        c->Connect(options(root()));
        return c;
    }

    /// After the server resumes, it reads what waited for it: the abandoned request and its abandonment. A
    /// search on the same connection returns once the server has read past them; the short wait lets a change
    /// it did not abandon reach the database, so that the test's next change cannot overtake it.
    void letTheServerCatchUp(Client& c) {
        (void)c.Search(base, "(objectClass=*)", Scope::Base);
        std::this_thread::sleep_for(200ms);
    }

    /// Nothing waits on the client's connection: the request that timed out was abandoned, so libldap drops
    /// whatever the server still sent for it. A request left outstanding would have its late response
    /// queued on the handle, for any later ldap_result to find.
    static void expectNoLateResponse(const Client& c) {
        LDAP* ld = ClientAccess::connection(c)->GetLDAP();
        ASSERT_NE(ld, nullptr);
        LDAPMessage* late = nullptr;
        timeval wait{0, 300000};
        const int type = ::ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, &wait, &late);
        if (late != nullptr) ::ldap_msgfree(late);
        EXPECT_EQ(type, 0) << "a response of type " << type << " came for a request that was not abandoned";
    }
};

// Each kind of request on a frozen server: it returns within the operation timeout with LdapTimeoutException,
// a change says its outcome is unknown and a read does not, and the same client works once the server
// answers again.
TEST_F(TimeoutTest, EveryRequestToAFrozenServerTimesOutAndTheClientGoesOn) {
    const std::string person = addPerson("Frozen", base, "description: before\n");
    // The changes freeze the server themselves, once their objects are read; the test freezes it for the
    // others.
    struct Case {
        std::string name;
        bool change;
        bool freezesItself;
        std::function<void(Client&)> call;
    };
    const std::vector<Case> cases = {
        {"search", false, false, [&](Client& c) { (void)c.Search(base, "(objectClass=*)", Scope::SubTree); }},
        {"search with a longer time limit", false, false,
         [&](Client& c) { (void)c.Search(base, "(objectClass=*)", Scope::SubTree, {}, 30); }},
        {"who am I", false, false, [&](Client& c) { (void)c.WhoAmI(); }},
        {"modify (set_StringValue)", true, true,
         [&](Client& c) {
             auto entry = c.Search(person, "(objectClass=*)", Scope::Base)->get_Item(0);
             auto value = entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
             Frozen frozen(server);
             value->set_StringValue("changed while frozen");
         }},
        {"AddNewEntry", true, false,
         [&](Client& c) {
             c.AddNewEntry("cn=Added," + base, {{"objectClass", "person"}, {"cn", "Added"}, {"sn", "Added"}});
         }},
        {"entry Delete", true, true,
         [&](Client& c) {
             const std::string doomed = addPerson("Doomed", base);
             auto entry = c.Search(doomed, "(objectClass=*)", Scope::Base)->get_Item(0);
             Frozen frozen(server);
             entry->Delete();
         }},
        {"entry Rename", true, true,
         [&](Client& c) {
             const std::string renamed = addPerson("Renamed", base);
             auto entry = c.Search(renamed, "(objectClass=*)", Scope::Base)->get_Item(0);
             Frozen frozen(server);
             entry->Rename("cn=Renamed Again");
         }},
        {"entry Modify", true, true,
         [&](Client& c) {
             auto entry = c.Search(person, "(objectClass=*)", Scope::Base)->get_Item(0);
             Frozen frozen(server);
             entry->Modify({Modification::Add("title", {"frozen"}), Modification::Delete("title")});
         }},
        {"compare", false, false, [&](Client& c) { (void)c.Compare(person, "cn", std::string("Frozen")); }},
        {"password modify", true, false,
         [&](Client& c) { (void)c.ModifyPassword(person, std::nullopt, std::string("frozen-secret")); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto timed = timedClient();
        std::optional<LdapTimeoutException> e;
        {
            std::optional<Frozen> frozen;
            if (!c.freezesItself) frozen.emplace(server);
            e = expectTimeout([&] { c.call(*timed); }, kOperationTimeout, c.name);
        }
        if (e) {
            EXPECT_EQ(e->get_OutcomeUnknown(), c.change);
            const std::string message = e->what();
            EXPECT_EQ(message.rfind(::ldap_err2string(LDAP_TIMEOUT), 0), 0u) << message;
            EXPECT_EQ(message.find("may or may not have applied") != std::string::npos, c.change) << message;
        }
        // The server answers again: the same client goes on.
        letTheServerCatchUp(*timed);
        expectNoLateResponse(*timed);
        EXPECT_EQ(timed->Search(person, "(objectClass=*)", Scope::Base)->get_Item(0)->get_DN(), person);
        EXPECT_EQ(lowerAscii(timed->WhoAmI()), "dn:" + lowerAscii(server.rootDn()));
    }
    expectNoProcessWideOption(*api);
}

// Connect to a server that takes the connection and never answers the bind: bounded by the connect timeout.
TEST_F(TimeoutTest, ConnectToAFrozenServerTimesOutWithinTheConnectTimeout) {
    const std::vector<std::pair<std::string, BindCredentials>> binds = {
        {"anonymous", AnonymousBind{}},
        {"simple", root()},
    };
    for (const auto& [name, bind] : binds) {
        SCOPED_TRACE(name);
        auto c = TestSupport::newClient(api);
        auto o = options(bind);
        o.operationTimeout = 30s;  // only the connect timeout may bound the bind
        {
            Frozen frozen(server);
            expectTimeout([&] { c->Connect(o); }, kConnectTimeout, "Connect");
        }
        expectNotConnected([&] { (void)c->Search(base, "(objectClass=*)"); });
        c->Connect(o);
        EXPECT_EQ(c->Search(base, "(objectClass=*)", Scope::Base)->get_Count(), 1);
    }
    expectNoProcessWideOption(*api);
}

// A host that takes the connection and never answers stands for a dead one (over LDAPS it never answers the
// TLS handshake); a closed port refuses at once. Connect gives up on each within the connect timeout and goes
// on to the next server.
// libldap reads the TLS handshake that follows a successful StartTLS without limit, as it does for ldaps://.
TEST_F(TimeoutTest, AStartTlsHandshakeThatNeverEndsTimesOutWithinTheConnectTimeout) {
    SilentAfterStartTls silent;
    auto own = TestSupport::newClient(api);
    auto o = options(root());
    o.servers = {silent.uri()};
    o.tls.mode = TlsMode::StartTls;
    o.tls.caFile = server.caCertFile();
    api->clear();
    expectTimeout([&] { own->Connect(o); }, kConnectTimeout, "StartTLS to a server silent after its yes");
    ASSERT_EQ(api->count("ldap_start_tls_s"), 1u);
    EXPECT_EQ(api->callsTo("ldap_start_tls_s").at(0).result, LDAP_TIMEOUT);
    expectNotConnected([&] { (void)own->WhoAmI(); });
}

TEST_F(TimeoutTest, DeadAndHungServersAreSkippedWithinTheConnectTimeout) {
    HungServer hung;
    // Over ldaps:// the TLS handshake is what never ends; libldap itself would wait for it without limit.
    for (const std::string scheme : {"ldap", "ldaps"}) {
        SCOPED_TRACE("hung server alone, " + scheme);
        auto c = TestSupport::newClient(api);
        auto o = options(root());
        o.servers = {hung.uri(scheme)};
        const auto e = expectTimeout([&] { c->Connect(o); }, kConnectTimeout, "Connect to the hung server");
        // Nothing came from the server: whatever libldap's TLS layer says is in the message, not passed off as
        // the server's diagnostic.
        if (e) {
            EXPECT_FALSE(e->get_DiagnosticMessage()) << *e->get_DiagnosticMessage();
        }
        expectNotConnected([&] { (void)c->WhoAmI(); });
    }
    struct Case {
        std::string name;
        std::string first;
        std::chrono::milliseconds atLeast;
    };
    const Case cases[] = {
        {"refused, then the server", TestSupport::closedPortUri(), 0ms},
        {"hung, then the server", hung.uri(), kConnectTimeout - 100ms},
        {"hung over LDAPS, then the server", hung.uri("ldaps"), kConnectTimeout - 100ms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->clear();
        auto own = TestSupport::newClient(api);
        auto o = options(root());
        o.servers = {c.first, server.uri()};
        const auto start = Clock::now();
        own->Connect(o);
        const auto took = since(start);
        EXPECT_GE(took, c.atLeast);
        EXPECT_LE(took, kConnectTimeout + kMargin) << took.count() << " ms";
        // Both servers were tried, in order, and the client is bound on the second.
        std::vector<std::string> tried;
        for (const auto& call : api->callsTo("ldap_initialize")) tried.push_back(call.dn.value_or(""));
        EXPECT_EQ(tried, (std::vector<std::string>{c.first, server.uri()}));
        EXPECT_EQ(lowerAscii(own->WhoAmI()), "dn:" + lowerAscii(server.rootDn()));
        expectNoProcessWideOption(*api);
    }
}

// The brief outage of a change: set_StringValue times out on a frozen server, which may apply it when it
// resumes. The value keeps the text it knew and must not claim either outcome: the caller setting that text
// again is sent (not skipped as "unchanged"), and the server ends with what the caller set last. Both change
// forms: a replace (the attribute's only value) and removing one value and adding another (several values).
TEST_F(TimeoutTest, AChangeThatTimedOutIsSentAgainEvenWithTheTextTheValueHolds) {
    struct Case {
        std::string name;
        std::string attributeLines;
        std::string function;
    };
    const Case cases[] = {
        {"only value (replace)", "description: old\n", "ldap_modify_ext_s"},
        {"one of two values (remove and add)", "description: old\ndescription: other\n", "ldap_modify_s"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dn = addPerson("Outage" + std::to_string(++n), base, c.attributeLines);
        auto timed = timedClient();
        auto values = timed->Search(dn, "(objectClass=*)", Scope::Base)
                          ->get_Item(0)
                          ->get_Attributes()
                          ->get_Item("description")
                          ->get_Values();
        auto value = values->get_Item(0);
        ASSERT_EQ(value->get_StringValue(), "old");
        {
            Frozen frozen(server);
            const auto e = expectTimeout([&] { value->set_StringValue("new"); }, kOperationTimeout, "set");
            if (e) {
                EXPECT_TRUE(e->get_OutcomeUnknown());
            }
        }
        EXPECT_EQ(value->get_StringValue(), "old");  // what it knew: nothing was confirmed
        EXPECT_TRUE(impl(value).uncertain());
        letTheServerCatchUp(*timed);

        api->clear();
        value->set_StringValue("old");
        const auto sent = api->callsTo(c.function);
        ASSERT_FALSE(sent.empty()) << "the change was skipped as unchanged";
        EXPECT_EQ(sent.front().dn, dn);
        EXPECT_FALSE(impl(value).uncertain());
        EXPECT_EQ(value->get_StringValue(), "old");
        auto expected = std::vector<ByteArray>{bytesOf("old")};
        if (c.name.find("two") != std::string::npos) expected.push_back(bytesOf("other"));
        EXPECT_EQ(sorted(serverValues(dn, "description")), sorted(expected));

        // Certain again: the unchanged text sends nothing, as before.
        api->clear();
        value->set_StringValue("old");
        EXPECT_EQ(api->count(c.function), 0u);
    }
}

// Which way the unknown outcome went decides what the next change must send; the recording api takes the
// server out of the timing: the change is refused before the server sees it (not applied), or reaches the
// server and its answer is lost (applied). Every case ends with the server holding what the caller set
// last, and the value certain.
TEST_F(TimeoutTest, AValueSettlesWhicheverWayTheUnknownOutcomeWent) {
    struct Case {
        std::string name;
        std::string attributeLines;
        bool applied;
        int rc;
    };
    const Case cases[] = {
        {"replace, not applied", "description: old\n", false, LDAP_TIMEOUT},
        {"replace, applied", "description: old\n", true, LDAP_TIMEOUT},
        {"remove and add, not applied", "description: old\ndescription: other\n", false, LDAP_TIMEOUT},
        {"remove and add, applied", "description: old\ndescription: other\n", true, LDAP_TIMEOUT},
        {"remove and add, applied, connection lost", "description: old\ndescription: other\n", true, LDAP_SERVER_DOWN},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dn = addPerson("Settle" + std::to_string(++n), base, c.attributeLines);
        const bool several = c.attributeLines.find("other") != std::string::npos;
        auto value = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
        ASSERT_EQ(value->get_StringValue(), "old");

        if (c.applied) {
            api->loseAnswer(1, c.rc);
        } else {
            api->failServerChange(1, c.rc);
        }
        try {
            value->set_StringValue("new");
            ADD_FAILURE() << "the change succeeded";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), std::optional<std::int32_t>(c.rc));
            EXPECT_TRUE(e.get_OutcomeUnknown());
            EXPECT_EQ(std::string(e.what()),
                      std::string(::ldap_err2string(c.rc)) + ". The server may or may not have applied the change.");
        }
        EXPECT_EQ(api->pendingFaults(), 0u);
        EXPECT_EQ(value->get_StringValue(), "old");
        EXPECT_TRUE(impl(value).uncertain());
        std::vector<ByteArray> expected{bytesOf(c.applied ? "new" : "old")};
        if (several) expected.push_back(bytesOf("other"));
        EXPECT_EQ(sorted(serverValues(dn, "description")), sorted(expected));

        // The caller restores the text it knew: sent, and the server holds it, whichever way it went.
        value->set_StringValue("old");
        EXPECT_FALSE(impl(value).uncertain());
        expected.front() = bytesOf("old");
        EXPECT_EQ(sorted(serverValues(dn, "description")), sorted(expected));
        // And goes on changing it as usual.
        value->set_StringValue("later");
        expected.front() = bytesOf("later");
        EXPECT_EQ(sorted(serverValues(dn, "description")), sorted(expected));
        EXPECT_EQ(value->get_StringValue(), "later");
    }
}

// A deletion whose outcome is unknown: the value stays listed and uncertain; deleting it again succeeds
// whichever way it went (the server had removed it already, or removes it now).
TEST_F(TimeoutTest, ADeletionThatTimedOutCanBeRepeated) {
    for (const bool applied : {false, true}) {
        SCOPED_TRACE(applied ? "applied" : "not applied");
        const std::string dn =
            addPerson(applied ? "DeletedOnce" : "KeptOnce", base, "description: doomed\ndescription: kept\n");
        auto values = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values();
        auto value = values->get_Item(0);
        ASSERT_EQ(value->get_StringValue(), "doomed");
        if (applied) {
            api->loseAnswer(1, LDAP_TIMEOUT);
        } else {
            api->failServerChange(1, LDAP_TIMEOUT);
        }
        try {
            value->Delete();
            ADD_FAILURE() << "the deletion succeeded";
        } catch (const LdapTimeoutException& e) {
            EXPECT_TRUE(e.get_OutcomeUnknown());
        }
        EXPECT_EQ(values->get_Count(), 2);
        EXPECT_TRUE(impl(value).uncertain());

        value->Delete();
        EXPECT_EQ(values->get_Count(), 1);
        EXPECT_EQ(serverValues(dn, "description"), std::vector<ByteArray>{bytesOf("kept")});
        expectDeleted([&] { (void)value->get_StringValue(); });
    }
}

// Only a change that was sent and not answered has an unknown outcome: a server's refusal, and every failure
// of a read, do not.
TEST_F(TimeoutTest, OnlyUnansweredChangesHaveAnUnknownOutcome) {
    const std::string dn = addPerson("Refused", base, "description: kept\n");
    auto entry = entryAt(dn);
    auto value = entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
    struct Case {
        std::string name;
        int rc;
        bool unknown;
        std::function<void()> call;
    };
    const Case cases[] = {
        {"change refused by the server", LDAP_INSUFFICIENT_ACCESS, false, [&] { value->set_StringValue("x"); }},
        {"value Delete refused by the server", LDAP_UNWILLING_TO_PERFORM, false, [&] { value->Delete(); }},
        {"change, connect error", LDAP_CONNECT_ERROR, true, [&] { entry->Rename("cn=Elsewhere"); }},
        {"attribute Delete timed out", LDAP_TIMEOUT, true,
         [&] { entry->get_Attributes()->get_Item("description")->Delete(); }},
        {"entry Move timed out", LDAP_TIMEOUT, true, [&] { entry->Move(base); }},
        {"search timed out", LDAP_TIMEOUT, false, [&] { (void)client->Search(dn, "(objectClass=*)"); }},
        {"search, connection lost", LDAP_SERVER_DOWN, false, [&] { (void)client->Search(dn, "(objectClass=*)"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool search = c.name.rfind("search", 0) == 0;
        if (search) {
            api->failCall("ldap_search_ext_s", 1, c.rc);
        } else {
            api->failServerChange(1, c.rc);
        }
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), std::optional<std::int32_t>(c.rc));
            EXPECT_EQ(e.get_OutcomeUnknown(), c.unknown);
            EXPECT_EQ(c.rc == LDAP_TIMEOUT, dynamic_cast<const LdapTimeoutException*>(&e) != nullptr);
            EXPECT_EQ(std::string(e.what()) == ::ldap_err2string(c.rc), !c.unknown) << e.what();
        }
        EXPECT_EQ(api->pendingFaults(), 0u);
        // A refusal leaves the value as certain as it was.
        EXPECT_FALSE(impl(value).uncertain());
    }
    // Nothing reached the server; every object is as it was.
    EXPECT_EQ(serverValues(dn, "description"), std::vector<ByteArray>{bytesOf("kept")});
    EXPECT_EQ(entry->get_DN(), dn);
    EXPECT_EQ(value->get_StringValue(), "kept");
    EXPECT_FALSE(entry->get_Attributes()->get_Item("description")->get_IsDeleted());
    // The one kind of failure that marks a value.
    api->failServerChange(1, LDAP_SERVER_DOWN);
    EXPECT_THROW(value->set_StringValue("x"), LdapNetworkLibraryException);
    EXPECT_TRUE(impl(value).uncertain());
}

// Without an operation timeout, a search with a time limit waits as long as that limit, as libldap's own
// synchronous search does, and is abandoned after it.
TEST_F(TimeoutTest, WithoutAnOperationTimeoutASearchWaitsForItsTimeLimit) {
    ASSERT_NO_THROW((void)client->Search(base, "(objectClass=*)", Scope::Base));
    {
        Frozen frozen(server);
        expectTimeout([&] { (void)client->Search(base, "(objectClass=*)", Scope::SubTree, {}, 1); }, 1000ms,
                      "search with a time limit of 1 s");
    }
    letTheServerCatchUp(*client);
    expectNoLateResponse(*client);
    EXPECT_EQ(client->Search(base, "(objectClass=*)", Scope::Base)->get_Count(), 1);
}

}  // namespace
}  // namespace Varnel::Ldap
