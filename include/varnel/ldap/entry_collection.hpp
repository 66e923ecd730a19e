// The entries of one search.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <varnel/ldap/control.hpp>
#include <varnel/ldap/entry.hpp>
#include <varnel/ldap/enumerator.hpp>
#include <varnel/ldap/enums.hpp>
#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

/// The entries a search returned, in the order of the result, built on first access. The collection can
/// order its entries by attribute values: SortBy collects keys, and the ordering is applied the next time
/// entries are handed out (get_Item, GetEnumerator, begin).
///
/// get_Count is the number of entries the server returned and is not lowered by deletions. The enumerator
/// fails fast (InvalidOperationException) once an entry is deleted or an ordering is applied.
///
/// @par Lifetime
/// The collection, and any object obtained from it, keeps the search result and the connection object alive.
/// Dispose disposes every entry under it.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT EntryCollection {
public:
    virtual ~EntryCollection() = default;

    /// Discards all sort keys; entries keep the order they have.
    virtual void ClearSort() = 0;
    /// Copies the entries, in their current order, into `array` from `index`.
    virtual void CopyTo(std::span<std::shared_ptr<Entry>> array, std::int32_t index) = 0;
    /// Appends a sort key: the first value of `attributeName`, compared under the client's sort locale
    /// (Client::get_SortLocale), ascending unless `sortDirection` says otherwise.
    /// @{
    virtual void SortBy(const std::optional<std::string>& attributeName, SortDirection sortDirection) = 0;
    virtual void SortBy(const std::optional<std::string>& attributeName) = 0;
    /// @}
    /// The number of entries the server returned.
    [[nodiscard]] virtual std::int32_t get_Count() = 0;
    /// The entry at that position in the current order; applies a pending ordering first.
    /// @throws LdapException ("The parameter is out of bounds.") outside the collection.
    /// @throws InvalidStateException when the entry must be read from the server's message and the client
    ///     has no connection.
    [[nodiscard]] virtual std::shared_ptr<Entry> get_Item(std::int32_t index) = 0;
    /// Always false: no collection of the library is synchronised.
    [[nodiscard]] virtual bool get_IsSynchronized() = 0;
    /// The collection itself.
    [[nodiscard]] virtual EntryCollection& get_SyncRoot() = 0;
    /// True when the server stopped early at a size limit the search was asked to ignore
    /// (ignoreSizeLimitError): the collection holds the entries received, not the whole result.
    [[nodiscard]] virtual bool get_IsPartial() = 0;
    /// The controls of the search's result message (a paged search: its last page's): a server-side sort's or
    /// a virtual list view's answer (ServerSortResult::From, VirtualListViewResult::From). Empty when there were
    /// none.
    /// @throws ObjectDisposedException after Dispose.
    [[nodiscard]] virtual const std::vector<Control>& get_ResponseControls() = 0;
    /// An enumerator over the entries in the current order; applies a pending ordering first.
    [[nodiscard]] virtual std::unique_ptr<Enumerator<Entry>> GetEnumerator() = 0;
    /// Disposes the collection and every entry under it. No server call; never throws.
    virtual void Dispose() = 0;

    /// Range-for over the entries: the first iterator.
    [[nodiscard]] EnumeratorIterator<Entry> begin() { return EnumeratorIterator<Entry>(GetEnumerator()); }
    /// The end of the range.
    [[nodiscard]] EnumeratorIterator<Entry> end() { return {}; }
    /// get_Item(index).
    [[nodiscard]] std::shared_ptr<Entry> operator[](std::int32_t index) { return get_Item(index); }

protected:
    EntryCollection() = default;
};

/// Range-for directly over what Search returns: `for (const auto& entry : client.Search(...))`. The loop holds
/// the returned pointer and each iterator keeps the search alive; a null pointer is an empty range. (Not
/// `*client.Search(...)`: that pointer dies before the loop starts, and the collection with it.)
/// @{
[[nodiscard]] inline EnumeratorIterator<Entry> begin(const std::shared_ptr<EntryCollection>& entries) {
    return entries ? entries->begin() : EnumeratorIterator<Entry>();
}
[[nodiscard]] inline EnumeratorIterator<Entry> end(const std::shared_ptr<EntryCollection>&) { return {}; }
/// @}

}  // namespace Varnel::Ldap
