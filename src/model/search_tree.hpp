// One search's objects as one ownership unit. The tree holds the result chain, the shared connection and
// options, and every model object of the search in pools, one per kind of object. Lists inside the objects
// hold plain pointers;
// every handle given to a caller is an aliasing shared_ptr on the tree, so any object a caller holds keeps
// its parents, the result and the connection alive, and the tree goes, releasing the chain once, when the
// last handle goes. There are no reference cycles: objects never own each other.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <varnel/ldap/types.hpp>

#include "connection/connection.hpp"
#include "connection/options.hpp"
#include "model/name_table.hpp"
#include "model/search_result.hpp"

namespace Varnel::Ldap {

class EntryCollectionImpl;
class ValueImpl;

/// The pools of a tree, one per kind of model object: each class names its own (c_pool). Children come
/// first, so that the tree destroys them before their parents.
enum class PoolKind : std::size_t { value, attribute, attributeCollection, entry, entryCollection, count };

class SearchTree : public std::enable_shared_from_this<SearchTree> {
public:
    /// Takes ownership of `chain`.
    static std::shared_ptr<SearchTree> Create(const std::shared_ptr<Connection>& connection,
                                              std::shared_ptr<Options> options, LDAPMessage* chain);
    /// Takes ownership of the chains of a paged search, in page order.
    static std::shared_ptr<SearchTree> Create(const std::shared_ptr<Connection>& connection,
                                              std::shared_ptr<Options> options, std::vector<LDAPMessage*> chains);
    SearchTree(const SearchTree&) = delete;
    SearchTree& operator=(const SearchTree&) = delete;
    ~SearchTree();

    Connection& connection() const noexcept { return *m_connection; }
    Options& options() const noexcept { return *m_options; }
    LdapApi& api() const noexcept { return m_connection->api(); }
    SearchResult& searchResult() noexcept { return m_searchResult; }
    /// The attribute names of the tree's objects; aliases are one name when the client had read the schema
    /// before the search (Client::GetSchema).
    NameTable& names() noexcept { return m_names; }

    /// The attribute names the search asked for (empty: all user attributes).
    void setRequestedAttributes(StringList names) { m_requested = std::move(names); }
    /// The attribute names the search asked for.
    const StringList& requestedAttributes() const noexcept { return m_requested; }
    /// True when the search asked for the attribute `name`, so that an entry without it had none.
    bool fetched(std::string_view name) const;

    /// The tree's entry collection, made on first request.
    EntryCollectionImpl& entryCollection();

    /// For each uncertain value (ValueImpl::uncertain), what the server holds if the change whose outcome is
    /// unknown was applied: the bytes it sent, or nothing for a deletion. Uncertain values are rare: kept
    /// here rather than in every value.
    std::unordered_map<const ValueImpl*, std::optional<ByteArray>>& uncertainValues() noexcept {
        return m_uncertainValues;
    }

    /// Constructs a model object in its pool; it lives as long as the tree. When the constructor throws,
    /// the objects it made on the way are undone with it.
    template <class T, class... Args>
    T* make(Args&&... args) {
        static_assert(alignof(T) <= alignof(std::max_align_t));
        constexpr auto kind = static_cast<std::size_t>(T::c_pool);
        void* slot = m_pools[kind].reserve(m_now.made[kind], sizeof(T), &destroy<T>);
        if constexpr (std::is_nothrow_constructible_v<T, SearchTree&, Args&&...>) {
            return ::new (slot) T(*this, std::forward<Args>(args)...);
        } else {
            const Mark after = m_now;
            try {
                return ::new (slot) T(*this, std::forward<Args>(args)...);
            } catch (...) {
                rollback(after);  // what the constructor made on the way (never of its own kind)
                m_pools[kind].unreserve(m_now.made[kind]);
                throw;
            }
        }
    }

    /// Room for `count` items of a list, placed after one another in the tree's byte arena: lists read from
    /// the result, which rarely change, take no heap allocation of their own. It lives as long as the tree
    /// (or until the operation that took it is undone).
    template <class T>
    T* allocateArray(std::size_t count) {
        static_assert(std::is_trivially_destructible_v<T> && alignof(T) <= alignof(std::max_align_t));
        // T is often a pointer: an array of pointers is what is asked for.
        const std::size_t bytes = count * sizeof(T);  // NOLINT(bugprone-sizeof-expression)
        return static_cast<T*>(m_bytes.allocate(m_now.bytesBlock, m_now.bytesUsed, bytes, alignof(T)));
    }

