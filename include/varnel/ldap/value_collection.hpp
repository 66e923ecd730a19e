// The values of one attribute.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <varnel/ldap/enumerator.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/types.hpp>
#include <varnel/ldap/value.hpp>

namespace Varnel::Ldap {

/// The values of one attribute in server order, then added values in the order added. Add creates the value
/// on the server before it is listed. A collection whose last value was deleted counts as deleted.
///
/// The enumerator fails fast with InvalidOperationException once a value is added or removed.
///
/// @par Lifetime
/// A handle keeps the whole search alive. Dispose (its own or its attribute's) disposes every value.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT ValueCollection {
public:
    virtual ~ValueCollection() = default;

    /// Creates a value with these bytes on the server and appends it.
    /// @throws IndexOutOfRangeException for no bytes, before anything is sent.
    /// @throws LdapNetworkLibraryException when the server refuses; nothing changes in memory.
    virtual std::shared_ptr<Value> Add(const ByteArray& newValue) = 0;
    /// Creates a value with this text (in the client's encoding) on the server and appends it.
    /// @throws IndexOutOfRangeException for empty text, before anything is sent.
    /// @throws LdapNetworkLibraryException when the server refuses; nothing changes in memory.
    virtual std::shared_ptr<Value> Add(const std::string& newValue) = 0;
    /// Creates a value with the whole content of the file on the server and appends it.
    /// @throws std::filesystem::filesystem_error when the file cannot be read.
    /// @throws IndexOutOfRangeException for an empty file, before anything is sent.
    virtual std::shared_ptr<Value> AddFromFile(const std::string& filename) = 0;
    /// Copies the values into `array` from position `index`; nothing is written when it throws.
    /// @throws ArgumentOutOfRangeException when `index` is not below the array's length.
    /// @throws ArgumentException when the values do not fit.
    /// @throws IndexOutOfRangeException for a negative `index`.
    virtual void CopyTo(std::span<std::shared_ptr<Value>> array, std::int32_t index) = 0;
    /// The number of values.
    [[nodiscard]] virtual std::int32_t get_Count() = 0;
    /// The value at that position.
    /// @throws LdapException ("The parameter is out of bounds.") outside the collection.
    [[nodiscard]] virtual std::shared_ptr<Value> get_Item(std::int32_t index) = 0;
    /// Always false: no collection of the library is synchronised.
    [[nodiscard]] virtual bool get_IsSynchronized() = 0;
    /// The collection itself.
    [[nodiscard]] virtual ValueCollection& get_SyncRoot() = 0;
    /// An enumerator over the values; it fails fast once a value is added or removed.
    [[nodiscard]] virtual std::unique_ptr<Enumerator<Value>> GetEnumerator() = 0;
    /// Disposes the collection and its values. No server call; never throws.
    virtual void Dispose() = 0;

    /// Range-for over the values, failing fast as the enumerator does.
    [[nodiscard]] EnumeratorIterator<Value> begin() { return EnumeratorIterator<Value>(GetEnumerator()); }
    /// The end of the range.
    [[nodiscard]] EnumeratorIterator<Value> end() { return {}; }
    /// get_Item(index).
    [[nodiscard]] std::shared_ptr<Value> operator[](std::int32_t index) { return get_Item(index); }

protected:
    ValueCollection() = default;
};

/// Range-for over an attribute's values as get_Values returns them: `for (const auto& v : a->get_Values())`.
/// Each iterator keeps the search alive; a null pointer is an empty range.
/// @{
[[nodiscard]] inline EnumeratorIterator<Value> begin(const std::shared_ptr<ValueCollection>& values) {
    return values ? values->begin() : EnumeratorIterator<Value>();
}
[[nodiscard]] inline EnumeratorIterator<Value> end(const std::shared_ptr<ValueCollection>&) { return {}; }
/// @}

}  // namespace Varnel::Ldap
