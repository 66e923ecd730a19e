// The entries of a search handed out as they arrive, in bounded memory.
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <varnel/ldap/canceller.hpp>
#include <varnel/ldap/control.hpp>
#include <varnel/ldap/entry.hpp>
#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

class EntryStreamState;

/// A search whose entries are read one message at a time while the server sends them (Client::SearchStream):
/// a C++20 input range for range-for and the std::ranges algorithms. Each entry is a full Entry (DN,
/// attributes, values, write-through, Delete, Move, Rename) that lives as long as the caller holds it; the
/// stream itself keeps no entry it handed out, so memory stays bounded however many entries come.
///
/// The range can be walked once. Errors the server sends mid-way (size or time limit, a lost connection, an
/// operation timeout) are thrown by the iterator's increment, after the entries already delivered; with
/// SearchOptions::ignoreSizeLimitError a size limit ends the range instead and get_IsPartial says so.
/// Destroying the stream before the end (leaving the loop early) abandons the search on the server; the
/// connection stays usable. Paged searches ask for the next page when a page is used up, and end the paged
/// search on the server when left early.
///
/// @par Lifetime
/// The stream keeps its client's connection object alive; the connection must stay open while the stream is
/// read. Once the client has reconnected (ConnectionOptions::reconnect), the stream's search is gone with the
/// old connection, and its next step throws the lost connection (code -1).
/// @par Threads
/// Not thread-safe: read it on the thread that uses its client.
class VARNEL_LDAP_EXPORT EntryStream {
public:
    /// The input iterator of the range: it holds the current entry, and each increment reads the next.
    class VARNEL_LDAP_EXPORT iterator {
    public:
        /// An input iterator, as std::ranges sees it.
        using iterator_concept = std::input_iterator_tag;
        /// An input iterator, as the older algorithms see it.
        using iterator_category = std::input_iterator_tag;
        /// What it hands out: the entry.
        using value_type = std::shared_ptr<Entry>;
        /// For the iterator concepts; never used to measure.
        using difference_type = std::ptrdiff_t;
        /// The current entry, held by the iterator.
        using reference = const std::shared_ptr<Entry>&;

        /// An iterator at the end.
        iterator() = default;
        /// The current entry.
        reference operator*() const { return m_current; }
        /// The current entry's pointer.
        const std::shared_ptr<Entry>* operator->() const { return &m_current; }
        /// Reads the next entry.
        /// @throws LdapNetworkLibraryException for what the server sends instead of one (a size or time limit,
        ///     a lost connection, an operation timeout), after the entries already delivered.
        iterator& operator++();
        /// The same, without a result: the range can be walked once.
        void operator++(int) { ++*this; }
        /// True at the end of the range.
        friend bool operator==(const iterator& it, std::default_sentinel_t) noexcept { return !it.m_current; }

    private:
        friend class EntryStream;
        explicit iterator(EntryStreamState* state) : m_state(state) {}
        EntryStreamState* m_state = nullptr;
        std::shared_ptr<Entry> m_current;
    };

    /// Hands the search over; the stream moved from is at its end.
    /// @{
    EntryStream(EntryStream&&) noexcept;
    EntryStream& operator=(EntryStream&&) noexcept;
    /// @}
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;
    /// Abandons the search on the server if it has not ended. Never throws.
    ~EntryStream();

    /// The first entry (read now).
    /// @throws InvalidOperationException on a second call: the range can be walked once.
    /// @throws LdapNetworkLibraryException for what the server sends instead of an entry.
    [[nodiscard]] iterator begin();
    /// The end of the range.
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

    /// True once the server ended the search early at a size limit that was to be ignored.
    [[nodiscard]] bool get_IsPartial() const noexcept;
    /// The continuation references received so far (SearchOptions::keepReferences), one URL list each.
    [[nodiscard]] const std::vector<std::vector<std::string>>& get_References() const noexcept;
    /// True once the range ended because the search was cancelled (Canceller::Cancel).
    [[nodiscard]] bool get_IsCanceled() const noexcept;
    /// A handle that cancels this stream's search from another thread.
    /// @throws InvalidOperationException on a stream moved from.
    [[nodiscard]] Canceller GetCanceller() const;
    /// The controls of the search's result message (a paged search: the last page's), once the range has ended:
    /// a server-side sort's or virtual list view's answer. Each entry's own are Entry::get_ResponseControls.
    [[nodiscard]] const std::vector<Control>& get_ResponseControls() const noexcept;
    /// Ends the search now, as leaving the loop does: abandoned on the server if it was still running.
    void Abandon() noexcept;

private:
    friend class Client;
    explicit EntryStream(std::unique_ptr<EntryStreamState> state);
    std::unique_ptr<EntryStreamState> m_state;
};

}  // namespace Varnel::Ldap
