// Following a directory's changes: content synchronisation (RFC 4533) as a range of events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap/control.hpp>
#include <varnel/ldap/entry.hpp>
#include <varnel/ldap/enums.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

class SyncStreamState;

/// Whether a sync ends once the caller's copy is up to date, or stays open and reports each change as it is made.
enum class SyncMode : std::int32_t {
    /// Bring the copy up to date, then end (the refreshOnly mode).
    RefreshOnly = 1,
    /// Bring the copy up to date, then report every change as it is made until the caller leaves the loop
    /// (the refreshAndPersist mode).
    RefreshAndPersist = 3,
};

/// The settings of one sync (Client::Sync).
///
///     SyncOptions options;
///     options.mode = SyncMode::RefreshAndPersist;
///     options.cookie = loadCookie();  // absent on the first run: everything is sent
///     options.reconnect = true;
///     for (const SyncEvent& event : client.Sync(base, "(objectClass=person)", options)) ...
struct SyncOptions {
    /// Refresh only, or refresh and then follow.
    SyncMode mode = SyncMode::RefreshOnly;
    /// The cookie of an earlier run (SyncEvent::cookie, the last one stored): only what changed since is sent.
    /// Absent: the whole content is sent.
    std::optional<ByteArray> cookie{};
    /// The entries followed: the base alone, its children, or the whole subtree.
    Scope scope = Scope::SubTree;
    /// The attributes of the entries sent; empty asks for all user attributes.
    StringList attributes{};
    /// Asks the server for a full reload rather than an error where it cannot continue from the cookie (the
    /// reloadHint of the request).
    bool reloadHint = false;
    /// When the server cannot continue from the cookie (result code 4096, e-syncRefreshRequired), start again
    /// without one: the range says so with SyncEventKind::Reloading and goes on with the whole content.
    /// Without it the range ends after SyncEventKind::RefreshRequired.
    bool reloadWhenRequired = false;
    /// When the connection is lost, connect again (the same servers, options and bind) and resume from the last
    /// cookie handed out, saying so with SyncEventKind::Resumed. Works on any connection, whether or not
    /// ConnectionOptions::reconnect is set.
    bool reconnect = false;
    /// How long reconnect keeps trying to reach a server before the lost connection is thrown.
    std::chrono::milliseconds reconnectFor = std::chrono::seconds(60);
    /// Once the refresh is over, a persist session waits without bound for the next change (the connection's
    /// operation timeout does not end it). Greater than zero: when nothing has come for this long, the range
    /// hands out a SyncEventKind::Idle event, and then waits again; a caller that wants a bound leaves the
    /// loop there.
    std::chrono::milliseconds idleTimeout{0};
    /// More controls sent with the sync's search.
    std::vector<Control> controls{};
};

/// What a SyncEvent reports. Apply the events in order; then store the event's cookie, if it has one.
enum class SyncEventKind : std::int32_t {
    /// An entry is unchanged since the cookie (refresh only): keep it. `dn` and `entryUuid`.
    Present = 0,
    /// An entry was added, or changed while the copy did not follow: `entry` holds it whole.
    Add = 1,
    /// An entry was changed (its new content, whole, in `entry`); a rename too.
    Modify = 2,
    /// An entry was deleted, or left the followed content: `dn` and `entryUuid`.
    Delete = 3,
    /// The entries of `entryUuids` are unchanged: keep them, as for Present.
    PresentSet = 4,
    /// The entries of `entryUuids` were deleted.
    DeleteSet = 5,
    /// A present phase has ended: every entry of the copy that was not reported (Present, PresentSet, Add or
    /// Modify) since the refresh began, or since the last PresentPhaseEnded, is gone and must be removed.
    PresentPhaseEnded = 6,
    /// The refresh is over: the copy equals the server's content. A RefreshOnly sync ends after it; a persist
    /// session reports changes from here on.
    RefreshDone = 7,
    /// Only a new cookie (in `cookie`).
    NewCookie = 8,
    /// The server cannot continue from the cookie (result code 4096): the copy must be dropped and the sync
    /// started again without a cookie. The range ends after this event.
    RefreshRequired = 9,
    /// The same, with SyncOptions::reloadWhenRequired: drop the copy; the library has asked for the whole
    /// content again, which follows.
    Reloading = 10,
    /// The connection was lost and made again (SyncOptions::reconnect); the sync goes on from the last cookie
    /// handed out. The server may report again entries the copy already holds (as Add or Present).
    Resumed = 11,
    /// Nothing came for SyncOptions::idleTimeout; the session goes on.
    Idle = 12,
};

