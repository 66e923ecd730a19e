// The pool's bookkeeping under one mutex; connecting, health checks and closing happen outside it, so that one
// slow server holds up only the caller that waits for it.
#include <varnel/ldap/connection_pool.hpp>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "client/client_access.hpp"
#include "client/pool_retry.hpp"
#include "foundation/errors.hpp"

namespace Varnel::Ldap {

using Clock = std::chrono::steady_clock;

// One pooled client and the index of its server in PoolState::servers. `created` drives
// maxLifetime, and `lastUsed` drives idleTimeout and the health check. `discard`, set by
// Lease::Discard, makes giveBack close the slot instead of keeping it.
struct PoolSlot {
    std::unique_ptr<Client> client;
    std::size_t server = 0;
    Clock::time_point created;
    Clock::time_point lastUsed;
    bool discard = false;
};

using Slot = PoolSlot;

// Shared through a shared_ptr by the pool and every Lease, so it outlives the pool while any lease
// is held. open[s] counts server s's connections that are idle, lent or being made, and it is kept
// in step with every change to idle, lent or a failed attempt.
struct PoolState {
    ConnectionPoolOptions options;
    std::vector<std::string> servers;

    mutable std::mutex mutex;
    std::condition_variable returned;
    std::vector<std::unique_ptr<Slot>> idle;  // the most recently used last
    std::vector<std::unique_ptr<Slot>> lent;
    std::size_t opening = 0;                   // connections being made, or checked before they are lent
    std::vector<std::size_t> open;             // per server: connections open (idle, lent, being made)
    std::vector<Clock::time_point> downUntil;  // per server: no new connection before
    std::size_t nextServer = 0;                // round robin
    ConnectionPoolStatistics stats;

    // The pool's own server list wins; when it is empty, the connection options' servers are used.
    explicit PoolState(ConnectionPoolOptions o) : options(std::move(o)) {
        servers = options.servers.empty() ? options.connection.servers : options.servers;
        if (servers.empty()) throw ArgumentException("A connection pool needs at least one server.");
        // For example, maxConnections 3 with minConnections 5 throws, and so does maxConnections
        // 0.
        if (options.maxConnections == 0 || options.maxConnections < options.minConnections) {
            throw ArgumentException("A connection pool needs maxConnections of at least 1 and minConnections.");
        }
        if (options.connection.operationTimeout <= std::chrono::milliseconds::zero()) {
            options.connection.operationTimeout = std::chrono::seconds(30);
        }
        // Pooled clients never reconnect by themselves. A failure surfaces to the pool instead,
        // which handles it with Discard, takeOut and retryAfter.
        options.connection.reconnect = false;
        open.assign(servers.size(), 0);
        downUntil.assign(servers.size(), Clock::time_point{});
    }

    // Counts `opening` too, so a connection being made or being health-checked holds its place
    // under maxConnections.
    [[nodiscard]] std::size_t total() const noexcept { return idle.size() + lent.size() + opening; }

    // The servers to try for a new connection, in the order the selection gives; those taken out last, in case
    // every server is down. Under the mutex.
    std::vector<std::size_t> candidates(Clock::time_point now) {
        std::vector<std::size_t> order(servers.size());
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        // Round robin example: with 3 servers and nextServer 4, the rotation starts at 4 % 3 = 1,
        // giving [1, 2, 0], and nextServer becomes 2. Any selection other than the two named here
        // keeps the configured order.
        if (options.selection == ServerSelection::RoundRobin) {
            std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(nextServer % order.size()),
                        order.end());
            nextServer = (nextServer + 1) % servers.size();
        } else if (options.selection == ServerSelection::FewestConnections) {
            // Stable, so servers with equal open counts keep their configured order.
            std::stable_sort(order.begin(), order.end(),
                             [&](std::size_t a, std::size_t b) { return open[a] < open[b]; });
        }
        // Servers still inside their downUntil window move to the end but are kept, so that a try
        // is still made when every server is down. stable_partition keeps the order chosen above
        // within each group.
        std::stable_partition(order.begin(), order.end(), [&](std::size_t i) { return downUntil[i] <= now; });
        return order;
    }

    // The server failed: no new connection goes to it for a while, and its idle connections, which most
    // likely failed with it (a restart, a crash), are closed rather than lent.
    void takeOut(std::size_t server) noexcept {
        // Filled under the lock but destroyed when the function returns, after the lock_guard's
        // scope has ended, so the unbinds happen outside the mutex.
        std::vector<std::unique_ptr<Slot>> closing;
        {
            const std::lock_guard lock(mutex);
            // Only new connections are held off. Lent connections to this server are untouched
            // until they come back.
            downUntil[server] = Clock::now() + options.serverRetryAfter;
            for (auto it = idle.begin(); it != idle.end();) {
                if ((*it)->server != server) {
                    ++it;
                    continue;
                }
                try {
                    closing.push_back(std::move(*it));
                } catch (...) {
                    break;  // out of memory: the rest are checked when lent
                }
                it = idle.erase(it);
                --open[server];
                ++stats.closed;
            }
        }
    }

