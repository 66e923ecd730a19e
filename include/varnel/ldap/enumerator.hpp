// Enumerators of the model collections and the iterator adapter behind begin()/end().
#pragma once

#include <cstddef>
#include <iterator>
#include <memory>

namespace Varnel::Ldap {

/// The enumeration protocol of a collection: MoveNext, then get_Current. An enumerator keeps the objects of
/// its search alive. Enumerators of the entry and value collections fail fast: once their collection's list
/// has changed, MoveNext throws InvalidOperationException.
///
/// @par Lifetime
/// An enumerator keeps the objects of its search alive.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
template <class T>
class Enumerator {
public:
    virtual ~Enumerator() = default;
    /// Moves to the next element; false at the end.
    /// @throws InvalidOperationException once the collection's list has changed (entry and value
    ///     collections).
    virtual bool MoveNext() = 0;
    /// The element moved to.
    /// @throws InvalidOperationException before the first MoveNext or after the end.
    [[nodiscard]] virtual std::shared_ptr<T> get_Current() const = 0;
};

/// Input iterator over an Enumerator, so that collections work with range-for. It walks the collection the
/// way its enumerator does, failing fast where the enumerator does.
///
/// @par Lifetime
/// It holds its enumerator and its current element, and each of them holds the search, so an iterator kept
/// alone still walks.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
template <class T>
class EnumeratorIterator {
public:
    /// An input iterator.
    using iterator_category = std::input_iterator_tag;
    /// What it hands out: the element.
    using value_type = std::shared_ptr<T>;
    /// For the iterator concepts; never used to measure.
    using difference_type = std::ptrdiff_t;
    /// A pointer to the current element's pointer.
    using pointer = const value_type*;
    /// The current element, held by the iterator.
    using reference = const value_type&;

    /// The end.
    EnumeratorIterator() = default;
    /// The first element of `e`'s walk (MoveNext now).
    /// @throws InvalidOperationException as MoveNext does.
    explicit EnumeratorIterator(std::shared_ptr<Enumerator<T>> e) : m_enumerator(std::move(e)) { advance(); }

    /// The current element.
    reference operator*() const { return m_current; }
    /// The current element's pointer.
    pointer operator->() const { return &m_current; }
    /// Moves to the next element.
    /// @throws InvalidOperationException once the collection's list has changed.
    EnumeratorIterator& operator++() {
        advance();
        return *this;
    }
    /// The same, without a result: the range can be walked once.
    void operator++(int) { advance(); }
    /// True for the same walk at the same place; every iterator at the end is equal to end().
    friend bool operator==(const EnumeratorIterator& a, const EnumeratorIterator& b) noexcept {
        return a.m_enumerator == b.m_enumerator;
    }

private:
    void advance() {
        if (m_enumerator && m_enumerator->MoveNext()) {
            m_current = m_enumerator->get_Current();
        } else {
            m_enumerator.reset();
            m_current.reset();
        }
    }
    std::shared_ptr<Enumerator<T>> m_enumerator;
    std::shared_ptr<T> m_current;
};

}  // namespace Varnel::Ldap
