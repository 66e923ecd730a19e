// Requests that must not crash or mislead the caller, against the test server: a write the server cuts off
// (SIGPIPE), and referrals, which the library reports instead of following.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>

#include "directory_test.hpp"
#include "loopback.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::dnsOf;
using TestSupport::expectRefused;
using TestSupport::expectThrowsExactly;

using Strings = std::vector<std::string>;

// ---- a request the server closes the connection on --------------------------------------------------------

sigset_t sigpipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// What the process and this thread hold for SIGPIPE: the disposition, and whether it is blocked or pending.
struct SigpipeState {
    void (*handler)(int) = nullptr;
    bool blocked = false;
    bool pending = false;

    static SigpipeState now() {
        SigpipeState s;
        struct sigaction action {};
        sigaction(SIGPIPE, nullptr, &action);
        s.handler = action.sa_handler;
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        s.blocked = sigismember(&mask, SIGPIPE) == 1;
        sigset_t pending;
        sigpending(&pending);
        s.pending = sigismember(&pending, SIGPIPE) == 1;
        return s;
    }
};

class OversizedRequestTest : public TestSupport::DirectoryTest {
protected:
    /// Far more than the server reads: it closes the connection after the first MiB, while libldap still has
    /// several MiB to write.
    ByteArray oversized() const { return ByteArray(server.requestSizeLimit() * 8, 'x'); }

    struct Case {
        const char* name;
        std::function<void(Client&, const std::string& dn)> write;
    };
    std::vector<Case> cases() const {
        return {
            {"Value::set_BinaryValue (modify, replace form)",
             [this](Client& c, const std::string& dn) {
                 c.Search(dn, "(objectClass=*)", Scope::Base)
                     ->get_Item(0)
                     ->get_Attributes()
                     ->get_Item("description")
                     ->get_Values()
                     ->get_Item(0)
                     ->set_BinaryValue(oversized());
             }},
            {"ValueCollection::Add (modify)",
             [this](Client& c, const std::string& dn) {
                 c.Search(dn, "(objectClass=*)", Scope::Base)
                     ->get_Item(0)
                     ->get_Attributes()
                     ->get_Item("description")
                     ->get_Values()
                     ->Add(oversized());
             }},
            {"AddNewEntry (add)",
             [this](Client& c, const std::string& dn) {
                 const ByteArray big = oversized();
                 c.AddNewEntry("cn=Huge," + dn, {{"objectClass", "inetOrgPerson"},
                                                 {"cn", "Huge"},
                                                 {"sn", "Huge"},
                                                 {"description", std::string(big.begin(), big.end())}});
             }},
        };
    }
};

// slapd closes the connection on a request larger than it reads while libldap is still writing it; the
// kernel then raises SIGPIPE in the writing thread, whose default action would end the process. The write
// fails with an exception instead, the object keeps its bytes, the server holds what it held, and the
// process's SIGPIPE disposition, this thread's mask and its pending signals are as they were.
TEST_F(OversizedRequestTest, AWriteTheServerCutsOffThrowsAndChangesNothing) {
    int person = 0;
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const auto dn = addPerson("P" + std::to_string(++person), base, "description: old\n");
        auto other = TestSupport::rootClient();
        auto value = other->Search(dn, "(objectClass=*)", Scope::Base)
                         ->get_Item(0)
                         ->get_Attributes()
                         ->get_Item("description")
                         ->get_Values()
                         ->get_Item(0);
        const auto before = SigpipeState::now();
        ASSERT_EQ(before.handler, SIG_DFL);
        ASSERT_FALSE(before.blocked);
        ASSERT_FALSE(before.pending);

        auto writer = TestSupport::rootClient();
        expectThrowsExactly<LdapNetworkLibraryException>([&] { c.write(*writer, dn); });

        const auto after = SigpipeState::now();
        EXPECT_EQ(after.handler, SIG_DFL);
        EXPECT_FALSE(after.blocked);
        EXPECT_FALSE(after.pending);
        EXPECT_EQ(value->get_BinaryValue(), bytesOf("old"));
        EXPECT_EQ(serverValues(dn, "description"), std::vector<ByteArray>{bytesOf("old")});
        EXPECT_EQ(server.ldapsearch(base, "sub", "(cn=Huge)"), "");
        // The connection the server closed is still released without a signal.
        EXPECT_NO_THROW(writer->Dispose());
        EXPECT_FALSE(SigpipeState::now().pending);
    }
}

