// Clients shared between threads: a pool that lends whole clients, one thread at a time, over one or more
// servers, with the retries that are safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <varnel/ldap/client.hpp>
#include <varnel/ldap/connection_options.hpp>
#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

struct PoolState;
struct PoolSlot;

/// Which server a pool's new connection goes to.
enum class ServerSelection : std::int32_t {
    /// The first server of the list that is up; the next ones only while it is down.
    Failover = 0,
    /// Each new connection to the next server that is up, in turn.
    RoundRobin = 1,
    /// The server that is up with the fewest of the pool's connections open.
    FewestConnections = 2,
};

/// What ConnectionPool::Read does when its connection turns out lost.
///
/// | policy | a read (Read) whose connection was lost | a change (Write) |
/// |---|---|---|
/// | None | throws, as the client does | throws; get_OutcomeUnknown says whether it may have been applied |
/// | RetryReadsOnce | runs once more from the start on another connection (another server when one is up) | the same:
/// never run again |
///
/// "Lost" means code -1 (server down), -11 (connect error), 52 (unavailable) or -5 (no answer within the
/// operation timeout: a server that hangs). A read changes nothing, so running it again is safe whatever the
/// first attempt did; the server that failed is taken out (serverRetryAfter).
enum class RetryPolicy : std::int32_t {
    None = 0,
    RetryReadsOnce = 1,
};

/// How a ConnectionPool makes and lends its clients.
struct ConnectionPoolOptions {
    /// How each connection is made: TLS, bind, timeouts, controls. Its servers are used when `servers` is
    /// empty. Zero operationTimeout is taken as 30 seconds: a pool's lease must never wait without bound on a
    /// server that hangs. reconnect is ignored: the pool makes connections anew itself.
    ConnectionOptions connection{};
    /// The servers the pool connects to (URIs, as ConnectionOptions::servers); empty: connection.servers.
    std::vector<std::string> servers{};
    /// Which server a new connection goes to.
    ServerSelection selection = ServerSelection::Failover;
    /// Connections made when the pool is made, and kept open however idle.
    std::size_t minConnections = 0;
    /// The most connections open at once (lent and idle); at least 1.
    std::size_t maxConnections = 8;
    /// The longest Acquire waits for a connection when all maxConnections are lent.
    std::chrono::milliseconds acquireTimeout = std::chrono::seconds(5);
    /// An idle connection beyond minConnections is closed after this long unused. Zero: never.
    std::chrono::milliseconds idleTimeout = std::chrono::minutes(1);
    /// A connection is closed once this old, when it comes back or is found idle. Zero: no limit.
    std::chrono::milliseconds maxLifetime{0};
    /// A connection idle for longer is checked (Who am I?) before it is lent; one that fails is closed, its
    /// server taken out, and another lent. Zero: checked every time.
    std::chrono::milliseconds healthCheckAfterIdle = std::chrono::seconds(5);
    /// A server that could not be reached, or failed a health check, gets no new connection for this long
    /// (unless no other server is up).
    std::chrono::milliseconds serverRetryAfter = std::chrono::seconds(5);
    /// What Read does after a lost connection.
    RetryPolicy retry = RetryPolicy::RetryReadsOnce;
};

/// What a pool has and has done, read at one moment.
struct ConnectionPoolStatistics {
    /// Connections lent now.
    std::size_t inUse = 0;
    /// Connections open and not lent.
    std::size_t idle = 0;
    /// Callers waiting in Acquire.
    std::size_t waiting = 0;
    /// Connections made since the pool was made.
    std::size_t created = 0;
    /// Connections closed (idle, too old, broken, failed a health check, the pool's end).
    std::size_t closed = 0;
    /// Health checks that failed.
    std::size_t failedHealthChecks = 0;
    /// Attempts to connect to a server that failed.
    std::size_t failedConnects = 0;
    /// Reads run again after a lost connection (RetryPolicy::RetryReadsOnce).
    std::size_t retries = 0;
};

