// One value of one attribute of one directory entry.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include <varnel/ldap/export.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// A value holds its bytes in memory, exactly as the server sent them or as they were last written, and
/// offers them as bytes, as text in the client's encoding (read at each call) and as a file. Every change
/// goes to the server first with one modify request; the bytes in memory change only when the server has
/// accepted it, and a change to the bytes already held sends nothing.
///
/// After Dispose, or disposal of a parent, every operation but Dispose throws ObjectDisposedException. After
/// Delete, or after its attribute or entry was deleted, operations throw LdapException with no message.
/// Operations that reach the server throw InvalidStateException after Client::Disconnect, and
/// LdapNetworkLibraryException when the server refuses (the bytes in memory stay as they were).
///
/// @par Lifetime
/// A Value handle keeps the whole search it came from alive (its collection, attribute, entry and the
/// connection object). Dispose, or disposal of a parent, retires it.
/// @par Threads
/// Not thread-safe: use it on the thread that uses its client.
class VARNEL_LDAP_EXPORT Value {
public:
    virtual ~Value() = default;

    /// Deletes this value on the server, marks it deleted and removes it from its collection; deleting the
    /// last value of an attribute removes the attribute from its entry.
    virtual void Delete() = 0;
    /// Changes the value to the whole content of the file.
    /// @throws std::filesystem::filesystem_error when the file cannot be read.
    /// @throws IndexOutOfRangeException for an empty file, before anything is sent.
    virtual void ReadFromFile(const std::string& filename) = 0;
    /// Writes the bytes held to the file, creating or truncating it. No server call.
    /// @throws std::filesystem::filesystem_error when the file cannot be written.
    virtual void WriteToFile(const std::string& filename) = 0;
    /// A copy of the bytes held.
    [[nodiscard]] virtual ByteArray get_BinaryValue() = 0;
    /// Changes the value to these bytes.
    /// @throws IndexOutOfRangeException for no bytes, before anything is sent.
    virtual void set_BinaryValue(const ByteArray& value) = 0;
    /// The bytes held, decoded with the client's encoding.
    [[nodiscard]] virtual std::string get_StringValue() = 0;
    /// Changes the value to the text in the client's encoding.
    /// @throws IndexOutOfRangeException for empty text, before anything is sent.
    /// @throws ArgumentException for text the encoding cannot represent.
    virtual void set_StringValue(const std::string& value) = 0;
    /// The number of bytes held.
    [[nodiscard]] virtual std::int32_t get_RawByteSize() = 0;
    /// Drops the bytes held and retires the object. No server call; never throws.
    virtual void Dispose() = 0;
    // Operations added later go last: programs built against an earlier version of this header keep calling
    // the ones above.
    /// The bytes held, without a copy: a view that stays valid while this value is alive and unchanged. A
    /// change of the value (set_BinaryValue, set_StringValue, ReadFromFile, a Modify or Rename that rewrites
    /// it), its Dispose, or the end of its search ends the view; take it again after a change. The guards of
    /// get_BinaryValue apply.
    /// @par Lifetime
    /// The view lives as long as the value is alive and unchanged.
    [[nodiscard]] virtual std::span<const std::uint8_t> get_BinaryView() = 0;

protected:
    Value() = default;
};

}  // namespace Varnel::Ldap