// A caller that blocks SIGPIPE itself keeps its mask, and the cut-off write raises no SIGPIPE at all: the
// library's connections write without signals, so nothing is left pending for the caller either.
TEST_F(OversizedRequestTest, ACallerThatBlocksSigpipeKeepsItsMaskAndGetsNoSignal) {
    const auto dn = addPerson("Blocked", base, "description: old\n");
    const sigset_t pipe = sigpipeSet();
    sigset_t previous;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, &previous), 0);
    {
        auto writer = TestSupport::rootClient();
        expectThrowsExactly<LdapNetworkLibraryException>([&] { cases().at(0).write(*writer, dn); });
        const auto after = SigpipeState::now();
        EXPECT_TRUE(after.blocked);
        EXPECT_FALSE(after.pending);
    }
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_EQ(serverValues(dn, "description"), std::vector<ByteArray>{bytesOf("old")});
}

// ---- referrals ----------------------------------------------------------------------------------------

// A loopback TCP socket that listens and never accepts: the server a referral names. The kernel completes a
// client's connection without accept, so any connection made to it waits in its queue, where poll sees it.
class Listener {
public:
    std::string url(const std::string& dn) const { return m_socket.uri() + "/" + dn; }
    /// Whether a connection waits to be accepted, waiting up to `ms` for one.
    bool connectionPending(int ms) const {
        pollfd p{m_socket.fd(), POLLIN, 0};
        return ::poll(&p, 1, ms) > 0;
    }
    /// Connects to it as any client would; the connection stays pending.
    void connectOnce() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(m_socket.port()));
        const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        m_clients.push_back(fd);
        if (!ok) throw std::system_error(errno, std::generic_category(), "connect to the listener");
    }
    /// Ends listening without accepting: connections waiting on it are reset.
    void stopListening() { ::shutdown(m_socket.fd(), SHUT_RDWR); }
    void closeClients() {
        for (const int fd : m_clients) ::close(fd);
        m_clients.clear();
    }

private:
    TestSupport::LoopbackListener m_socket;
    std::vector<int> m_clients;
};

/// The DNs ldapsearch prints, in its order (it prints a search reference as a comment, not an entry).
Strings ldifDns(const std::string& ldif) {
    Strings out;
    std::istringstream in(ldif);
    for (std::string line; std::getline(in, line);)
        if (line.rfind("dn: ", 0) == 0) out.push_back(line.substr(4));
    return out;
}

class ReferralTest : public TestSupport::DirectoryTest {
protected:
    void SetUp() override {
        DirectoryTest::SetUp();
        ann = addPerson("Ann", base);
        unit = addUnit("Unit", base);
        cid = addPerson("Cid", unit);
        elsewhere = "ou=Elsewhere," + base;
        server.addReferral(elsewhere, listener.url(elsewhere));
        // A library that followed the referral would wait for the listener's answer without a time limit
        // (libldap's chase does): if the test is not done in time, the listener stops listening, which resets
        // the connections waiting on it, so that such a fault fails the test instead of hanging it.
        watchdog = std::thread([this, done = finished.get_future()] {
            if (done.wait_for(std::chrono::seconds(30)) == std::future_status::ready) return;
            connectedBeforeTimeout = listener.connectionPending(0);
            timedOut = true;
            listener.stopListening();
        });
    }
    void TearDown() override {
        finished.set_value();
        if (watchdog.joinable()) watchdog.join();
        EXPECT_FALSE(timedOut) << "the test waited for the listener"
                               << (connectedBeforeTimeout ? ", which had a connection waiting" : "");
        listener.closeClients();
    }

    Listener listener;
    std::promise<void> finished;
    std::thread watchdog;
    std::atomic<bool> timedOut{false};
    std::atomic<bool> connectedBeforeTimeout{false};
    std::string ann, unit, cid, elsewhere;
};

/// Whether there are referral URLs and each is `url` (the listener's server and a DN), to which the server
/// may append scope and filter parts.
::testing::AssertionResult namesTheListener(const Strings& referrals, const std::string& url) {
    if (referrals.empty()) return ::testing::AssertionFailure() << "no referral URL";
    for (const auto& r : referrals) {
        if (r.rfind(url, 0) != 0 || (r.size() > url.size() && r[url.size()] != '?')) {
            return ::testing::AssertionFailure() << r << " does not name " << url;
        }
    }
    return ::testing::AssertionSuccess();
}