/// A pool of clients that threads borrow one at a time: each lease hands its holder a whole Client, connected
/// and bound as the options say, and takes it back when it goes. The pool is safe to share between threads;
/// a client is not, and a lease keeps it to one thread.
///
///     ConnectionPoolOptions options;
///     options.servers = {"ldaps://ldap1.example.com", "ldaps://ldap2.example.com"};
///     options.connection.bind = SimpleBind{serviceDn, servicePassword};
///     ConnectionPool pool(options);
///     // any thread:
///     const auto count = pool.Read([&](Client& client) {
///         return client.Search(base, Filter::Equal("uid", uid).ToString())->get_Count();
///     });
///
/// A client comes back as it was lent: the pool closes one that lost its connection, has a stream still open,
/// or was left unbound by a failed bind, instead of lending it again; and it takes back the settings a holder
/// changed (encoding, size limit, sort locale, request observer) and controls attached and not taken.
///
/// @par Lifetime
/// Objects a leased client returns (collections, entries, values, streams) use that client's connection: use
/// them only while the lease is held, and drop them before it goes. Every lease must be gone before the pool.
/// @par Threads
/// Every operation of the pool may be called from any thread at once. A Lease is used by one thread.
class VARNEL_LDAP_EXPORT ConnectionPool {
public:
    /// A client lent by the pool; it goes back when the lease goes (or is assigned to).
    class VARNEL_LDAP_EXPORT Lease {
    public:
        /// An empty lease.
        Lease() noexcept = default;
        /// Gives the client back to the pool.
        ~Lease();
        /// Hands the client over; the lease moved from is empty.
        /// @{
        Lease(Lease&& other) noexcept;
        Lease& operator=(Lease&& other) noexcept;
        /// @}
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        /// The client lent.
        /// @{
        [[nodiscard]] Client& operator*() const noexcept { return *m_client; }
        [[nodiscard]] Client* operator->() const noexcept { return m_client; }
        /// @}
        /// The server the client is connected to, as the pool names it.
        [[nodiscard]] const std::string& get_Server() const;
        /// True while the lease holds a client.
        explicit operator bool() const noexcept { return m_client != nullptr; }
        /// The client is not to be lent again: the pool closes its connection when it comes back.
        void Discard() noexcept;

    private:
        friend class ConnectionPool;
        Lease(std::shared_ptr<PoolState> pool, PoolSlot* slot) noexcept;
        void giveBack() noexcept;
        std::shared_ptr<PoolState> m_pool;
        PoolSlot* m_slot = nullptr;
        Client* m_client = nullptr;
    };

    /// Makes the pool and its minConnections connections.
    /// @throws ArgumentException for no server, or maxConnections 0 or smaller than minConnections.
    /// @throws LdapNetworkLibraryException when a connection of minConnections cannot be made.
    explicit ConnectionPool(ConnectionPoolOptions options);
    /// Closes every connection. Every lease must be gone.
    ~ConnectionPool();
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    /// Lends a client: an idle one (checked first when idle long, see healthCheckAfterIdle), or a new one when
    /// fewer than maxConnections are open, or the first one given back within `timeout`.
    /// @throws LdapTimeoutException when none is free within the timeout; the message says how many are lent.
    /// @throws LdapNetworkLibraryException when a new connection cannot be made to any server (the last
    ///     failure; a refused bind at once).
    /// @{
    [[nodiscard]] Lease Acquire();
    [[nodiscard]] Lease Acquire(std::chrono::milliseconds timeout);
    /// @}

    /// Runs `read` with a lent client and returns what it returns. With RetryPolicy::RetryReadsOnce, when its
    /// connection turns out lost or its server does not answer (see RetryPolicy), `read` runs once more from the
    /// start on another connection:
    /// it must only read (search, compare, Who am I?, the root DSE, the schema). A stream read inside it is read
    /// again from its start: collect its entries inside `read`, not into something outside it.
    /// @throws what `read` throws (the second attempt's, after a retry), and what Acquire throws.
    template <class F>
    auto Read(F&& read) -> std::invoke_result_t<F&, Client&> {
        for (int attempt = 0;; ++attempt) {
            Lease lease = Acquire();
            try {
                return read(*lease);
            } catch (...) {
                if (attempt > 0 || !retryAfter(std::current_exception(), lease)) throw;
            }
        }
    }

    /// Runs `write` with a lent client and returns what it returns; never runs it again. A change whose
    /// connection was lost throws with get_OutcomeUnknown saying whether it may have been applied.
    template <class F>
    auto Write(F&& write) -> std::invoke_result_t<F&, Client&> {
        Lease lease = Acquire();
        return write(*lease);
    }

    /// Checks the password of `dn` on a pooled connection (Client::Authenticate): the connection is bound back
    /// as the pool binds it before it is lent again, and closed when that fails.
    /// @throws what Client::Authenticate throws, and what Acquire throws.
    [[nodiscard]] AuthenticationResult Authenticate(const std::string& dn, const std::string& password);

    /// The pool's numbers now.
    [[nodiscard]] ConnectionPoolStatistics get_Statistics() const;

private:
    /// After `failure` of a read on `lease`: true (the lease discarded, its server taken out) when the read
    /// should run again.
    bool retryAfter(const std::exception_ptr& failure, Lease& lease) noexcept;
    std::shared_ptr<PoolState> m_state;
};

}  // namespace Varnel::Ldap