    /// A handle on `object` that keeps the whole tree alive.
    template <class T>
    std::shared_ptr<T> handle(T* object) {
        return std::shared_ptr<T>(shared_from_this(), object);
    }
    std::shared_ptr<SearchTree> self() { return shared_from_this(); }

    /// A point in the tree's history: the objects made so far in each pool and the list space taken.
    struct Mark {
        std::array<std::size_t, static_cast<std::size_t>(PoolKind::count)> made;
        std::size_t bytesBlock;  // the byte arena's block being filled
        std::size_t bytesUsed;   // bytes of it taken
    };

    /// Undoes the objects made since a mark when the operation that made them fails, so a refused request
    /// leaves nothing behind in the arena.
    class Transaction {
    public:
        explicit Transaction(SearchTree& tree) noexcept : m_tree(&tree), m_mark(tree.mark()) {}
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        ~Transaction() {
            if (m_tree) m_tree->rollback(m_mark);
        }
        void commit() noexcept { m_tree = nullptr; }

    private:
        SearchTree* m_tree;
        Mark m_mark;
    };

private:
    struct Block {
        std::unique_ptr<std::byte[]> data;
        std::size_t size;  // bytes
    };
    // A tree of one streamed entry needs little: the first blocks are small, later ones grow to 64 KB.
    static constexpr std::size_t c_firstBlockSize = 1024;
    static constexpr std::size_t c_blockSize = std::size_t{64} * 1024;

    // The objects of one kind, placed one after another in blocks instead of one heap allocation each. An
    // object needs no link to the others: its pool destroys it by position, newest first, which also undoes
    // a failed operation.
    class Pool {
    public:
        Pool() = default;
        Pool(const Pool&) = delete;
        Pool& operator=(const Pool&) = delete;
        // `count` is the number of objects made in all blocks, kept by the tree (m_now) so that a mark is one
        // copy.
        void* reserve(std::size_t& count, std::size_t objectSize, void (*destroy)(void*));
        /// Gives back the slot reserved last, whose object was never made.
        void unreserve(std::size_t& count) noexcept;
        /// Destroys the objects from the newest down to the first `to`; their slots are reused.
        void shrinkTo(std::size_t& count, std::size_t to) noexcept;

    private:
        std::vector<Block> m_blocks;
        std::size_t m_block = 0;  // the block being filled
        std::size_t m_used = 0;   // objects placed in it
        std::size_t m_objectSize = 0;
        void (*m_destroy)(void*) = nullptr;
    };

    // Bytes for lists: no destructors, only a position to go back to.
    class ByteArena {
    public:
        // `block` and `used` are the position, kept by the tree (m_now).
        void* allocate(std::size_t& block, std::size_t& used, std::size_t size, std::size_t alignment);

    private:
        std::vector<Block> m_blocks;
    };

    template <class T>
    static void destroy(void* object) noexcept {
        static_cast<T*>(object)->~T();
    }

    Mark mark() const noexcept { return m_now; }
    /// Destroys the objects made since `to`, children first and each kind newest first, and gives their
    /// space back.
    void rollback(const Mark& to) noexcept;

    SearchTree(std::shared_ptr<Connection> connection, std::shared_ptr<Options> options,
               std::vector<LDAPMessage*> chains);

    // The destructor destroys the objects first; then the members go in reverse order: the arena's blocks,
    // the chain, then the shared settings and connection.
    std::shared_ptr<Connection> m_connection;
    std::shared_ptr<Options> m_options;
    SearchResult m_searchResult;
    NameTable m_names;
    std::array<Pool, static_cast<std::size_t>(PoolKind::count)> m_pools;
    ByteArena m_bytes;
    Mark m_now{};  // the objects made and the list space taken so far
    EntryCollectionImpl* m_entryCollection = nullptr;
    StringList m_requested;
    std::unordered_map<const ValueImpl*, std::optional<ByteArray>> m_uncertainValues;
};

}  // namespace Varnel::Ldap
