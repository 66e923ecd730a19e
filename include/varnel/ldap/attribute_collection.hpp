// The attributes of one directory entry.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <varnel/ldap/attribute.hpp>
#include <varnel/ldap/enumerator.hpp>
#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

/// The attributes of one entry in server order, found by name or by position. Names match without regard to
/// letter case. Add writes a first value to the server; adding under a name already present merges the value
/// into the attribute already there.
///
/// @par Attribute options
/// A name with options is the name the server sent, options and all: "userCertificate;binary" and
/// "cn;lang-en" are found by exactly that name (in any letter case), and get_Item("cn") does not find
/// "cn;lang-en", nor the other way round. The range option is the exception: an attribute the server sends in
/// ranges (Active Directory sends "member;range=0-1499" for a group of more than 1,500 members) is gathered
/// whole when the entry's attributes are first read, with base searches of the entry for the further ranges
/// ("member;range=1500-*", ...), and is held under its name without the range option: get_Item("member")
/// holds every value, and its changes send exactly what changes. Only a range the search asked for itself
/// ("member;range=0-99" among its attributes) stays as the server sent it. A further range the server refuses
/// throws its error; one that does not follow on from the last throws LdapNetworkLibraryException with code
/// -4 (a decoding error).
///
/// @par Lifetime
/// A handle keeps the whole search alive. Dispose (its own or its entry's) disposes every attribute. The
/// enumerator walks a copy taken when it was made.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT AttributeCollection {
public:
    virtual ~AttributeCollection() = default;

    /// Adds `value` to the attribute `attributeName` on the server and returns the attribute.
    /// @throws LdapNetworkLibraryException when the server refuses; nothing changes in memory.
    /// @throws IndexOutOfRangeException for empty text, before anything is sent.
    virtual std::shared_ptr<Attribute> Add(const std::string& attributeName, const std::string& value) = 0;
    /// Adds the whole content of the file as a value of `attributeName` on the server and returns the
    /// attribute.
    /// @throws std::filesystem::filesystem_error when the file cannot be read.
    /// @throws IndexOutOfRangeException for an empty file, before anything is sent.
    virtual std::shared_ptr<Attribute> AddFromFile(const std::string& attributeName, const std::string& filename) = 0;
    /// Copies the attributes into `array` from position `index`.
    /// @throws ArgumentOutOfRangeException when `index` is not below the array's length.
    /// @throws ArgumentException when the attributes do not fit.
    /// @throws IndexOutOfRangeException for a negative `index`. Nothing is written when it throws.
    virtual void CopyTo(std::span<std::shared_ptr<Attribute>> array, std::int32_t index) = 0;
    /// True when the entry has an attribute of that name.
    [[nodiscard]] virtual bool Exists(const std::string& attributeName) = 0;
    /// The number of attributes.
    [[nodiscard]] virtual std::int32_t get_Count() = 0;
    /// The attribute of that name, or nullptr when the entry has none.
    [[nodiscard]] virtual std::shared_ptr<Attribute> get_Item(const std::string& index) = 0;
    /// The attribute at that position.
    /// @throws LdapException ("The parameter is out of bounds.") outside the collection.
    [[nodiscard]] virtual std::shared_ptr<Attribute> get_Item(std::int32_t index) = 0;
    /// Always false: no collection of the library is synchronised.
    [[nodiscard]] virtual bool get_IsSynchronized() = 0;
    /// The collection itself.
    [[nodiscard]] virtual AttributeCollection& get_SyncRoot() = 0;
    /// An enumerator over the attributes as they are now.
    [[nodiscard]] virtual std::unique_ptr<Enumerator<Attribute>> GetEnumerator() = 0;
    /// Disposes the collection and its attributes. No server call; never throws.
    virtual void Dispose() = 0;

    /// Range-for over the attributes: the first iterator.
    [[nodiscard]] EnumeratorIterator<Attribute> begin() { return EnumeratorIterator<Attribute>(GetEnumerator()); }
    /// The end of the range.
    [[nodiscard]] EnumeratorIterator<Attribute> end() { return {}; }
    /// get_Item(index).
    [[nodiscard]] std::shared_ptr<Attribute> operator[](std::int32_t index) { return get_Item(index); }
    /// get_Item(name).
    [[nodiscard]] std::shared_ptr<Attribute> operator[](const std::string& name) { return get_Item(name); }
    /// get_Item(name).
    [[nodiscard]] std::shared_ptr<Attribute> operator[](const char* name) { return get_Item(std::string(name)); }

protected:
    AttributeCollection() = default;
};

/// Range-for over an entry's attributes as get_Attributes returns them: `for (const auto& a :
/// entry->get_Attributes())`. Each iterator keeps the search alive; a null pointer is an empty range.
/// @{
[[nodiscard]] inline EnumeratorIterator<Attribute> begin(const std::shared_ptr<AttributeCollection>& attributes) {
    return attributes ? attributes->begin() : EnumeratorIterator<Attribute>();
}
[[nodiscard]] inline EnumeratorIterator<Attribute> end(const std::shared_ptr<AttributeCollection>&) { return {}; }
/// @}

}  // namespace Varnel::Ldap