/// One event of a sync, in the order the server sent it.
struct SyncEvent {
    /// What happened.
    SyncEventKind kind = SyncEventKind::NewCookie;
    /// Add and Modify: the entry, whole and write-through like any other the client hands out; null otherwise.
    std::shared_ptr<Entry> entry{};
    /// Present, Add, Modify, Delete: the entry's DN.
    std::string dn{};
    /// Present, Add, Modify, Delete: the entry's entryUUID, "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the key
    /// to keep a copy by (a DeleteSet names entries by it alone).
    std::string entryUuid{};
    /// PresentSet and DeleteSet: the entryUUIDs.
    std::vector<std::string> entryUuids{};
    /// A new cookie, to be stored once this event is applied: a later sync that starts from it gets only what
    /// changed after this event.
    std::optional<ByteArray> cookie{};
};

/// A sync in progress (Client::Sync): a C++20 input range of SyncEvent. A RefreshOnly sync ends after its
/// RefreshDone; a persist session runs until the caller leaves the loop. Memory stays bounded however long it
/// runs: the range keeps no event it handed out.
///
/// Errors are thrown by the iterator's increment, after the events already delivered: a refusal, an operation
/// timeout during the refresh, a lost connection (unless SyncOptions::reconnect). Destroying the range before
/// the end (leaving the loop), or Abandon, abandons the search on the server; the connection stays usable.
///
/// @par Lifetime
/// The range keeps its client's connection object alive; the connection must stay open while it is read.
/// @par Threads
/// Not thread-safe: read it on the thread that uses its client.
class VARNEL_LDAP_EXPORT SyncStream {
public:
    /// The input iterator of the range: it holds the current event, and each increment reads the next.
    class VARNEL_LDAP_EXPORT iterator {
    public:
        /// An input iterator, as std::ranges sees it.
        using iterator_concept = std::input_iterator_tag;
        /// An input iterator, as the older algorithms see it.
        using iterator_category = std::input_iterator_tag;
        /// What it hands out: the event.
        using value_type = SyncEvent;
        /// For the iterator concepts; never used to measure.
        using difference_type = std::ptrdiff_t;
        /// The current event, held by the iterator.
        using reference = const SyncEvent&;

        /// An iterator at the end.
        iterator() = default;
        /// The current event.
        reference operator*() const { return m_current; }
        /// The current event's address.
        const SyncEvent* operator->() const { return &m_current; }
        /// Reads the next event.
        /// @throws LdapNetworkLibraryException for what the server sends instead of one, after the events
        ///     already delivered.
        iterator& operator++();
        /// The same, without a result: the range can be walked once.
        void operator++(int) { ++*this; }
        /// True at the end of the range.
        friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return !it.m_valid; }

    private:
        friend class SyncStream;
        explicit iterator(SyncStreamState* state) : m_state(state) {}
        SyncStreamState* m_state = nullptr;
        SyncEvent m_current;
        bool m_valid = false;
    };

    /// Hands the sync over; the range moved from is at its end.
    /// @{
    SyncStream(SyncStream&&) noexcept;
    SyncStream& operator=(SyncStream&&) noexcept;
    /// @}
    SyncStream(const SyncStream&) = delete;
    SyncStream& operator=(const SyncStream&) = delete;
    /// Abandons the search on the server if it has not ended. Never throws.
    ~SyncStream();

    /// The first event (read now).
    /// @throws InvalidOperationException on a second call: the range can be walked once.
    /// @throws LdapNetworkLibraryException for what the server sends instead of an event.
    [[nodiscard]] iterator begin();
    /// The end of the range.
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

    /// The last cookie handed out (in an event), or the one the sync started from.
    [[nodiscard]] const std::optional<ByteArray>& get_Cookie() const noexcept;
    /// True once the refresh is over (RefreshDone handed out), until a reload or a resumed session refreshes
    /// again.
    [[nodiscard]] bool get_IsRefreshDone() const noexcept;
    /// Ends the sync now, as leaving the loop does: abandoned on the server if it was still running.
    void Abandon() noexcept;

private:
    friend class Client;
    explicit SyncStream(std::unique_ptr<SyncStreamState> state);
    std::unique_ptr<SyncStreamState> m_state;
};

}  // namespace Varnel::Ldap
