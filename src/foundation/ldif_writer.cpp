// LdifWriter: entries as LDIF text (RFC 2849), values that are not safe text in base64. Needs no server.
#include <varnel/ldap/ldif.hpp>

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <varnel/ldap/attribute.hpp>
#include <varnel/ldap/attribute_collection.hpp>
#include <varnel/ldap/entry.hpp>
#include <varnel/ldap/entry_collection.hpp>
#include <varnel/ldap/value.hpp>
#include <varnel/ldap/value_collection.hpp>

#include "foundation/name_key.hpp"

namespace Varnel::Ldap {

namespace {

constexpr std::string_view c_base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void appendBase64(std::string& out, std::string_view bytes) {
    std::size_t i = 0;
    const auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
        for (int shift = 18; shift >= 0; shift -= 6) out += c_base64Alphabet[(n >> shift) & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        const std::uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
        out += c_base64Alphabet[(n >> 18) & 63];
        out += c_base64Alphabet[(n >> 12) & 63];
        out += rest == 2 ? c_base64Alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
}

// RFC 2849's SAFE-STRING, narrowed as ldapsearch narrows it: printable ASCII only, no leading space, colon or
// less-than sign, no trailing space. Anything else is written in base64.
bool isSafe(std::string_view value) noexcept {
    if (value.empty()) return true;
    const auto first = static_cast<unsigned char>(value.front());
    if (first == ' ' || first == ':' || first == '<' || value.back() == ' ') return false;
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x20 && b < 0x7F;
    });
}

// Passwords are written in base64 whatever they hold, as ldapsearch writes them: not legible at a glance.
bool alwaysBase64(std::string_view name) noexcept {
    const std::string_view type = name.substr(0, name.find(';'));
    return sameName(type, "userPassword") || type == "2.5.4.35";
}

std::string_view asText(std::span<const std::uint8_t> bytes) noexcept {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

LdifWriter::LdifWriter(std::ostream& out, LdifWriterOptions options) : m_out(&out), m_options(options) {}

void LdifWriter::line(std::string_view name, std::string_view value) {
    std::string& text = m_buffer;
    text.assign(name);
    if (isSafe(value) && !alwaysBase64(name)) {
        text += ':';
        if (!value.empty()) {
            text += ' ';
            text += value;
        }
    } else {
        text += ":: ";
        appendBase64(text, value);
    }
    const std::size_t width = m_options.lineWidth;
    if (width < 2 || text.size() <= width) {
        text += '\n';
        m_out->write(text.data(), static_cast<std::streamsize>(text.size()));
        return;
    }
    // Folded: the first line holds `width` bytes, each continuation line a space and width - 1 more.
    m_out->write(text.data(), static_cast<std::streamsize>(width));
    for (std::size_t at = width; at < text.size(); at += width - 1) {
        m_out->put('\n');
        m_out->put(' ');
        m_out->write(text.data() + at, static_cast<std::streamsize>(std::min(width - 1, text.size() - at)));
    }
    m_out->put('\n');
}

void LdifWriter::Write(Entry& entry) {
    if (!m_started && m_options.versionLine) *m_out << "version: 1\n\n";
    m_started = true;
    line("dn", entry.get_DN());
    for (const auto& attribute : *entry.get_Attributes()) {
        const std::string name = attribute->get_Name();
        // Each value is written from its bytes in place, no copy.
        for (const auto& value : *attribute->get_Values()) line(name, asText(value->get_BinaryView()));
    }
    m_out->put('\n');
}

void LdifWriter::Write(EntryCollection& entries) {
    for (const auto& entry : entries) Write(*entry);
}

}  // namespace Varnel::Ldap