    // Expired: too old, or idle too long beyond the minimum kept. Under the mutex.
    [[nodiscard]] bool expired(const Slot& slot, Clock::time_point now, bool beyondMinimum) const noexcept {
        // maxLifetime applies even at the minimum, while idleTimeout applies only beyond it. A
        // zero or negative limit disables either one.
        const auto lifetime = options.maxLifetime;
        if (lifetime > std::chrono::milliseconds::zero() && now - slot.created >= lifetime) return true;
        const auto idleLimit = options.idleTimeout;
        return beyondMinimum && idleLimit > std::chrono::milliseconds::zero() && now - slot.lastUsed >= idleLimit;
    }

    // Removes the idle connections that expired; the caller closes them outside the mutex.
    void collectExpired(Clock::time_point now, std::vector<std::unique_ptr<Slot>>& closing) {
        for (auto it = idle.begin(); it != idle.end();) {
            // total() shrinks as slots are removed, so the minimum is rechecked for each slot.
            // With minConnections 2, total 4 and three stale idle slots, two are removed (4 > 2,
            // then 3 > 2) and the third is kept (2 > 2 is false).
            if (expired(**it, now, total() > options.minConnections)) {
                --open[(*it)->server];
                closing.push_back(std::move(*it));
                it = idle.erase(it);
            } else {
                ++it;
            }
        }
        stats.closed += closing.size();
    }

    // A new connection: tries the candidates in order. Outside the mutex; `opening` counted by the caller.
    std::unique_ptr<Slot> connect() {
        // The order is chosen under the lock, but each attempt runs outside it. open[server] is
        // raised before Connect, so FewestConnections, seen by concurrent callers, counts the
        // attempt in progress.
        std::vector<std::size_t> order;
        {
            const std::lock_guard lock(mutex);
            order = candidates(Clock::now());
        }
        std::exception_ptr last;
        for (const std::size_t server : order) {
            auto slot = std::make_unique<Slot>();
            slot->client = std::make_unique<Client>();
            // Restricted to one server, so that Client::Connect tries only the candidate chosen
            // here.
            ConnectionOptions connection = options.connection;
            connection.servers = {servers[server]};
            {
                const std::lock_guard lock(mutex);
                ++open[server];
            }
            try {
                slot->client->Connect(connection);
            } catch (const LdapNetworkLibraryException& e) {
                {
                    const std::lock_guard lock(mutex);
                    --open[server];
                    ++stats.failedConnects;
                }
                const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
                // A refused bind would be refused by every server.
                if (rc == LDAP_INVALID_CREDENTIALS || rc == LDAP_INAPPROPRIATE_AUTH) throw;
                // Any other network failure takes this server out and moves on to the next
                // candidate. An exception that is not a network failure is rethrown at once, after
                // its open count is undone.
                takeOut(server);
                last = std::current_exception();
                continue;
            } catch (...) {
                const std::lock_guard lock(mutex);
                --open[server];
                throw;
            }
            slot->server = server;
            slot->created = slot->lastUsed = Clock::now();
            return slot;
        }
        // The constructor refuses an empty server list, so the loop ran at least once, and
        // reaching this line means `last` holds the final failure.
        std::rethrow_exception(last);
    }

    // A connection idle long enough to be doubted answers Who am I?. Outside the mutex.
    bool healthy(Slot& slot) noexcept {
        // A slot used within healthCheckAfterIdle is trusted without a request. With a zero
        // setting every idle slot is checked when it is lent, and any exception from WhoAmI counts
        // as unhealthy.
        const auto quiet = options.healthCheckAfterIdle;
        if (Clock::now() - slot.lastUsed < quiet) return true;
        try {
            (void)slot.client->WhoAmI();
            return true;
        } catch (...) {
            return false;
        }
    }

    // What a holder may have changed goes back to what the pool lends. True when the client can be lent again.
    static bool reset(Client& client) noexcept {
        // A client without a usable connection, or one whose reset throws, is not lent again, and
        // giveBack closes it.
        try {
            const std::shared_ptr<Connection>& connection = ClientAccess::connection(client);
            if (!connection || !connection->Usable()) return false;
            connection->ClearAttachedControls();
            client.set_RequestObserver({});
            client.set_Encoding(Encoding::UTF8());
            client.set_SearchSizeLimit(Client::NoSearchLimit);
            client.set_SortLocale("");
            return true;
        } catch (...) {
            return false;
        }
    }
};

