// Replicated test servers (Testing::SlapdCluster): what the providers hold reaches every consumer, at start and
// after each change, through a consumer frozen or stopped, a provider restarted, and between two providers.
// Each server is read with a Client of its own, bound as the root DN, and compared with the provider.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/slapd_cluster.hpp>

#include "process.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;
using Testing::Slapd;
using Testing::SlapdCluster;
using Testing::SlapdClusterOptions;
using Testing::SlapdException;

const std::string kSuffix = "dc=example,dc=com";

SlapdClusterOptions clusterOptions(int providers, int consumers) {
    SlapdClusterOptions options;
    options.providers = providers;
    options.consumers = consumers;
    options.server.tls = false;  // no certificates to make: the servers are read over ldap://
    options.server.ldif = {"dn: " + kSuffix +
                           "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Ex\n\n" +
                           "dn: ou=people," + kSuffix + "\nobjectClass: organizationalUnit\nou: people\n\n" +
                           "dn: cn=Ada,ou=people," + kSuffix + "\nobjectClass: person\ncn: Ada\nsn: Lovelace\n"};
    return options;
}

std::string person(const std::string& cn, const std::string& sn = "Person") {
    return "dn: cn=" + cn + ",ou=people," + kSuffix + "\nobjectClass: person\ncn: " + cn + "\nsn: " + sn + "\n";
}

