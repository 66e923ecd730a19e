// The enumerators of the model collections, shared by the three of them.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <vector>

#include <varnel/ldap/enumerator.hpp>
#include <varnel/ldap/exceptions.hpp>

#include "model/search_tree.hpp"

namespace Varnel::Ldap {

/// A list of the model's objects in 16 bytes. The list read from a search result is placed in the tree's
/// arena (adopt) and takes no heap allocation; the first change after that moves it to the heap, where it
/// grows as a vector does, so items held elsewhere never change (fixed) and can be walked without a copy.
/// An attribute or an entry holds one of these, so its size counts many times over.
template <class Impl>
class ItemList {
public:
    ItemList() = default;
    ItemList(const ItemList&) = delete;
    ItemList& operator=(const ItemList&) = delete;
    ~ItemList() { release(); }

    /// Takes `count` items at `storage`, which someone else owns and which outlives the list (the tree's
    /// arena), in place of the items held.
    void adopt(Impl** storage, std::size_t count) noexcept {
        release();
        m_items = storage;
        m_size = static_cast<std::uint32_t>(count);
        m_capacity = 0;
    }
    /// Makes room on the heap for `count` items.
    void reserve(std::size_t count) {
        if (count > m_capacity) reallocate(count);
    }

    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    [[nodiscard]] bool empty() const noexcept { return m_size == 0; }
    Impl* operator[](std::size_t i) const noexcept { return m_items[i]; }
    [[nodiscard]] Impl* front() const noexcept { return m_items[0]; }
    [[nodiscard]] Impl* const* begin() const noexcept { return m_items; }
    [[nodiscard]] Impl* const* end() const noexcept { return m_items + m_size; }
    /// True while the items are held elsewhere (adopt): they never change, the list moves when it does.
    [[nodiscard]] bool fixed() const noexcept { return m_capacity == 0; }
    /// A copy, for code that edits a list of its own.
    operator std::vector<Impl*>() const { return std::vector<Impl*>(begin(), end()); }

    void push_back(Impl* item) {
        if (m_size >= m_capacity) reallocate(m_size < 4 ? 4 : std::size_t{m_size} * 2);
        m_items[m_size++] = item;
    }
    /// Removes the item at `position` (an iterator of this list), keeping the order of the others.
    void erase(Impl* const* position) {
        const auto index = static_cast<std::size_t>(position - m_items);
        if (m_capacity == 0) reallocate(m_size);  // items held elsewhere stay as they are
        for (std::size_t i = index; i + 1 < m_size; ++i) m_items[i] = m_items[i + 1];
        --m_size;
    }
    void pop_back() noexcept { --m_size; }

private:
    void reallocate(std::size_t capacity) {
        if (capacity > 0xffffffffU) throw std::length_error("too many items");
        Impl** items = new Impl*[capacity == 0 ? 1 : capacity];
        std::copy(begin(), end(), items);
        release();
        m_items = items;
        m_capacity = static_cast<std::uint32_t>(capacity == 0 ? 1 : capacity);
    }
    void release() noexcept {
        if (m_capacity != 0) delete[] m_items;
        m_capacity = 0;
    }

    Impl** m_items = nullptr;
    std::uint32_t m_size = 0;
    std::uint32_t m_capacity = 0;  // of the heap array; 0 while the items are held elsewhere, or none
};

/// A list that counts its changes, so that enumerators over it can fail fast.
template <class Impl, class List = std::vector<Impl*>>
struct VersionedList {
    List items;
    std::uint64_t version = 0;

    void changed() noexcept { ++version; }
};

/// Walks a collection's live list; once the list has changed, the next MoveNext throws
/// InvalidOperationException. It holds the tree, so the list outlives it.
template <class T, class Impl, class List = std::vector<Impl*>>
class LiveEnumerator final : public Enumerator<T> {
public:
    LiveEnumerator(std::shared_ptr<SearchTree> tree, const VersionedList<Impl, List>& list)
        : m_tree(std::move(tree)), m_list(&list), m_version(list.version) {}

    bool MoveNext() override {
        if (m_list->version != m_version)
            throw InvalidOperationException("Collection was modified; enumeration operation may not execute.");
        if (m_position + 1 < m_list->items.size()) {
            ++m_position;
            m_current = m_list->items[m_position];
            return true;
        }
        m_position = m_list->items.size();
        m_current = nullptr;
        return false;
    }

    [[nodiscard]] std::shared_ptr<T> get_Current() const override {
        if (m_current == nullptr)
            throw InvalidOperationException("Enumeration has either not started or has already finished.");
        return m_tree->handle(static_cast<T*>(m_current));
    }

private:
    std::shared_ptr<SearchTree> m_tree;
    const VersionedList<Impl, List>* m_list;
    std::uint64_t m_version;
    std::size_t m_position = static_cast<std::size_t>(-1);
    Impl* m_current = nullptr;
};

/// The items of a list as they are now, whatever changes later: a fixed list is read in place, any other is
/// copied.
template <class Impl>
class ItemSnapshot {
public:
    explicit ItemSnapshot(const ItemList<Impl>& list) {
        if (list.fixed()) {
            m_items = list.begin();
            m_size = list.size();
        } else {
            m_copy.assign(list.begin(), list.end());
            m_items = m_copy.data();
            m_size = m_copy.size();
        }
    }
    ItemSnapshot(const ItemSnapshot&) = delete;
    ItemSnapshot& operator=(const ItemSnapshot&) = delete;

    [[nodiscard]] std::size_t size() const noexcept { return m_size; }
    Impl* operator[](std::size_t i) const noexcept { return m_items[i]; }

private:
    std::vector<Impl*> m_copy;
    Impl* const* m_items = nullptr;
    std::size_t m_size = 0;
};

/// Walks a list as it was when the enumerator was made; later changes never make it fail.
template <class T, class Impl>
class SnapshotEnumerator final : public Enumerator<T> {
public:
    SnapshotEnumerator(std::shared_ptr<SearchTree> tree, const ItemList<Impl>& list)
        : m_tree(std::move(tree)), m_items(list) {}

    bool MoveNext() override {
        if (m_position + 1 < m_items.size()) {
            ++m_position;
            return true;
        }
        m_position = m_items.size();
        return false;
    }

    [[nodiscard]] std::shared_ptr<T> get_Current() const override {
        if (m_position >= m_items.size())
            throw InvalidOperationException("Enumeration has either not started or has already finished.");
        return m_tree->handle(static_cast<T*>(m_items[m_position]));
    }

private:
    std::shared_ptr<SearchTree> m_tree;  // keeps a list held in its arena alive
    ItemSnapshot<Impl> m_items;
    std::size_t m_position = static_cast<std::size_t>(-1);
};

/// The argument checks every CopyTo shares, in their order: a start at or past the end of the array, too
/// little room, then a negative start (which would write before the array). Nothing is written when any
/// of them throws.
inline void checkCopyTo(std::size_t arrayLength, std::int32_t index, std::size_t count) {
    const auto length = static_cast<std::int64_t>(arrayLength);
    if (index >= length) throw ArgumentOutOfRangeException();
    if (length - index < static_cast<std::int64_t>(count)) throw ArgumentException();
    if (index < 0) throw IndexOutOfRangeException();
}

}  // namespace Varnel::Ldap