// ---- leases ------------------------------------------------------------------------------------------------------

ConnectionPool::Lease::Lease(std::shared_ptr<PoolState> pool, Slot* slot) noexcept
    : m_pool(std::move(pool)), m_slot(slot), m_client(slot->client.get()) {}

ConnectionPool::Lease::~Lease() { giveBack(); }

// The moved-from lease is left with a null slot, so its own giveBack does nothing.
ConnectionPool::Lease::Lease(Lease&& other) noexcept
    : m_pool(std::move(other.m_pool)),
      m_slot(std::exchange(other.m_slot, nullptr)),
      m_client(std::exchange(other.m_client, nullptr)) {}

ConnectionPool::Lease& ConnectionPool::Lease::operator=(Lease&& other) noexcept {
    if (this != &other) {
        // The slot held so far goes back before the other lease's slot is taken. The self-check
        // keeps a lease from returning its own slot.
        giveBack();
        m_pool = std::move(other.m_pool);
        m_slot = std::exchange(other.m_slot, nullptr);
        m_client = std::exchange(other.m_client, nullptr);
    }
    return *this;
}

const std::string& ConnectionPool::Lease::get_Server() const {
    if (m_slot == nullptr) throw InvalidOperationException("The lease is empty.");
    return m_pool->servers[m_slot->server];
}

// Only marks the slot. The connection is closed when the lease gives it back.
void ConnectionPool::Lease::Discard() noexcept {
    if (m_slot != nullptr) m_slot->discard = true;
}

void ConnectionPool::Lease::giveBack() noexcept {
    if (m_slot == nullptr) return;
    PoolState& pool = *m_pool;
    // reset calls into the client, so it runs before the mutex is taken.
    const bool keep = !m_slot->discard && PoolState::reset(*m_client);
    std::unique_ptr<Slot> closing;
    {
        const std::lock_guard lock(pool.mutex);
        const auto it = std::find_if(pool.lent.begin(), pool.lent.end(),
                                     [&](const std::unique_ptr<Slot>& s) { return s.get() == m_slot; });
        // Only a slot still listed as lent is returned. If it is not found, only the waiter is
        // notified and the lease is cleared.
        if (it != pool.lent.end()) {
            std::unique_ptr<Slot> slot = std::move(*it);
            pool.lent.erase(it);
            const Clock::time_point now = Clock::now();
            slot->lastUsed = now;
            // beyondMinimum is false here, so only maxLifetime can close a returning slot. Idle
            // timeouts are applied later by collectExpired.
            if (keep && !pool.expired(*slot, now, false)) {
                try {
                    pool.idle.push_back(std::move(slot));
                } catch (...) {
                    // If idle cannot grow, the slot is closed rather than lost, and the open count
                    // is still lowered below.
                    closing = std::move(slot);
                }
            } else {
                closing = std::move(slot);
            }
            if (closing) {
                --pool.open[closing->server];
                ++pool.stats.closed;
            }
        }
    }
    // Wakes one waiter whether the slot went idle or was closed, since either frees a place under
    // maxConnections.
    pool.returned.notify_one();
    m_slot = nullptr;
    m_client = nullptr;
    closing.reset();  // unbinds outside the mutex
}

// ---- the pool ----------------------------------------------------------------------------------------------------

ConnectionPool::ConnectionPool(ConnectionPoolOptions options)
    : m_state(std::make_shared<PoolState>(std::move(options))) {
    // Opens minConnections connections one at a time before the constructor returns. A failed
    // connect throws out of the constructor.
    PoolState& pool = *m_state;
    for (std::size_t i = 0; i < pool.options.minConnections; ++i) {
        std::unique_ptr<Slot> slot = pool.connect();
        const std::lock_guard lock(pool.mutex);
        ++pool.stats.created;
        pool.idle.push_back(std::move(slot));
    }
}

// Only idle connections are closed here. Lent slots stay in the shared state that each Lease keeps
// alive, and they are closed when the last lease and the state are released.
ConnectionPool::~ConnectionPool() {
    std::vector<std::unique_ptr<Slot>> closing;
    {
        const std::lock_guard lock(m_state->mutex);
        closing = std::move(m_state->idle);
        m_state->idle.clear();
        m_state->stats.closed += closing.size();
    }
}

ConnectionPool::Lease ConnectionPool::Acquire() { return Acquire(m_state->options.acquireTimeout); }