// A referral below the test's subtree points at a loopback port where nothing answers. libldap by default
// would follow it, anonymously and in clear text, with the filter or the new entry: the library reports it
// instead, with result code 10 and the URLs, and never connects there.
TEST_F(ReferralTest, AReferralIsReportedWithItsUrlsAndNeverFollowed) {
    // Searches whose base lies at or under the referral.
    struct Case {
        std::string base;
        Scope scope;
    };
    const Case cases[] = {
        {elsewhere, Scope::Base},
        {elsewhere, Scope::SubTree},
        {"cn=Deep," + elsewhere, Scope::OneLevel},
        {"cn=Deeper,cn=Deep," + elsewhere, Scope::SubTree},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " scope " + std::to_string(static_cast<int>(c.scope)));
        api->clear();
        const auto e = expectRefused([&] { (void)client->Search(c.base, "(objectClass=*)", c.scope); }, LDAP_REFERRAL);
        if (e) {
            EXPECT_TRUE(namesTheListener(e->get_Referrals(), listener.url(c.base)));
        }
        // The URLs were read from the handle once and released.
        EXPECT_EQ(api->count("ldap_memvfree"), 1u);
    }

    // A subtree search over the referral's parent: the referral is a continuation reference, not an entry;
    // exactly the real entries, each once, as ldapsearch lists them.
    auto entries = client->Search(base, "(objectClass=*)", Scope::SubTree);
    const auto dns = dnsOf(*entries);
    EXPECT_EQ(entries->get_Count(), static_cast<int>(dns.size()));
    EXPECT_EQ(std::set<std::string>(dns.begin(), dns.end()).size(), dns.size()) << "duplicates";
    EXPECT_EQ(std::set<std::string>(dns.begin(), dns.end()), (std::set<std::string>{base, ann, unit, cid}));
    const auto listed = ldifDns(server.ldapsearch(base, "sub", "(objectClass=*)", {"1.1"}));
    EXPECT_EQ(std::set<std::string>(dns.begin(), dns.end()), std::set<std::string>(listed.begin(), listed.end()));
    EXPECT_EQ(dns.size(), listed.size());

    // An entry to create under the referral, with a password: refused with the referral, nothing read back.
    const std::string newDn = "cn=New," + elsewhere;
    api->clear();
    const auto e = expectRefused(
        [&] {
            client->AddNewEntry(newDn, {{"objectClass", "inetOrgPerson"},
                                        {"cn", "New"},
                                        {"sn", "New"},
                                        {"userPassword", "not for another server"}});
        },
        LDAP_REFERRAL);
    if (e) {
        EXPECT_TRUE(namesTheListener(e->get_Referrals(), listener.url(newDn)));
    }
    EXPECT_EQ(api->count("ldap_add_s"), 1u);
    EXPECT_EQ(searches(), 0u);

    // Version 2 knows no referral result: the server answers with partial results, the URL in its text.
    auto v2 = TestSupport::newClient();
    v2->set_ProtocolVersion(ProtocolVersion::Version2);
    v2->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    for (const auto& b : {elsewhere, base}) {
        SCOPED_TRACE("version 2, " + b);
        const auto partial =
            expectRefused([&] { (void)v2->Search(b, "(objectClass=*)", Scope::SubTree); }, LDAP_PARTIAL_RESULTS);
        if (partial) {
            EXPECT_NE(partial->get_DiagnosticMessage().value_or("").find(listener.url(elsewhere)), std::string::npos);
            EXPECT_TRUE(partial->get_Referrals().empty());
        }
    }

    // Nobody connected to the server the referral names.
    EXPECT_FALSE(listener.connectionPending(200));
    // The client goes on as before.
    EXPECT_EQ(dnsOf(*client->Search(ann, "(objectClass=*)", Scope::Base)), Strings{ann});
    EXPECT_EQ(dnsOf(*v2->Search(cid, "(objectClass=*)", Scope::Base)), Strings{cid});
    // The listener does see a connection when one is made.
    listener.connectOnce();
    EXPECT_TRUE(listener.connectionPending(2000));
}

}  // namespace
}  // namespace Varnel::Ldap
