// The arrays libldap takes, made from the library's data: the attribute names of a search and the records of
// an add. Every block is the library's own (calloc/free), released by the matching Free call or the owners
// below, never by libldap.
#pragma once

#include <cstddef>
#include <functional>

#include <ldap.h>

#include <varnel/ldap/name_value_collection.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// The null-terminated array of NUL-terminated copies of the names, for a search; nullptr (nothing
/// allocated) for an empty list, which libldap reads as all attributes. Release with FreeStringArray.
/// A name holding a NUL is refused with ArgumentException before anything is allocated. Throws
/// std::bad_alloc, having released what it allocated.
char** StringColl2Array(const StringList& coll);
/// Releases an array of StringColl2Array and every copy in it; nullptr does nothing.
void FreeStringArray(char** ar) noexcept;

/// The null-terminated array of add records, one per name in order, each with all of that name's values
/// in order: text values (mod_op 0), or, for a name with a value added as bytes, every value as bytes
/// (LDAP_MOD_ADD | LDAP_MOD_BVALUES). A name that is empty, holds a NUL or has no values, and a text value
/// holding a NUL, are refused with ArgumentException before anything is allocated. Release with FreeMods.
/// Throws std::bad_alloc, having released what it allocated.
LDAPMod** NameValueCollection2LDAPMods(const NameValueCollection& nvc);
/// Releases an array of NameValueCollection2LDAPMods and sets `*pppMods` to nullptr.
void FreeMods(LDAPMod*** pppMods) noexcept;

/// Test hook: when set, it is asked before each allocation of the two array conversions with the
/// allocation's ordinal (0, 1, ...); returning true makes that allocation fail with std::bad_alloc.
std::function<bool(std::size_t)>& allocationFailureHook();

/// Owns an attribute-name array for one call.
class StringArray {
public:
    explicit StringArray(const StringList& coll) : m_array(StringColl2Array(coll)) {}
    StringArray(const StringArray&) = delete;
    StringArray& operator=(const StringArray&) = delete;
    ~StringArray() { FreeStringArray(m_array); }
    [[nodiscard]] char** get() const noexcept { return m_array; }

private:
    char** m_array;
};

/// Owns a modification array for one call.
class ModArray {
public:
    explicit ModArray(const NameValueCollection& nvc) : m_mods(NameValueCollection2LDAPMods(nvc)) {}
    ModArray(const ModArray&) = delete;
    ModArray& operator=(const ModArray&) = delete;
    ~ModArray() { reset(); }
    [[nodiscard]] LDAPMod** get() const noexcept { return m_mods; }
    void reset() noexcept {
        if (m_mods) FreeMods(&m_mods);
    }

private:
    LDAPMod** m_mods;
};

}  // namespace Varnel::Ldap