// The deadline is fixed once, so health-check failures that loop back still share the original
// timeout.
ConnectionPool::Lease ConnectionPool::Acquire(std::chrono::milliseconds timeout) {
    PoolState& pool = *m_state;
    const Clock::time_point deadline = Clock::now() + timeout;
    for (;;) {
        std::vector<std::unique_ptr<Slot>> closing;
        std::unique_ptr<Slot> candidate;
        bool makeNew = false;
        {
            std::unique_lock lock(pool.mutex);
            ++pool.stats.waiting;
            for (;;) {
                pool.collectExpired(Clock::now(), closing);
                if (!pool.idle.empty()) {
                    // Takes the most recently used slot, the one least likely to need a health
                    // check or to expire.
                    candidate = std::move(pool.idle.back());
                    pool.idle.pop_back();
                    ++pool.opening;  // still counted while it is checked
                    break;
                }
                if (pool.total() < pool.options.maxConnections) {
                    ++pool.opening;
                    makeNew = true;
                    break;
                }
                // Throws only when the deadline has passed and the pool is still full with nothing
                // idle. A wakeup that finds a free place, or a notification that came just at the
                // deadline, goes round the loop again.
                if (pool.returned.wait_until(lock, deadline) == std::cv_status::timeout && pool.idle.empty() &&
                    pool.total() >= pool.options.maxConnections) {
                    --pool.stats.waiting;
                    const std::size_t lentNow = pool.lent.size();
                    lock.unlock();
                    closing.clear();
                    throw LdapTimeoutException("No connection of the pool became free within " +
                                                   std::to_string(timeout.count()) + " ms: all " +
                                                   std::to_string(lentNow) + " are lent (maxConnections).",
                                               LDAP_TIMEOUT, ResultDetails{});
                }
            }
            --pool.stats.waiting;
        }
        closing.clear();  // expired connections unbound outside the mutex

        // On failure the reserved place is released and one waiter is woken to use it; the
        // exception, including a refused bind, reaches the caller.
        if (makeNew) {
            std::unique_ptr<Slot> slot;
            try {
                slot = pool.connect();
            } catch (...) {
                const std::lock_guard lock(pool.mutex);
                --pool.opening;
                pool.returned.notify_one();  // the place it held is free for a waiter
                throw;
            }
            const std::lock_guard lock(pool.mutex);
            --pool.opening;
            ++pool.stats.created;
            Slot* raw = slot.get();
            pool.lent.push_back(std::move(slot));
            return Lease(m_state, raw);
        }

        // An idle one: checked first when it has been quiet long enough to be doubted.
        if (pool.healthy(*candidate)) {
            const std::lock_guard lock(pool.mutex);
            --pool.opening;
            Slot* raw = candidate.get();
            pool.lent.push_back(std::move(candidate));
            return Lease(m_state, raw);
        }
        {
            const std::lock_guard lock(pool.mutex);
            --pool.opening;
            ++pool.stats.failedHealthChecks;
            ++pool.stats.closed;
            --pool.open[candidate->server];
        }
        pool.takeOut(candidate->server);
        // The slot is destroyed after the mutex is released, so its unbind never blocks other
        // callers.
        candidate.reset();
        pool.returned.notify_one();
    }
}

// Returns true only under RetryReadsOnce, and only for a network failure whose code
// readMayRunAgain accepts. The caller then runs the read again on a fresh lease.
bool ConnectionPool::retryAfter(const std::exception_ptr& failure, Lease& lease) noexcept {
    if (m_state->options.retry != RetryPolicy::RetryReadsOnce) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const LdapNetworkLibraryException& e) {
        if (!readMayRunAgain(e.get_ResultCode().value_or(LDAP_OTHER))) return false;
    } catch (...) {
        return false;
    }
    if (lease.m_slot != nullptr) {
        m_state->takeOut(lease.m_slot->server);
        lease.Discard();
    }
    // Assigning an empty lease gives the old one back through giveBack, and it is closed there
    // because it was discarded.
    lease = Lease();
    const std::lock_guard lock(m_state->mutex);
    ++m_state->stats.retries;
    return true;
}

AuthenticationResult ConnectionPool::Authenticate(const std::string& dn, const std::string& password) {
    Lease lease = Acquire();
    // The lease goes back when this function returns, after Authenticate has finished, and reset
    // then decides whether the client is kept.
    return lease->Authenticate(dn, password);
}

ConnectionPoolStatistics ConnectionPool::get_Statistics() const {
    const std::lock_guard lock(m_state->mutex);
    ConnectionPoolStatistics stats = m_state->stats;
    // inUse and idle are read from the live lists under the lock, while the other fields are
    // counters built up over time.
    stats.inUse = m_state->lent.size();
    stats.idle = m_state->idle.size();
    return stats;
}

}  // namespace Varnel::Ldap
