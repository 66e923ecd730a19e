// The connection pool against the server: threads sharing it, exhaustion, clients that come back broken or
// changed, server selection, retries after a restart, password checks that leave no user bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>

#include "loopback.hpp"
#include "server_ldif.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;
using TestSupport::SlapdServer;

class PoolTest : public ::testing::Test {
protected:
    SlapdServer& server = SlapdServer::instance();

    ConnectionPoolOptions options(std::size_t max = 4) const {
        ConnectionPoolOptions o;
        o.servers = {server.uri()};
        o.connection.bind = SimpleBind{server.rootDn(), server.rootPassword()};
        o.connection.operationTimeout = 5s;
        o.maxConnections = max;
        o.acquireTimeout = 2s;
        return o;
    }
    static std::string lower(std::string s) { return TestSupport::lowerAscii(std::move(s)); }
};

TEST_F(PoolTest, ThreadsShareThePoolAndTheNumbersAddUp) {
    ConnectionPool pool(options(3));
    std::atomic<int> reads{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 40; ++i) {
                const std::string me = pool.Read([](Client& c) { return c.WhoAmI(); });
                if (lower(me) != lower("dn:" + server.rootDn())) ++wrong;
                ++reads;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(reads, 320);
    EXPECT_EQ(wrong, 0);
    const ConnectionPoolStatistics stats = pool.get_Statistics();
    EXPECT_EQ(stats.inUse, 0U);
    EXPECT_EQ(stats.waiting, 0U);
    EXPECT_LE(stats.created, 3U) << "closed " << stats.closed << ", failed checks " << stats.failedHealthChecks;
    EXPECT_EQ(stats.idle, stats.created - stats.closed);
    EXPECT_EQ(stats.retries, 0U);
}

TEST_F(PoolTest, AnExhaustedPoolWaitsThenThrowsAClearTimeout) {
    ConnectionPool pool(options(2));
    auto first = pool.Acquire();
    auto second = pool.Acquire();
    const auto start = std::chrono::steady_clock::now();
    try {
        (void)pool.Acquire(150ms);
        FAIL() << "a third lease from a pool of two";
    } catch (const LdapTimeoutException& e) {
        EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
        EXPECT_NE(std::string(e.what()).find("all 2 are lent"), std::string::npos) << e.what();
    }
    // One given back from another thread reaches the waiter.
    std::thread giver([lease = std::move(first)]() mutable {
        std::this_thread::sleep_for(50ms);
        lease = ConnectionPool::Lease();
    });
    auto third = pool.Acquire(2s);
    giver.join();
    EXPECT_TRUE(static_cast<bool>(third));
    EXPECT_EQ(pool.get_Statistics().created, 2U);
}

TEST_F(PoolTest, AClientComesBackAsItWasLentOrNotAtAll) {
    ConnectionPool pool(options(1));
    const auto reopened = [&] { return pool.get_Statistics().created; };
    {
        auto lease = pool.Acquire();
        lease->set_SearchSizeLimit(5);
        lease->set_RequestObserver([](const RequestRecord&) { ADD_FAILURE() << "an earlier holder's observer"; });
        auto attached = lease->AttachControls({Controls::ManageDsaIT()});
        attached = AttachedControls(std::move(attached));  // still attached, not taken, when the lease goes
        (void)attached.get_Taken();
        lease = ConnectionPool::Lease();
    }
    {
        auto lease = pool.Acquire();
        EXPECT_EQ(reopened(), 1U) << "a changed client is set back, not closed";
        EXPECT_EQ(lease->get_SearchSizeLimit(), 0);
        (void)lease->WhoAmI();  // no observer, no control from before
    }
    // An open stream: the connection has a search outstanding, and is not lent again.
    {
        auto lease = pool.Acquire();
        auto stream = lease->SearchStream(server.suffix(), "(objectClass=*)");
        auto it = stream.begin();
        (void)it;
        lease = ConnectionPool::Lease();
    }
    // A disconnected client, and one discarded by its holder.
    {
        auto lease = pool.Acquire();
        lease->Disconnect();
    }
    {
        auto lease = pool.Acquire();
        lease.Discard();
    }
    auto lease = pool.Acquire();
    EXPECT_EQ(lower(lease->WhoAmI()), lower("dn:" + server.rootDn()));
    const ConnectionPoolStatistics stats = pool.get_Statistics();
    EXPECT_EQ(stats.created, 4U);
    EXPECT_EQ(stats.closed, 3U);
}

TEST_F(PoolTest, ServersAreChosenAsTheSelectionSays) {
    const std::string dead = TestSupport::closedPortUri();
    {
        ConnectionPoolOptions o = options(4);
        o.servers = {dead, server.uri(), server.otherUri()};
        o.selection = ServerSelection::Failover;
        o.connection.connectTimeout = 1s;
        ConnectionPool pool(o);
        std::vector<ConnectionPool::Lease> leases;
        for (int i = 0; i < 3; ++i) leases.push_back(pool.Acquire());
        for (const auto& l : leases) EXPECT_EQ(l.get_Server(), server.uri());
        EXPECT_EQ(pool.get_Statistics().failedConnects, 1U) << "the dead server is taken out after one try";
    }
    {
        ConnectionPoolOptions o = options(4);
        o.servers = {server.uri(), server.otherUri()};
        o.selection = ServerSelection::RoundRobin;
        ConnectionPool pool(o);
        std::vector<ConnectionPool::Lease> leases;
        for (int i = 0; i < 4; ++i) leases.push_back(pool.Acquire());
        std::vector<std::string> used;
        for (const auto& l : leases) used.push_back(l.get_Server());
        EXPECT_EQ(used, (std::vector<std::string>{server.uri(), server.otherUri(), server.uri(), server.otherUri()}));
    }
    {
        ConnectionPoolOptions o = options(4);
        o.servers = {server.uri(), server.otherUri()};
        o.selection = ServerSelection::FewestConnections;
        ConnectionPool pool(o);
        auto a = pool.Acquire();
        auto b = pool.Acquire();
        EXPECT_NE(a.get_Server(), b.get_Server());
        b = ConnectionPool::Lease();  // back, idle: still open on its server
        auto c = pool.Acquire();      // the idle one is lent again
        EXPECT_NE(a.get_Server(), c.get_Server());
    }
}

TEST_F(PoolTest, PasswordChecksLeaveNoConnectionBoundAsTheUser) {
    ConnectionPool pool(options(2));
    for (int i = 0; i < 5; ++i) {
        const AuthenticationResult ok = pool.Authenticate(server.userDn(), server.userPassword());
        EXPECT_TRUE(ok.authenticated);
        const AuthenticationResult wrong = pool.Authenticate(server.userDn(), "not-the-password");
        EXPECT_FALSE(wrong.authenticated);
        // Whichever connection comes next is the pool's identity again.
        EXPECT_EQ(lower(pool.Read([](Client& c) { return c.WhoAmI(); })), lower("dn:" + server.rootDn()));
    }
    EXPECT_EQ(pool.get_Statistics().closed, 0U);
}

TEST_F(PoolTest, ReadsAreRetriedOnceAfterARestartAndChangesNever) {
    ConnectionPoolOptions o = options(2);
    o.minConnections = 2;
    o.healthCheckAfterIdle = 1h;  // lend the old connections as they are, to meet the lost connection
    ConnectionPool pool(o);
    server.restart();  // every connection the pool holds is gone
    EXPECT_EQ(lower(pool.Read([](Client& c) { return c.WhoAmI(); })), lower("dn:" + server.rootDn()));
    EXPECT_EQ(pool.get_Statistics().retries, 1U);
    server.restart();  // and the connection the retry made is gone too
    try {
        pool.Write(
            [&](Client& c) { c.Modify(server.userDn(), {Modification::Replace("description", {"after a restart"})}); });
        FAIL() << "a change on a lost connection succeeded";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_TRUE(e.get_OutcomeUnknown()) << e.what();
    }
    EXPECT_EQ(pool.get_Statistics().retries, 1U) << "a change is never run again";
    // With the policy None, a read throws as the client does.
    ConnectionPoolOptions none = options(1);
    none.minConnections = 1;
    none.healthCheckAfterIdle = 1h;
    none.retry = RetryPolicy::None;
    ConnectionPool strict(none);
    server.restart();
    EXPECT_THROW((void)strict.Read([](Client& c) { return c.WhoAmI(); }), LdapNetworkLibraryException);
    // A connection idle past healthCheckAfterIdle is checked: the broken one is closed, a new one lent.
    ConnectionPoolOptions checked = options(1);
    checked.minConnections = 1;
    checked.healthCheckAfterIdle = 0ms;
    checked.retry = RetryPolicy::None;
    ConnectionPool healthy(checked);
    server.restart();
    EXPECT_NO_THROW((void)healthy.Read([](Client& c) { return c.WhoAmI(); }));
    EXPECT_EQ(healthy.get_Statistics().failedHealthChecks, 1U);
}

}  // namespace
}  // namespace Varnel::Ldap
