// An entry's attributes and values read in place, without an object for each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <span>
#include <string_view>

#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

/// The values of one attribute as bytes, read where the entry holds them: a random-access range of
/// `std::span<const std::uint8_t>`, with no object and no copy per value. Each span stays valid as a
/// Value::get_BinaryView would: while the search is alive and the value unchanged.
class ValueViews {
public:
    /// How the bytes of the value at `index` of `items` are read: the list's own layout is the library's.
    using Reader = std::span<const std::uint8_t> (*)(const void* items, std::size_t index) noexcept;

    /// Steps through the values in order.
    class iterator {
    public:
        /// The iterator's category.
        using iterator_category = std::random_access_iterator_tag;
        /// The element: a value's bytes.
        using value_type = std::span<const std::uint8_t>;
        /// The distance between two positions.
        using difference_type = std::ptrdiff_t;
        /// An iterator over ValueViews gives values, not references.
        using reference = value_type;

        /// A position in no range.
        iterator() = default;
        /// The bytes of the value at this position.
        reference operator*() const noexcept { return m_views->operator[](m_index); }
        /// The bytes of the value `n` positions on.
        reference operator[](difference_type n) const noexcept {
            return m_views->operator[](m_index + static_cast<std::size_t>(n));
        }
        /// The next value.
        iterator& operator++() noexcept {
            ++m_index;
            return *this;
        }
        /// The next value; returns the position before.
        iterator operator++(int) noexcept {
            iterator before = *this;
            ++m_index;
            return before;
        }
        /// The value before.
        iterator& operator--() noexcept {
            --m_index;
            return *this;
        }
        /// The value before; returns the position before the step.
        iterator operator--(int) noexcept {
            iterator before = *this;
            --m_index;
            return before;
        }
        /// Moves `n` values on.
        iterator& operator+=(difference_type n) noexcept {
            m_index += static_cast<std::size_t>(n);
            return *this;
        }
        /// Moves `n` values back.
        iterator& operator-=(difference_type n) noexcept {
            m_index -= static_cast<std::size_t>(n);
            return *this;
        }
        /// The position `n` values on.
        friend iterator operator+(iterator at, difference_type n) noexcept { return at += n; }
        /// The position `n` values on.
        friend iterator operator+(difference_type n, iterator at) noexcept { return at += n; }
        /// The position `n` values back.
        friend iterator operator-(iterator at, difference_type n) noexcept { return at -= n; }
        /// The number of values from `b` to `a`.
        friend difference_type operator-(const iterator& a, const iterator& b) noexcept {
            return static_cast<difference_type>(a.m_index) - static_cast<difference_type>(b.m_index);
        }
        /// Two positions of the same range, in order.
        friend auto operator<=>(const iterator& a, const iterator& b) noexcept { return a.m_index <=> b.m_index; }
        /// The same position of the same range.
        friend bool operator==(const iterator& a, const iterator& b) noexcept { return a.m_index == b.m_index; }

    private:
        friend class ValueViews;
        iterator(const ValueViews* views, std::size_t index) noexcept : m_views(views), m_index(index) {}
        const ValueViews* m_views = nullptr;
        std::size_t m_index = 0;
    };

    /// No values.
    ValueViews() = default;
    /// `count` values of `items`, each read through `reader` (made by the library).
    ValueViews(const void* items, std::size_t count, Reader reader) noexcept
        : m_items(items), m_count(count), m_reader(reader) {}

    /// The number of values.
    [[nodiscard]] std::size_t size() const noexcept { return m_count; }
    /// True when the attribute holds no value.
    [[nodiscard]] bool empty() const noexcept { return m_count == 0; }
    /// The bytes of the value at `index` (less than size()).
    std::span<const std::uint8_t> operator[](std::size_t index) const noexcept { return m_reader(m_items, index); }
    /// The first value's bytes (the range is not empty).
    [[nodiscard]] std::span<const std::uint8_t> front() const noexcept { return m_reader(m_items, 0); }
    /// The first value.
    [[nodiscard]] iterator begin() const noexcept { return {this, 0}; }
    /// Past the last value.
    [[nodiscard]] iterator end() const noexcept { return {this, m_count}; }

private:
    const void* m_items = nullptr;
    std::size_t m_count = 0;
    Reader m_reader = nullptr;
};

