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
/// | Eventual | any replica that is up (the providers when none is) | what that replica holds: a write may not be there yet (the replication delay), and two reads may go to replicas at different points |
/// | ReadMyWrites | a replica once it holds the write named by the read's WriteMark (waited for up to catchUpWait), else a provider | that write and everything the provider held when it was made; without a mark, as Eventual |
/// | Provider | a provider | every write acknowledged before the read began |
enum class ReadConsistency : std::int32_t {
    Eventual = 0,
    ReadMyWrites = 1,
    Provider = 2,
};

/// Where a write left the provider: its contextCSN values (one per provider that changed the data) after the
/// write, read on the connection that made it. A ReadMyWrites read given the mark sees the write.
struct WriteMark {
    /// The contextCSN values, as the provider holds them.
    std::vector<std::string> csns{};
};

/// How a ReplicatedPool reaches its servers.
struct ReplicatedPoolOptions {
    /// The writes' pool: its servers are the provider(s), in the order to fail over.
    ConnectionPoolOptions providers{};
    /// The reads' pool: its servers are the replicas (consumers).
    ConnectionPoolOptions replicas{};
    /// The replicated naming context (its suffix): where contextCSN is read.
    std::string namingContext{};
    /// What reads see by default.
    ReadConsistency consistency = ReadConsistency::Eventual;
    /// ReadMyWrites: how long a read waits for its replica to hold the write before it goes to a provider.
    std::chrono::milliseconds catchUpWait = std::chrono::seconds(2);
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
///                                      mark);  // sees the change
///
/// @par Lifetime
/// As ConnectionPool: objects a read or write returns are used inside it.
/// @par Threads
/// Every operation may be called from any thread at once.
class VARNEL_LDAP_EXPORT ReplicatedPool {
public:
    /// Makes both pools.
    /// @throws what the ConnectionPool constructor throws; ArgumentException for an empty naming context.
    explicit ReplicatedPool(ReplicatedPoolOptions options);

    /// Runs `read` as the pool's consistency says (ReadMyWrites without a mark reads as Eventual).
    template <class F>
    auto Read(F&& read) -> std::invoke_result_t<F&, Client&> {
        return m_options.consistency == ReadConsistency::Provider ? m_providers.Read(read) : readReplica(read);
    }

    /// Runs `read` where it sees the write `after` made (ReadMyWrites), whatever the pool's consistency.
    template <class F>
    auto Read(F&& read, const WriteMark& after) -> std::invoke_result_t<F&, Client&> {
        if (m_options.consistency == ReadConsistency::Provider) return m_providers.Read(read);
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                ConnectionPool::Lease lease = m_replicas.Acquire();
                if (!caughtUp(*lease, after)) break;  // not in time: a provider has it
                return read(*lease);
            } catch (const LdapNetworkLibraryException& e) {
                if (!lostConnection(e)) throw;
                if (attempt > 0) break;  // no replica answers: a provider does
            }
        }
        return m_providers.Read(read);
    }

    /// Runs `write` on a provider (never run again, see ConnectionPool::Write); when `mark` is given, it is
    /// filled with where the write left the provider, for a ReadMyWrites read.
    template <class F>
    auto Write(F&& write, WriteMark* mark = nullptr) -> std::invoke_result_t<F&, Client&> {
        ConnectionPool::Lease lease = m_providers.Acquire();
        if constexpr (std::is_void_v<std::invoke_result_t<F&, Client&>>) {
            write(*lease);
            if (mark != nullptr) *mark = markOf(*lease);
        } else {
            auto result = write(*lease);
            if (mark != nullptr) *mark = markOf(*lease);
            return result;
        }
    }

    /// The writes' pool.
    [[nodiscard]] ConnectionPool& get_Providers() noexcept { return m_providers; }
    /// The reads' pool.
    [[nodiscard]] ConnectionPool& get_Replicas() noexcept { return m_replicas; }

private:
    template <class F>
    auto readReplica(F& read) -> std::invoke_result_t<F&, Client&> {
        try {
            return m_replicas.Read(read);
        } catch (const LdapNetworkLibraryException& e) {
            if (!lostConnection(e)) throw;
            return m_providers.Read(read);  // no replica could be reached
        }
    }
    /// Where the provider `client` is connected to stands now.
    WriteMark markOf(Client& client);
    /// Waits (up to catchUpWait) until the replica `client` holds what `mark` names.
    bool caughtUp(Client& client, const WriteMark& mark);
    static bool lostConnection(const LdapNetworkLibraryException& e) noexcept;

    ReplicatedPoolOptions m_options;
    ConnectionPool m_providers;
    ConnectionPool m_replicas;
};

/// True when the contextCSN values `held` (a replica's) cover every value of `mark`: for each provider (the CSN's
/// server id), a CSN at least as new. CSNs compare as text, the time first.
[[nodiscard]] VARNEL_LDAP_EXPORT bool CoversWriteMark(const std::vector<std::string>& held, const WriteMark& mark);

}  // namespace Varnel::Ldap
