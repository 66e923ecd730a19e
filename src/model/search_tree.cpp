/*
 * Places a search's model objects in per-kind pools and its lists in a byte arena, both growing by
 * blocks sized by nextBlockSize, and undoes work by going back to a Mark. The pools and the arena
 * keep their fill positions in the tree's m_now, so a Mark is one plain copy of it. rollback
 * shrinks every pool to the mark's counts and moves the arena position back. Create builds the
 * tree before handing it the result chains, so a failed construction frees the chains itself.
 */
#include "model/search_tree.hpp"

#include <algorithm>

#include "foundation/name_key.hpp"
#include "model/attribute_collection_impl.hpp"
#include "model/entry_collection_impl.hpp"
#include "model/model_object.hpp"

namespace Varnel::Ldap {

SearchTree::SearchTree(std::shared_ptr<Connection> connection, std::shared_ptr<Options> options,
                       std::vector<LDAPMessage*> chains)
    : m_connection(std::move(connection)),
      m_options(std::move(options)),
      m_searchResult(m_connection->api(), std::move(chains)),
      m_names(m_options->GetSchema()) {}

// Rolling back to the zero Mark destroys every pooled object, pool by pool in PoolKind order,
// while the blocks, the result chain and the connection are still there.
SearchTree::~SearchTree() { rollback(Mark{}); }

namespace {

// Block sizes: small at first (a streamed entry is a tree of its own), then doubling up to `largest`.
std::size_t nextBlockSize(std::size_t blocks, std::size_t first, std::size_t largest, std::size_t atLeast) {
    std::size_t size = first;
    // Worked sizes with first 1024 and largest 65536: no blocks yet gives 1024, three blocks give
    // 8192, and six or more give 65536. atLeast lifts it for one large request: 100000 bytes gets
    // a block of exactly 100000.
    for (std::size_t i = 0; i < blocks && size < largest; ++i) size *= 2;
    return size < atLeast ? atLeast : size;
}

}  // namespace

// The size and destructor are stored on each call so that shrinkTo can later destroy objects by
// position.
void* SearchTree::Pool::reserve(std::size_t& count, std::size_t objectSize, void (*destroy)(void*)) {
    m_objectSize = objectSize;
    m_destroy = destroy;
    for (;;) {
        if (m_block < m_blocks.size()) {
            const Block& block = m_blocks[m_block];
            // The slot fits only if the whole object lies inside the block; a block's tail smaller
            // than one object is left unused.
            if ((m_used + 1) * objectSize <= block.size) {
                void* slot = block.data.get() + m_used * objectSize;
                ++m_used;
                ++count;
                return slot;
            }
            if (m_block + 1 < m_blocks.size()) {  // a block left over from an undone operation
                ++m_block;
                m_used = 0;
                continue;
            }
        }
        // Only reached when no kept block remains; the new block becomes the current one, filled
        // from its start.
        const std::size_t size = nextBlockSize(m_blocks.size(), c_firstBlockSize, c_blockSize, objectSize);
        m_blocks.push_back(Block{std::unique_ptr<std::byte[]>(new std::byte[size]), size});
        m_block = m_blocks.size() - 1;
        m_used = 0;
    }
}

// Only valid right after reserve, so m_used is at least 1 here and the decrement stays within the
// current block.
void SearchTree::Pool::unreserve(std::size_t& count) noexcept {
    --m_used;
    --count;
}

void SearchTree::Pool::shrinkTo(std::size_t& count, std::size_t to) noexcept {
    while (count > to) {
        // Stepping back treats the earlier block as full, by whole objects: a 1024-byte block of
        // 48-byte objects holds 21. Emptied blocks are kept for reuse by reserve.
        while (m_used == 0) {  // the block before is full
            --m_block;
            m_used = m_blocks[m_block].size / m_objectSize;
        }
        --m_used;
        --count;
        // The counters drop before the destructor runs, so objects go newest first.
        m_destroy(m_blocks[m_block].data.get() + m_used * m_objectSize);
    }
}

void* SearchTree::ByteArena::allocate(std::size_t& block, std::size_t& used, std::size_t size, std::size_t alignment) {
    // An empty list takes no space and gets nullptr.
    if (size == 0) return nullptr;
    for (;;) {
        if (block < m_blocks.size()) {
            const Block& current = m_blocks[block];
            // Rounds the position up to the alignment: 13 bytes used with alignment 8 gives offset
            // 16.
            const std::size_t offset = (used + alignment - 1) / alignment * alignment;
            // Comparing offset with the size first keeps current.size - offset from wrapping below
            // zero.
            if (offset <= current.size && size <= current.size - offset) {
                used = offset + size;
                return current.data.get() + offset;
            }
            if (block + 1 < m_blocks.size()) {  // a block left over from an undone operation
                ++block;
                used = 0;
                continue;
            }
        }
        const std::size_t blockSize = nextBlockSize(m_blocks.size(), c_firstBlockSize, c_blockSize, size);
        m_blocks.push_back(Block{std::unique_ptr<std::byte[]>(new std::byte[blockSize]), blockSize});
        block = m_blocks.size() - 1;
        used = 0;
    }
}

void SearchTree::rollback(const Mark& to) noexcept {
    for (std::size_t i = 0; i < m_pools.size(); ++i) m_pools[i].shrinkTo(m_now.made[i], to.made[i]);
    // The arena position only moves back, never forward to a later mark; the bytes stay in their
    // blocks for the next allocate.
    if (to.bytesBlock < m_now.bytesBlock || (to.bytesBlock == m_now.bytesBlock && to.bytesUsed < m_now.bytesUsed)) {
        m_now.bytesBlock = to.bytesBlock;
        m_now.bytesUsed = to.bytesUsed;
    }
}

std::shared_ptr<SearchTree> SearchTree::Create(const std::shared_ptr<Connection>& connection,
                                               std::shared_ptr<Options> options, LDAPMessage* chain) {
    std::vector<LDAPMessage*> chains;
    // A null chain gives a tree with no chains.
    if (chain != nullptr) {
        try {
            chains.push_back(chain);
        } catch (...) {
            (void)connection->api().ldap_msgfree(chain);
            throw;
        }
    }
    return Create(connection, std::move(options), std::move(chains));
}

std::shared_ptr<SearchTree> SearchTree::Create(const std::shared_ptr<Connection>& connection,
                                               std::shared_ptr<Options> options, std::vector<LDAPMessage*> chains) {
    std::unique_ptr<SearchTree> tree;
    try {
        // Built with no chains so that, if construction throws, the catch below is the only owner
        // that frees them.
        tree.reset(new SearchTree(connection, std::move(options), {}));
    } catch (...) {
        // The tree was not made: nothing else owns the chains.
        for (LDAPMessage* chain : chains) (void)connection->api().ldap_msgfree(chain);
        throw;
    }
    // From here the search result holds the chains.
    tree->m_searchResult.adopt(std::move(chains));
    return std::shared_ptr<SearchTree>(std::move(tree));  // a failure here leaves the tree to free them
}
bool SearchTree::fetched(std::string_view name) const {
    // An empty request list means all user attributes were asked. Otherwise "*" matches every
    // name, and other names compare through the name table: with {"cn"} requested, "sn" gives
    // false.
    if (m_requested.empty()) return true;
    return std::any_of(m_requested.begin(), m_requested.end(),
                       [&](const std::string& asked) { return asked == "*" || m_names.same(asked, name); });
}

EntryCollectionImpl& SearchTree::entryCollection() {
    // Made in its pool on first use, so it lives as long as the tree.
    if (m_entryCollection == nullptr) m_entryCollection = make<EntryCollectionImpl>();
    return *m_entryCollection;
}

}  // namespace Varnel::Ldap
