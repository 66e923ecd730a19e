// A pool over a replicated directory (1 provider, 2 consumers): reads that see their own writes, and a minute of
// eight threads reading and writing while a consumer is frozen, killed and restarted and the provider restarted,
// with every reported outcome checked against what the provider holds and no connection left open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/slapd_cluster.hpp>

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;
using Testing::SlapdCluster;
using Testing::SlapdClusterOptions;

// Every entry the tests add sits directly under kPeople, which the seed data below creates.
const std::string kSuffix = "dc=example,dc=com";
const std::string kPeople = "ou=people," + kSuffix;

// Starts a cluster of one provider and two consumers without TLS, seeded with the suffix and the
// people unit; the equality index on cn serves the Filter::Equal("cn", …) searches in countOf.
SlapdCluster startCluster() {
    SlapdClusterOptions options;
    options.server.tls = false;
    options.server.ldif = {"dn: " + kSuffix +
                           "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Ex\n\n" +
                           "dn: " + kPeople + "\nobjectClass: organizationalUnit\nou: people\n"};
    options.server.configLines = {"index cn eq"};
    return SlapdCluster(options);
}

// Both sides bind as the provider's root DN; the one-second connect and operation timeouts keep a
// frozen server from holding a thread for long, and maxConnections 6 per side is fewer than the
// eight soak threads, so some callers wait for a lent connection.
ReplicatedPoolOptions poolOptions(const SlapdCluster& cluster, ReadConsistency consistency) {
    ReplicatedPoolOptions o;
    o.consistency = consistency;
    for (ConnectionPoolOptions* side : {&o.providers, &o.replicas}) {
        side->connection.bind =
            SimpleBind{cluster.get_Provider(0).get_RootDn(), cluster.get_Provider(0).get_RootPassword()};
        side->connection.operationTimeout = 1s;
        side->connection.connectTimeout = 1s;
        side->maxConnections = 6;
        side->acquireTimeout = 10s;
        side->serverRetryAfter = 500ms;
        side->healthCheckAfterIdle = 200ms;
    }
    o.providers.servers = cluster.get_ProviderUris();
    o.replicas.servers = cluster.get_ConsumerUris();
    // Round robin spreads reads over both consumers, so a frozen or stopped one is met repeatedly
    // rather than only when the first fails.
    o.replicas.selection = ServerSelection::RoundRobin;
    return o;
}

void addPerson(Client& client, const std::string& cn) {
    client.Add("cn=" + cn + "," + kPeople, {Modification::Add("objectClass", {"person"}), Modification::Add("cn", {cn}),
                                            Modification::Add("sn", {"Soak"})});
}

// Yields 1 once the entry named cn is visible on the server the read reached, and 0 while it has
// not arrived there.
std::size_t countOf(Client& client, const std::string& cn) {
    return static_cast<std::size_t>(
        client.Search(kPeople, Filter::Equal("cn", cn).ToString(), Scope::OneLevel)->get_Count());
}

// The TCP connections this process holds to `ports` (its sockets, found in /proc/net/tcp by inode).
std::size_t connectionsTo(const std::set<int>& ports) {
    std::set<std::string> inodes;
    // Each open descriptor is a symlink; sockets read as "socket:[4711]", and substr(8, size - 9)
    // keeps "4711" (13 characters, drop the 8 in front and the closing bracket).
    if (DIR* fds = ::opendir("/proc/self/fd")) {
        while (const dirent* e = ::readdir(fds)) {
            char target[64] = {};
            const std::string path = std::string("/proc/self/fd/") + e->d_name;
            // readlink writes no terminator and returns -1 for entries it cannot read, which then
            // yield an empty link and are skipped.
            const ssize_t n = ::readlink(path.c_str(), target, sizeof target - 1);
            const std::string link(target, n > 0 ? static_cast<std::size_t>(n) : 0);
            if (link.rfind("socket:[", 0) == 0) inodes.insert(link.substr(8, link.size() - 9));
        }
        ::closedir(fds);
    }
    // Only IPv4 sockets are listed here; inode is the tenth whitespace-separated field of each
    // row.
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    std::getline(tcp, line);  // the header
    std::size_t count = 0;
    while (std::getline(tcp, line)) {
        std::istringstream in(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        in >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        // The remote address is "HEXIP:HEXPORT", so "0100007F:0185" gives port 0x185 = 389.
        const int remotePort = std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16);
        // State "01" is an established connection; the inode must be one of this process's
        // sockets, so other processes' connections to the same ports are not counted.
        if (state == "01" && inodes.count(inode) != 0 && ports.count(remotePort) != 0) ++count;
    }
    return count;
}

