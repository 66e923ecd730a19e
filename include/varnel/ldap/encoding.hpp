// Text encoding of attribute values: turns UTF-8 text into the bytes a value holds and back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <varnel/ldap/export.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// A small value type naming a text encoding. UTF8() is the default and converts by plain copy (malformed
/// UTF-8 is decoded to U+FFFD replacement characters); any other encoding is one that ICU knows by name
/// ("ISO-8859-1", "UTF-16LE", ...). Conversions never stop at a zero byte, add no terminator and no
/// byte-order mark; "UTF-16" and "UTF-32" are read and written big-endian, so a leading U+FEFF is text, not a
/// mark. Text becomes bytes that read back as exactly that text, or is refused: no character is dropped or
/// replaced.
///
/// @par Lifetime
/// A small value: copies are cheap.
/// @par Threads
/// An Encoding may be shared between threads.
class VARNEL_LDAP_EXPORT Encoding {
public:
    /// UTF-8, the default.
    [[nodiscard]] static Encoding UTF8();
    /// The encoding ICU knows under `name`.
    /// @throws ArgumentException when ICU has no converter for it.
    [[nodiscard]] static Encoding ForName(const std::string& name);

    /// UTF-8.
    Encoding() = default;

    /// The canonical name: "UTF-8" for the default, ICU's canonical name otherwise.
    [[nodiscard]] const std::string& get_Name() const noexcept { return m_name; }
    /// True for UTF-8, which converts by plain copy.
    [[nodiscard]] bool IsUTF8() const noexcept { return m_utf8; }

    /// The whole UTF-8 text `text` in this encoding.
    /// @throws ArgumentException when the text holds a character the encoding cannot represent (nothing is
    ///     substituted for it) or ICU cannot convert it.
    [[nodiscard]] ByteArray GetBytes(std::string_view text) const;
    /// The bytes decoded into UTF-8 text; malformed input gives replacement characters.
    [[nodiscard]] std::string GetString(std::span<const std::uint8_t> bytes) const;

    /// The same encoding: the same canonical name.
    friend bool operator==(const Encoding& a, const Encoding& b) noexcept { return a.m_name == b.m_name; }

private:
    Encoding(std::string name, bool utf8) : m_name(std::move(name)), m_utf8(utf8) {}
    std::string m_name = "UTF-8";
    bool m_utf8 = true;
};

}  // namespace Varnel::Ldap
