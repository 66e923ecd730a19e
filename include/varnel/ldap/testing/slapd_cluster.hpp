// Replicated private OpenLDAP servers for tests of code that reads from replicas or fails over between servers
// (CMake: Varnel::LdapTesting).
//
//     Varnel::Ldap::Testing::SlapdClusterOptions options;
//     options.server.ldif = {"dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
//                            "dc: example\no: Example\n"};
//     Varnel::Ldap::Testing::SlapdCluster cluster(options);  // every consumer holds the data when it returns
//     cluster.get_Provider(0).Add("dn: cn=Ada,dc=example,dc=com\nobjectClass: person\ncn: Ada\nsn: L\n");
//     cluster.WaitForReplication();  // and now cn=Ada is on every consumer
//
// Every server is a Slapd of its own (see slapd.hpp), so each can be frozen, stopped and restarted. The
// providers run the syncprov overlay; each consumer follows one provider with syncrepl (refreshAndPersist,
// retrying every second, so a consumer whose provider is away catches up once it is back) and refers writes
// to it. Two providers replicate to each other (multiprovider), each with its own serverID.
//
// Needs what Slapd needs, ldapsearch (Debian package ldap-utils) and slapd's syncprov module.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <varnel/ldap/testing/slapd.hpp>

namespace Varnel::Ldap::Testing {

/// How a SlapdCluster is set up. `SlapdCluster cluster;` runs one provider and two consumers of an empty
/// dc=example,dc=com.
struct SlapdClusterOptions {
    /// The number of providers, the servers that take writes: 1, or 2 replicating to each other.
    int providers = 1;
    /// The number of read-only replicas; consumer i follows provider i % providers.
    int consumers = 2;
    /// What every server starts from: the suffix, root DN and password (the same on every server; a consumer
    /// binds to its provider with them), schemas, tls, programDirectories, global lines, and configLines for
    /// every server's main database (after the replication lines). The main database's ldif and ldifFiles go
    /// into the first provider only; the other servers start empty and replicate. More databases are each
    /// server's own and do not replicate. The directory must be empty: each server makes its own.
    SlapdOptions server{};
    /// The longest wait of the constructor for every server to hold the first provider's data.
    std::chrono::milliseconds replicationTimeout = std::chrono::seconds(20);
};

/// Replicated private slapd servers: providers and consumers of one suffix, running from construction until
/// destruction.
///
/// @par Lifetime
/// Each server goes as a Slapd does; the consumers are stopped before the providers.
/// @par Threads
/// Not thread-safe; start a cluster from a thread that lives as long as it should (see Slapd).
class SlapdCluster {
public:
    /// Starts the providers, then the consumers, and returns once every server holds the first provider's
    /// data (WaitForReplication with SlapdClusterOptions::replicationTimeout).
    /// @throws SlapdException when a server cannot start, a tool is missing, the options are out of range
    /// or the data does not replicate in time.
    explicit SlapdCluster(SlapdClusterOptions options = {});
    SlapdCluster(const SlapdCluster&) = delete;
    SlapdCluster& operator=(const SlapdCluster&) = delete;
    /// Moving hands the running servers over (references to them stay valid); a moved-from cluster may only
    /// be destroyed or assigned to.
    /// @{
    SlapdCluster(SlapdCluster&&) noexcept;
    SlapdCluster& operator=(SlapdCluster&&) noexcept;
    /// @}
    /// Stops the consumers, then the providers, and removes their directories.
    ~SlapdCluster();

    /// The number of providers.
    [[nodiscard]] int get_ProviderCount() const noexcept;
    /// The number of consumers.
    [[nodiscard]] int get_ConsumerCount() const noexcept;
    /// The i-th provider (0 <= i < get_ProviderCount()); throws std::out_of_range otherwise.
    /// @{
    [[nodiscard]] Slapd& get_Provider(int i);
    [[nodiscard]] const Slapd& get_Provider(int i) const;
    /// @}
    /// The i-th consumer (0 <= i < get_ConsumerCount()); throws std::out_of_range otherwise.
    /// @{
    [[nodiscard]] Slapd& get_Consumer(int i);
    [[nodiscard]] const Slapd& get_Consumer(int i) const;
    /// @}
    /// The providers' ldap://127.0.0.1:PORT URIs, in order.
    [[nodiscard]] std::vector<std::string> get_ProviderUris() const;
    /// The consumers' ldap://127.0.0.1:PORT URIs, in order.
    [[nodiscard]] std::vector<std::string> get_ConsumerUris() const;
    /// The options the cluster was made with.
    [[nodiscard]] const SlapdClusterOptions& get_Options() const noexcept;

    /// Waits until every running server holds what every running provider holds: for each server ID in
    /// the providers' contextCSN of the suffix, each running provider and consumer has the same CSN or a newer
    /// one. Frozen and stopped servers are left out; a consumer whose provider is not running cannot catch
    /// up. Reads the contextCSNs with ldapsearch, bound as the root DN.
    /// @throws SlapdException naming the server that lags, its contextCSN and the provider's, when the
    /// timeout passes; or with ldapsearch's output when a server cannot be read.
    void WaitForReplication(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace Varnel::Ldap::Testing