// With consumer 1 frozen throughout, each of 20 writes must report the provider as its server, and
// a read given that mark must find the entry at once.
TEST(ReplicatedPoolTest, AReadGivenAWritesMarkSeesTheWrite) {
    SlapdCluster cluster = startCluster();
    cluster.get_Consumer(1).Freeze();  // a replica that hangs: its reads go elsewhere, none fails
    ReplicatedPool directory(poolOptions(cluster, ReadConsistency::ReadMyWrites));
    for (int i = 0; i < 20; ++i) {
        const std::string cn = "mark-" + std::to_string(i);
        WriteMark mark;
        directory.Write([&](Client& c) { addPerson(c, cn); }, &mark);
        EXPECT_EQ(mark.server, cluster.get_ProviderUris().at(0));
        EXPECT_EQ(directory.Read([&](Client& c) { return countOf(c, cn); }, mark), 1U) << cn;
    }
    cluster.get_Consumer(1).Resume();
    // Provider consistency: every acknowledged write, always.
    ReplicatedPool strong(poolOptions(cluster, ReadConsistency::Provider));
    strong.Write([](Client& c) { addPerson(c, "strong"); });
    EXPECT_EQ(strong.Read([](Client& c) { return countOf(c, "strong"); }), 1U);
}

TEST(ReplicatedPoolTest, EightThreadsForAMinuteThroughFreezesKillsAndRestarts) {
    SlapdCluster cluster = startCluster();
    std::set<int> ports{cluster.get_Provider(0).get_Port(), cluster.get_Consumer(0).get_Port(),
                        cluster.get_Consumer(1).get_Port()};
    // Unknown means the write may or may not have been applied, so the final check leaves such
    // names unconstrained.
    enum class Outcome { Succeeded, Refused, Unknown };
    std::mutex outcomesMutex;
    std::vector<std::pair<std::string, Outcome>> outcomes;
    std::atomic<int> reads{0};
    std::atomic<int> failedReads{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> providerAway{false};
    // Written only under outcomesMutex; it keeps the first read failure outside the
    // provider-restart window.
    std::string firstReadFailure;
    {
        ReplicatedPool directory(poolOptions(cluster, ReadConsistency::ReadMyWrites));
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; !stop; ++i) {
                    // Thread and iteration numbers make every name unique, so each name is
                    // recorded exactly once in outcomes.
                    const std::string cn = "t" + std::to_string(t) + "-" + std::to_string(i);
                    WriteMark mark;
                    Outcome outcome = Outcome::Succeeded;
                    try {
                        directory.Write([&](Client& c) { addPerson(c, cn); }, &mark);
                    } catch (const LdapNetworkLibraryException& e) {
                        outcome = e.get_OutcomeUnknown() ? Outcome::Unknown : Outcome::Refused;
                    } catch (const LdapException&) {
                        outcome = Outcome::Refused;  // no connection could be lent: nothing was sent
                    }
                    {
                        const std::lock_guard lock(outcomesMutex);
                        outcomes.emplace_back(cn, outcome);
                    }
                    if (outcome != Outcome::Succeeded) {
                        std::this_thread::sleep_for(50ms);  // the provider is away
                        continue;
                    }
                    try {
                        // Reads of one's own writes, where they were made; and a read of any replica.
                        (void)directory.Read([&](Client& c) { return countOf(c, "t0-0"); });
                        // With the mark, a count other than 1 is turned into an exception so it
                        // lands in the same failure path as a thrown read.
                        if (directory.Read([&](Client& c) { return countOf(c, cn); }, mark) != 1) {
                            throw LdapException(std::string("the write was not seen: ") + cn);
                        }
                        ++reads;
                    } catch (const std::exception& e) {
                        // A read of one's own write goes to the provider: its restart (and the second after it)
                        // is the one reason it may fail. Replica reads are retried elsewhere.
                        if (!providerAway) {
                            const std::lock_guard lock(outcomesMutex);
                            if (firstReadFailure.empty()) firstReadFailure = cn + ": " + e.what();
                        }
                        ++failedReads;
                    }
                }
            });
        }
        // The schedule sums to 60 seconds: 8 calm, 10 with consumer 0 frozen, 4, 10 with consumer
        // 1 stopped, 6, then the provider restart, a 1-second grace and 21 more.
        const auto phase = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
        phase(8s);
        cluster.get_Consumer(0).Freeze();
        phase(10s);
        cluster.get_Consumer(0).Resume();
        phase(4s);
        cluster.get_Consumer(1).Stop();  // killed
        phase(10s);
        cluster.get_Consumer(1).Restart();
        phase(6s);
        // Set before the restart and cleared a second later, so own-write reads failing in that
        // span are counted but not reported as the first failure.
        providerAway = true;
        cluster.get_Provider(0).Restart();
        phase(1s);
        providerAway = false;
        phase(21s);
        stop = true;
        // Statistics are read only after every thread has joined, so no operation is still in
        // flight.
        for (auto& thread : threads) thread.join();

        const ConnectionPoolStatistics providers = directory.get_Providers().get_Statistics();
        const ConnectionPoolStatistics replicas = directory.get_Replicas().get_Statistics();
        for (const ConnectionPoolStatistics& s : {providers, replicas}) {
            EXPECT_EQ(s.inUse, 0U);
            EXPECT_EQ(s.waiting, 0U);
            // Every connection created and not yet closed must be idle, so none is held or leaked
            // inside the pool.
            EXPECT_EQ(s.created - s.closed, s.idle);
        }
        EXPECT_GT(replicas.failedHealthChecks + replicas.retries + replicas.failedConnects, 0U)
            << "the frozen and the stopped replica were never noticed";
        // The process's established sockets to the cluster's ports must be exactly the pools' idle
        // connections.
        EXPECT_EQ(connectionsTo(ports), providers.idle + replicas.idle);
    }
    // The pool went out of scope at the closing brace, so no socket to the cluster may remain.
    EXPECT_EQ(connectionsTo(ports), 0U) << "a connection outlived its pool";

    EXPECT_GT(reads, 200);
    EXPECT_TRUE(firstReadFailure.empty()) << failedReads << " reads failed; the first: " << firstReadFailure;
    // Every outcome reported is what the provider holds; then every consumer holds it too.
    cluster.WaitForReplication(30s);
    for (Testing::Slapd* server : {&cluster.get_Provider(0), &cluster.get_Consumer(0), &cluster.get_Consumer(1)}) {
        Client client;
        ConnectionOptions options;
        options.servers = {server->get_Uri()};
        options.bind = SimpleBind{server->get_RootDn(), server->get_RootPassword()};
        client.Connect(options);
        std::set<std::string> held;
        SearchOptions search;
        search.scope = Scope::OneLevel;
        search.attributes = {"cn"};
        // sn=Soak marks the soak writes, and only cn is fetched.
        for (const auto& e : client.SearchStream(kPeople, "(sn=Soak)", search)) {
            held.insert(e->get_Attributes()->get_Item("cn")->get_Values()->get_Item(0)->get_StringValue());
        }
        std::size_t succeeded = 0;
        for (const auto& [cn, outcome] : outcomes) {
            if (outcome == Outcome::Succeeded) {
                ++succeeded;
                EXPECT_EQ(held.count(cn), 1U) << cn << " reported applied, missing on " << server->get_Uri();
            } else if (outcome == Outcome::Refused) {
                EXPECT_EQ(held.count(cn), 0U) << cn << " reported refused, present on " << server->get_Uri();
            }
        }
        // Writes with an unknown outcome may be present, so the held count lies between the
        // successes and all attempts.
        EXPECT_GE(held.size(), succeeded);
        EXPECT_LE(held.size(), outcomes.size());
    }
}

}  // namespace
}  // namespace Varnel::Ldap