/// One attribute of an entry: its name with any options, as the entry holds it, and its values.
struct AttributeView {
    /// The attribute's name ("mail", "userCertificate;binary").
    std::string_view name;
    /// Its values, in the order held.
    ValueViews values;
};

/// Every attribute of one entry with its values, read in place (Entry::get_AttributeViews): a single-pass
/// range for range-for. No Attribute or Value object is made and no byte is copied, so it is the cheapest way
/// to read a whole entry; take get_Attributes for an object to change or keep.
///
/// @par Lifetime
/// The range keeps its search alive. Each AttributeView, and its ValueViews, is valid until the walk moves on
/// to the next attribute; the name and the spans of the bytes stay valid while the search is alive and the
/// entry's values unchanged.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT AttributeViews {
public:
    /// What walks the attributes: the library's, over the entry's message or its attribute collection.
    class Walk {
    public:
        virtual ~Walk() = default;
        /// Reads the next attribute into `into`; false after the last.
        virtual bool Next(AttributeView& into) = 0;

    protected:
        Walk() = default;
        /// Copies the walk's own state (for a walk the library makes).
        Walk(const Walk&) = default;
        /// Copies the walk's own state (for a walk the library makes).
        Walk& operator=(const Walk&) = default;
    };

    /// Steps through the attributes; a step reads the next one (and may throw as get_Attributes does).
    class iterator {
    public:
        /// The iterator's category: the attributes are read once, in order.
        using iterator_category = std::input_iterator_tag;
        /// The element.
        using value_type = AttributeView;
        /// The distance between two positions.
        using difference_type = std::ptrdiff_t;

        /// A position in no range.
        iterator() = default;
        /// The attribute at this position.
        const AttributeView& operator*() const noexcept { return m_views->m_current; }
        /// The attribute at this position.
        const AttributeView* operator->() const noexcept { return &m_views->m_current; }
        /// Reads the next attribute.
        iterator& operator++() {
            m_views->step();
            return *this;
        }
        /// Reads the next attribute.
        void operator++(int) { m_views->step(); }
        /// True after the last attribute.
        friend bool operator==(const iterator& at, std::default_sentinel_t) noexcept { return at.done(); }

    private:
        friend class AttributeViews;
        [[nodiscard]] bool done() const noexcept { return m_views == nullptr || m_views->m_done; }
        explicit iterator(AttributeViews* views) noexcept : m_views(views) {}
        AttributeViews* m_views = nullptr;
    };

    /// A range over `walk`, which `keepAlive` keeps valid (made by the library).
    AttributeViews(std::shared_ptr<void> keepAlive, std::unique_ptr<Walk> walk);
    /// Takes over the walk of `other`, which is left with none (an empty range).
    AttributeViews(AttributeViews&& other) noexcept;
    /// Takes over the walk of `other`, which is left with none; this range's own walk and search are let go.
    AttributeViews& operator=(AttributeViews&& other) noexcept;
    ~AttributeViews();

    /// Reads the first attribute not yet read, and points at it. The range is single-pass: a second begin()
    /// goes on from where the first left off.
    /// @throws LdapNetworkLibraryException as get_Attributes does: an entry message that cannot be read, or a
    ///     further range of an attribute sent in ranges that cannot be fetched.
    iterator begin();
    /// After the last attribute.
    [[nodiscard]] std::default_sentinel_t end() const noexcept { return {}; }

private:
    void step();

    std::shared_ptr<void> m_keepAlive;  // declared first: the walk goes before the search it reads
    std::unique_ptr<Walk> m_walk;
    AttributeView m_current;
    bool m_started = false;
    bool m_done = false;
};

}  // namespace Varnel::Ldap