/// Every entry the server holds, each as "DN sn=..." for people, sorted: two servers that agree hold the same.
std::vector<std::string> contents(const Slapd& server) {
    ConnectionOptions options;
    options.servers = {server.get_Uri()};
    options.bind = SimpleBind{server.get_RootDn(), server.get_RootPassword()};
    Client client;
    client.Connect(options);
    std::vector<std::string> out;
    const auto entries = client.Search(kSuffix, "(objectClass=*)", Scope::SubTree);
    for (const auto& entry : *entries) {
        std::string line = entry->get_DN();
        if (const auto sn = entry->get_Attributes()->get_Item("sn"))
            line += " sn=" + sn->get_Values()->get_Item(0)->get_StringValue();
        out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool holds(const std::vector<std::string>& entries, const std::string& line) {
    return std::find(entries.begin(), entries.end(), line) != entries.end();
}

/// Every running server of the cluster holds what its first provider holds, and that includes `line`.
void expectEverywhere(const SlapdCluster& cluster, const std::string& line) {
    const auto expected = contents(cluster.get_Provider(0));
    EXPECT_TRUE(holds(expected, line)) << line;
    for (int i = 1; i < cluster.get_ProviderCount(); ++i) {
        EXPECT_EQ(contents(cluster.get_Provider(i)), expected) << "provider " << i;
    }
    for (int i = 0; i < cluster.get_ConsumerCount(); ++i) {
        EXPECT_EQ(contents(cluster.get_Consumer(i)), expected) << "consumer " << i;
    }
}

/// The DNs an anonymous ldapsearch of the whole suffix finds on the server.
std::size_t anonymouslyVisible(const Slapd& server) {
    const auto run =
        TestSupport::runProcess({"ldapsearch", "-x", "-LLL", "-H", server.get_Uri(), "-b", kSuffix, "1.1"});
    std::size_t dns = 0;
    for (std::size_t at = run.out.find("dn: "); at != std::string::npos; at = run.out.find("dn: ", at + 1)) ++dns;
    return dns;
}

TEST(SlapdCluster, ConsumersHoldTheDataAndEveryChangeAndReferWritesToTheProvider) {
    SlapdClusterOptions options = clusterOptions(1, 2);
    options.server.configLines = {"access to * by users read by * none"};
    SlapdCluster cluster(options);
    ASSERT_EQ(cluster.get_ProviderCount(), 1);
    ASSERT_EQ(cluster.get_ConsumerCount(), 2);
    EXPECT_EQ(cluster.get_ProviderUris(), std::vector<std::string>{cluster.get_Provider(0).get_Uri()});
    EXPECT_EQ(cluster.get_ConsumerUris(),
              (std::vector<std::string>{cluster.get_Consumer(0).get_Uri(), cluster.get_Consumer(1).get_Uri()}));
    EXPECT_NE(cluster.get_Consumer(0).get_Port(), cluster.get_Consumer(1).get_Port());
    // The constructor returned: the loaded data is on both consumers already.
    expectEverywhere(cluster, "cn=Ada,ou=people," + kSuffix + " sn=Lovelace");
    EXPECT_EQ(contents(cluster.get_Consumer(0)).size(), 3u);

    Slapd& provider = cluster.get_Provider(0);
    provider.Add(person("Grace", "Hopper"));
    provider.Modify("dn: cn=Ada,ou=people," + kSuffix + "\nchangetype: modify\nreplace: sn\nsn: Byron\n");
    cluster.WaitForReplication(10s);
    expectEverywhere(cluster, "cn=Grace,ou=people," + kSuffix + " sn=Hopper");
    expectEverywhere(cluster, "cn=Ada,ou=people," + kSuffix + " sn=Byron");

    // A consumer is read-only: it sends writers to its provider.
    try {
        cluster.get_Consumer(1).Add(person("Nobody"));
        ADD_FAILURE() << "a consumer took a write";
    } catch (const SlapdException& e) {
        EXPECT_NE(std::string(e.what()).find("Referral"), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find(provider.get_Uri()), std::string::npos) << e.what();
    }
    EXPECT_THROW((void)cluster.get_Consumer(2), std::out_of_range);

    // The configuration lines given reach every server's database, after the replication lines.
    for (const Slapd* server : {&provider, &cluster.get_Consumer(0), &cluster.get_Consumer(1)}) {
        EXPECT_EQ(anonymouslyVisible(*server), 0u) << server->get_Uri();
    }
}

TEST(SlapdCluster, ConsumersFrozenOrStoppedMissNothing) {
    SlapdCluster cluster(clusterOptions(1, 2));
    Slapd& provider = cluster.get_Provider(0);
    Slapd& frozen = cluster.get_Consumer(0);
    Slapd& stopped = cluster.get_Consumer(1);
    frozen.Freeze();
    stopped.Stop();
    provider.Add(person("Grace", "Hopper"));
    provider.Add(person("Edsger", "Dijkstra"));
    provider.Modify("dn: cn=Ada,ou=people," + kSuffix + "\nchangetype: delete\n");
    cluster.WaitForReplication(10s);  // leaves out both consumers, and does not hang on the frozen one

    frozen.Resume();
    stopped.Restart();
    cluster.WaitForReplication(10s);
    expectEverywhere(cluster, "cn=Edsger,ou=people," + kSuffix + " sn=Dijkstra");
    EXPECT_FALSE(holds(contents(stopped), "cn=Ada,ou=people," + kSuffix + " sn=Lovelace"));
    EXPECT_EQ(contents(stopped).size(), 4u);
}

TEST(SlapdCluster, ARestartedProviderKeepsReplicating) {
    SlapdCluster cluster(clusterOptions(1, 1));
    Slapd& provider = cluster.get_Provider(0);
    provider.Restart();
    provider.Add(person("Grace", "Hopper"));
    cluster.WaitForReplication(10s);
    expectEverywhere(cluster, "cn=Grace,ou=people," + kSuffix + " sn=Hopper");
}

/// The provider's contextCSN values as ldapsearch prints them ("contextCSN: ..." lines).
std::vector<std::string> contextCsns(const Slapd& server) {
    const auto run =
        TestSupport::runProcess({"ldapsearch", "-x", "-LLL", "-H", server.get_Uri(), "-D", server.get_RootDn(), "-w",
                                 server.get_RootPassword(), "-b", kSuffix, "-s", "base", "contextCSN"});
    std::vector<std::string> csns;
    const std::string attribute = "contextCSN: ";
    for (std::size_t at = run.out.find(attribute); at != std::string::npos; at = run.out.find(attribute, at + 1)) {
        const std::size_t start = at + attribute.size();
        csns.push_back(run.out.substr(start, run.out.find('\n', start) - start));
    }
    return csns;
}

TEST(SlapdCluster, TwoProvidersReplicateAChangeOnEitherToTheOtherAndTheConsumers) {
    SlapdCluster cluster(clusterOptions(2, 2));
    expectEverywhere(cluster, "cn=Ada,ou=people," + kSuffix + " sn=Lovelace");

    cluster.get_Provider(0).Add(person("Grace", "Hopper"));
    cluster.WaitForReplication(10s);
    expectEverywhere(cluster, "cn=Grace,ou=people," + kSuffix + " sn=Hopper");

    cluster.get_Provider(1).Add(person("Edsger", "Dijkstra"));
    cluster.get_Provider(1).Modify("dn: cn=Grace,ou=people," + kSuffix + "\nchangetype: modify\nreplace: sn\nsn: H\n");
    cluster.WaitForReplication(10s);
    expectEverywhere(cluster, "cn=Edsger,ou=people," + kSuffix + " sn=Dijkstra");
    expectEverywhere(cluster, "cn=Grace,ou=people," + kSuffix + " sn=H");

    // Consumer 1 follows provider 1: while that is away it cannot catch up, and the wait says who lags behind
    // whom; once the provider is back, it does.
    cluster.get_Provider(1).Stop();
    cluster.get_Provider(0).Add(person("Barbara", "Liskov"));
    try {
        cluster.WaitForReplication(300ms);
        ADD_FAILURE() << "consumer 1 caught up without its provider";
    } catch (const SlapdException& e) {
        const std::string message = e.what();
        EXPECT_NE(message.find("consumer 1 (" + cluster.get_Consumer(1).get_Uri() + ")"), std::string::npos) << message;
        EXPECT_NE(message.find("provider 0 (" + cluster.get_Provider(0).get_Uri() + ")"), std::string::npos) << message;
        const auto newest = contextCsns(cluster.get_Provider(0));
        EXPECT_TRUE(std::any_of(newest.begin(), newest.end(), [&](const std::string& csn) {
            return message.find(csn) != std::string::npos;
        })) << message;
    }
    cluster.get_Provider(1).Restart();
    cluster.WaitForReplication(10s);
    expectEverywhere(cluster, "cn=Barbara,ou=people," + kSuffix + " sn=Liskov");
}

TEST(SlapdCluster, RefusesOptionsItCannotRun) {
    for (const auto& [providers, consumers] : {std::pair{0, 1}, std::pair{3, 1}, std::pair{1, -1}}) {
        EXPECT_THROW(SlapdCluster(clusterOptions(providers, consumers)), SlapdException)
            << providers << " providers, " << consumers << " consumers";
    }
}

}  // namespace
}  // namespace Varnel::Ldap
