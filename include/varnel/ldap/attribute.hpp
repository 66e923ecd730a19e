// One named attribute of one directory entry.
#pragma once

#include <memory>
#include <string>

#include <varnel/ldap/export.hpp>
#include <varnel/ldap/value_collection.hpp>

namespace Varnel::Ldap {

/// One named attribute of an entry: its name and its values. Its name is as the server sent it, or as the
/// caller wrote it when it was added; it can remove itself, with all its values, from the entry on the server.
///
/// After Delete, get_IsDeleted is true and the other operations throw LdapException with no message.
///
/// @par Lifetime
/// A handle keeps the whole search alive. Dispose (its own or its collection's) disposes its values.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT Attribute {
public:
    virtual ~Attribute() = default;

    /// Removes the attribute with all its values from the entry on the server.
    /// @throws LdapNetworkLibraryException when the server refuses; nothing changes in memory.
    /// @throws InvalidStateException after Client::Disconnect.
    virtual void Delete() = 0;
    /// True once Delete has succeeded.
    [[nodiscard]] virtual bool get_IsDeleted() = 0;
    /// The attribute's name, options included ("cn;lang-en").
    [[nodiscard]] virtual std::string get_Name() = 0;
    /// The value collection, the same object on every call.
    [[nodiscard]] virtual std::shared_ptr<ValueCollection> get_Values() = 0;
    /// Disposes the attribute and its values. No server call; never throws.
    virtual void Dispose() = 0;

protected:
    Attribute() = default;
};

}  // namespace Varnel::Ldap
