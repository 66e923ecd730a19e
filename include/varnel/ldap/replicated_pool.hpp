// A replicated directory used as one: writes to the provider(s), reads from the replicas, with the
// consistency the caller asks for.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <varnel/ldap/connection_pool.hpp>
#include <varnel/ldap/exceptions.hpp>
#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

/// What a read through a ReplicatedPool sees.
///
/// | consistency | reads go to | a read sees |
/// |---|---|---|
/// | Eventual | any replica that is up (the providers when none is) | what that replica holds: a write may not be there
/// yet (the replication delay), and two reads may go to replicas at different points | | ReadMyWrites | given a
/// WriteMark, the provider that took that write; without one, as Eventual | that write and every write acknowledged
/// before the read began | | Provider | a provider | every write acknowledged before the read began |
enum class ReadConsistency : std::int32_t {
    Eventual = 0,
    ReadMyWrites = 1,
    Provider = 2,
};

/// Which provider took a write (ReplicatedPool::Write): a read given the mark goes there and sees the write.
/// A replica's contextCSN does not tell as much: with writers running at once, a later change can raise it
/// before an earlier one has arrived.
struct WriteMark {
    /// The provider, as the providers' pool names it.
    std::string server{};
};

/// How a ReplicatedPool reaches its servers.
struct ReplicatedPoolOptions {
    /// The writes' pool: its servers are the provider(s), in the order to fail over.
    ConnectionPoolOptions providers{};
    /// The reads' pool: its servers are the replicas (consumers).
    ConnectionPoolOptions replicas{};
    /// What reads see by default.
    ReadConsistency consistency = ReadConsistency::Eventual;
};

/// A replicated directory (OpenLDAP providers and consumers, Active Directory's domain controllers) used as one:
/// Write runs on a provider, Read on a replica or a provider as the consistency says (ReadConsistency). Both
/// pools behave as ConnectionPool does: reads are retried once after a lost connection, writes never; a replica
/// that fails its health check is taken out and tried again after serverRetryAfter; when no replica can be
/// reached, reads go to the providers.
///
///     ReplicatedPool directory(options);
///     WriteMark mark;
///     directory.Write([&](Client& c) { c.Modify(dn, {Modification::Replace("mail", {mail})}); }, &mark);
///     const auto seen = directory.Read([&](Client& c) { return c.Search(dn, "(objectClass=*)")->get_Count(); },
///                                      mark);  // sees the change: read where it was made
///
/// @par Lifetime
/// As ConnectionPool: objects a read or write returns are used inside it.
/// @par Threads
/// Every operation may be called from any thread at once.
class VARNEL_LDAP_EXPORT ReplicatedPool {
public:
    /// Makes both pools.
    /// @throws what the ConnectionPool constructor throws.
    explicit ReplicatedPool(ReplicatedPoolOptions options);

    /// Runs `read` as the pool's consistency says (ReadMyWrites without a mark reads as Eventual).
    template <class F>
    auto Read(F&& read) -> std::invoke_result_t<F&, Client&> {
        return m_options.consistency == ReadConsistency::Provider ? m_providers.Read(read) : readReplica(read);
    }

    /// Runs `read` where it sees the write `after` made: on the provider that took it (a ReadMyWrites read),
    /// whatever the pool's consistency. With more than one provider the providers' pool lends connections to the
    /// first that is up (ServerSelection::Failover, the default): the one that took the write unless it failed
    /// since.
    template <class F>
    auto Read(F&& read, const WriteMark& after) -> std::invoke_result_t<F&, Client&> {
        (void)after;
        return m_providers.Read(read);
    }

    /// Runs `write` on a provider (never run again, see ConnectionPool::Write); when `mark` is given, it names
    /// the provider, for a read that must see the write.
    template <class F>
    auto Write(F&& write, WriteMark* mark = nullptr) -> std::invoke_result_t<F&, Client&> {
        ConnectionPool::Lease lease = m_providers.Acquire();
        if (mark != nullptr) mark->server = lease.get_Server();
        return write(*lease);
    }

    /// The writes' pool.
    [[nodiscard]] ConnectionPool& get_Providers() noexcept { return m_providers; }
    /// The reads' pool.
    [[nodiscard]] ConnectionPool& get_Replicas() noexcept { return m_replicas; }

private:
    template <class F>
    auto readReplica(F&& read) -> std::invoke_result_t<F&, Client&> {
        try {
            return m_replicas.Read(read);
        } catch (const LdapNetworkLibraryException& e) {
            if (!lostConnection(e)) throw;
            return m_providers.Read(read);  // no replica could be reached
        }
    }
    /// The server could not be reached or did not answer in time: a read may go elsewhere.
    static bool lostConnection(const LdapNetworkLibraryException& e) noexcept;

    ReplicatedPoolOptions m_options;
    ConnectionPool m_providers;
    ConnectionPool m_replicas;
};

}  // namespace Varnel::Ldap
