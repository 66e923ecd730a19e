// Uses the installed Varnel::LdapTesting as a test program outside the tree would. Prints what run.sh checks
// after it ends (the pid and directory of every server) and exits non-zero on the first check that fails.
//   testing_consumer servers   two servers at once: LDAPS with each one's CA in code, LDIF at start and by
//                              Add/Modify, a frozen server times out and answers again after Resume; and a
//                              provider with a consumer (SlapdCluster) that takes what is added to the provider
//   testing_consumer missing   the message when the OpenLDAP tools cannot be found
//   testing_consumer refused   the message when slapd refuses a configuration line
//   testing_consumer hold      one server, then waits to be killed
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>

#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/slapd.hpp>
#include <varnel/ldap/testing/slapd_cluster.hpp>

using namespace Varnel::Ldap;
using namespace std::chrono_literals;
namespace T = Varnel::Ldap::Testing;

namespace {

void check(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("check failed: " + what);
}

T::SlapdOptions optionsFor(const std::string& dc) {
    T::SlapdOptions options;
    options.suffix = "dc=" + dc + ",dc=test";
    options.rootPassword = dc + "-secret";
    options.ldif = {"dn: dc=" + dc + ",dc=test\nobjectClass: dcObject\nobjectClass: organization\ndc: " + dc +
                    "\no: " + dc +
                    "\n\n"
                    "dn: cn=Only In " +
                    dc + ",dc=" + dc + ",dc=test\nobjectClass: person\ncn: Only In " + dc + "\nsn: " + dc + "\n"};
    return options;
}

void announce(const T::Slapd& server) {
    std::cout << "pid " << server.get_Pid() << "\ndir " << server.get_Directory() << std::endl;
}

// A client over LDAPS that trusts the server's CA in code and nothing of the environment.
void connect(Client& client, T::Slapd& server, std::chrono::milliseconds operationTimeout = 0ms) {
    ConnectionOptions options;
    options.servers = {server.get_LdapsUri()};
    options.tls.caFile = server.get_CaFile();
    options.bind = SimpleBind{server.get_RootDn(), server.get_RootPassword()};
    options.operationTimeout = operationTimeout;
    client.Connect(options);
}

std::int32_t count(Client& client, const std::string& base, const std::string& filter) {
    return client.Search(base, filter, Scope::SubTree)->get_Count();
}

int servers() {
    T::Slapd one(optionsFor("one"));
    T::Slapd two(optionsFor("two"));
    announce(one);
    announce(two);
    check(one.get_Pid() != two.get_Pid() && one.get_LdapsPort() != two.get_LdapsPort() &&
              one.get_Directory() != two.get_Directory(),
          "two servers of their own");

    Client a, b;
    connect(a, one);
    connect(b, two);
    check(count(a, "dc=one,dc=test", "(cn=Only In one)") == 1, "the LDIF loaded at start is in server one");
    check(count(b, "dc=two,dc=test", "(cn=Only In two)") == 1, "the LDIF loaded at start is in server two");
    // Each server holds its own suffix only: the other's base does not exist there.
    bool noSuchObject = false;
    try {
        count(a, "dc=two,dc=test", "(objectClass=*)");
    } catch (const LdapException&) {
        noSuchObject = true;
    }
    check(noSuchObject, "server one knows nothing of dc=two,dc=test");

    one.Add("dn: cn=Added,dc=one,dc=test\nobjectClass: person\ncn: Added\nsn: Later\n");
    one.Modify("dn: cn=Added,dc=one,dc=test\nchangetype: modify\nreplace: sn\nsn: Changed\n");
    check(count(a, "dc=one,dc=test", "(&(cn=Added)(sn=Changed))") == 1, "Add and Modify reach the server");
    check(count(b, "dc=two,dc=test", "(cn=Added)") == 0, "and only that server");
    bool addRefused = false;
    try {
        one.Add("dn: cn=Orphan,ou=missing,dc=one,dc=test\nobjectClass: person\ncn: Orphan\nsn: O\n");
    } catch (const T::SlapdException& e) {
        addRefused = std::string(e.what()).find("No such object") != std::string::npos;
    }
    check(addRefused, "a refused Add throws with ldapadd's message");

    // A frozen server takes the request and answers nothing: the client's operation timeout ends it.
    Client slow;
    connect(slow, two, 300ms);
    two.Freeze();
    check(two.get_IsFrozen(), "frozen");
    bool timedOut = false;
    const auto started = std::chrono::steady_clock::now();
    try {
        count(slow, "dc=two,dc=test", "(objectClass=*)");
    } catch (const LdapTimeoutException&) {
        timedOut = std::chrono::steady_clock::now() - started >= 300ms;
    }
    check(timedOut, "a search of the frozen server throws LdapTimeoutException after the timeout");
    check(count(a, "dc=one,dc=test", "(objectClass=*)") == 3, "the other server answers meanwhile");
    two.Resume();
    check(count(slow, "dc=two,dc=test", "(objectClass=*)") == 2, "the resumed server answers again");

    // Restart: the same ports and data, a new process.
    const pid_t before = two.get_Pid();
    two.Restart();
    check(two.get_Pid() != before, "a new slapd after Restart");
    Client again;
    connect(again, two);
    check(count(again, "dc=two,dc=test", "(objectClass=*)") == 2, "the data outlives Restart");
    std::cout << "pid " << two.get_Pid() << std::endl;

    // A replicated pair: the consumer starts empty and holds the provider's data and changes.
    T::SlapdOptions replicated = optionsFor("replicated");
    replicated.tls = false;
    T::SlapdCluster cluster(T::SlapdClusterOptions{.consumers = 1, .server = replicated});
    announce(cluster.get_Provider(0));
    announce(cluster.get_Consumer(0));
    cluster.get_Provider(0).Add("dn: cn=Added,dc=replicated,dc=test\nobjectClass: person\ncn: Added\nsn: Later\n");
    cluster.WaitForReplication();
    Client replica;
    ConnectionOptions replicaOptions;
    replicaOptions.servers = {cluster.get_ConsumerUris().at(0)};
    replica.Connect(replicaOptions);
    check(count(replica, "dc=replicated,dc=test", "(|(cn=Added)(cn=Only In replicated))") == 2,
          "the consumer holds the provider's data and what was added since");
    std::cout << "servers ok" << std::endl;
    return 0;
}

int missing() {
    T::SlapdOptions options;
    options.programDirectories = {"/nonexistent-varnel-tools"};
    try {
        T::Slapd server(options);
    } catch (const T::SlapdException& e) {
        std::cout << e.what() << std::endl;
        return 0;
    }
    return 1;
}

int refused() {
    try {
        T::Slapd server(T::SlapdOptions{.configLines = {"no-such-directive x"}, .tls = false});
    } catch (const T::SlapdException& e) {
        std::cout << e.what() << std::endl;
        return 0;
    }
    return 1;
}

int hold() {
    T::Slapd server(optionsFor("held"));
    announce(server);
    std::cout << "holding" << std::endl;
    for (;;) std::this_thread::sleep_for(1s);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc == 2 ? argv[1] : "";
    try {
        if (mode == "servers") return servers();
        if (mode == "missing") return missing();
        if (mode == "refused") return refused();
        if (mode == "hold") return hold();
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: testing_consumer servers|missing|refused|hold\n";
    return 2;
}
