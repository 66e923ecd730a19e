/*
 * Checks text against the RFC 4512 shapes of names: keystrings, numeric OIDs and attribute
 * descriptions with options. Each check splits the text at its separator with find and substr and
 * tests each piece; isAttributeDescription tests the part before the first ';' with isOid.
 */
#include "foundation/attribute_syntax.hpp"

namespace Varnel::Ldap {

namespace {

constexpr bool isAlpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
constexpr bool isKeyChar(char c) noexcept { return isAlpha(c) || isDigit(c) || c == '-'; }

bool isKeystring(std::string_view text) noexcept {
    // The first character must be a letter: "cn" passes, "1cn" fails.
    if (text.empty() || !isAlpha(text.front())) return false;
    for (char c : text)
        if (!isKeyChar(c)) return false;
    return true;
}

// One number of a numeric OID: "0", or digits that do not start with 0.
bool isNumber(std::string_view text) noexcept {
    // "0" passes, while "01" and an empty piece (from "2..5" or "2.5.") fail.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return false;
    for (char c : text)
        if (!isDigit(c)) return false;
    return true;
}

}  // namespace

bool isNumericOid(std::string_view text) noexcept {
    std::size_t numbers = 0;
    for (;;) {
        const auto dot = text.find('.');
        // With no dot left, substr(0, npos) takes the whole rest as the last number.
        if (!isNumber(text.substr(0, dot))) return false;
        ++numbers;
        if (dot == std::string_view::npos) return numbers >= 2;
        text.remove_prefix(dot + 1);
    }
}

bool isOid(std::string_view text) noexcept { return isKeystring(text) || isNumericOid(text); }

bool isAttributeDescription(std::string_view text) noexcept {
    const auto semicolon = text.find(';');
    if (!isOid(text.substr(0, semicolon))) return false;
    if (semicolon == std::string_view::npos) return true;
    std::string_view options = text.substr(semicolon + 1);
    for (;;) {
        const auto next = options.find(';');
        const std::string_view option = options.substr(0, next);
        // An empty option, as in "cn;" or "cn;;x", fails the whole description.
        if (option.empty()) return false;
        // Unlike the name, an option may start with a digit or a hyphen.
        for (char c : option)
            if (!isKeyChar(c)) return false;
        if (next == std::string_view::npos) return true;
        options.remove_prefix(next + 1);
    }
}

}  // namespace Varnel::Ldap
