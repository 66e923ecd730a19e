#include <unicode/utf8.h>

#include <cstddef>
#include <string_view>
#include <varnel/ldap/encoding.hpp>
#include <varnel/ldap/exceptions.hpp>

#include "foundation/unicode_services.hpp"

namespace Varnel::Ldap {

namespace {

constexpr std::string_view c_utf8Name = "UTF-8";

}  // namespace

bool isWellFormedUtf8(std::span<const std::uint8_t> bytes) noexcept {
    const std::uint8_t* data = bytes.data();
    const auto length = static_cast<std::int64_t>(bytes.size());
    for (std::int64_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(data, i, length, c);
        if (c < 0) return false;
    }
    return true;
}

Encoding Encoding::UTF8() { return Encoding(std::string(c_utf8Name), true); }

Encoding Encoding::ForName(const std::string& name) {
    // ICU reads an empty name as "the platform's default converter", and the name travels as a C string:
    // neither would name the encoding the caller wrote.
    if (name.empty() || name.find('\0') != std::string::npos) {
        throw ArgumentException("'" + name + "' is not a supported encoding name.");
    }
    if (name == c_utf8Name) return UTF8();  // ICU's own name for it: no need to load ICU to learn that
    std::string canonical = unicode().CanonicalEncodingName(name);
    if (canonical == c_utf8Name) return UTF8();
    return Encoding(std::move(canonical), false);
}

ByteArray Encoding::GetBytes(std::string_view text) const {
    if (m_utf8) return ByteArray(text.begin(), text.end());
    ByteArray bytes = unicode().FromUtf8(m_name, text);
    // ICU drops some characters it cannot map without calling back (default-ignorable ones such as U+200B in
    // a subset encoding), and malformed UTF-8 input would come out as replacement characters: what does not
    // read back as the very same text is refused, so nothing is changed silently.
    if (GetString(bytes) != text) {
        throw ArgumentException("The text holds a character that the encoding cannot represent.");
    }
    return bytes;
}

std::string Encoding::GetString(std::span<const std::uint8_t> bytes) const {
    if (m_utf8 && isWellFormedUtf8(bytes))
        return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // Malformed UTF-8 goes through ICU's UTF-8 converter like any other encoding, which puts U+FFFD in place
    // of every ill-formed sequence.
    return unicode().ToUtf8(m_name, bytes);
}

}  // namespace Varnel::Ldap
