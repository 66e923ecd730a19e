/*
 * Keys and compares attribute names case-insensitively, and takes apart attribute descriptions of
 * the form type;option;option. A name that is pure ASCII, or not well-formed UTF-8, is folded by
 * lowering A to Z only, while other names go through Unicode case folding, and both comparison and
 * the option scans build on that folding. Range options are matched with the same case-insensitive
 * rule: parseRangeOption reads the bounds of the first one and rebuilds the description without
 * it, while holdsPartOfValues only asks whether one is present.
 */
#include "foundation/name_key.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "foundation/unicode_services.hpp"

namespace Varnel::Ldap {

namespace {

bool isAscii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

char asciiLower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::string foldName(std::string_view name) {
    std::string key;
    // Names that are not well-formed UTF-8 are folded in their ASCII letters only: decoding them would turn
    // different malformed bytes into the same replacement character and so make different names one name.
    if (isAscii(name) || !isWellFormedUtf8(name)) {
        // Almost every attribute name is ASCII: fold byte by byte, without the locale-dependent tolower.
        key.resize(name.size());
        std::transform(name.begin(), name.end(), key.begin(), asciiLower);
        return key;
    }
    return unicode().FoldCase(name);
}

bool sameName(std::string_view a, std::string_view b) {
    if (isAscii(a) && isAscii(b)) {
        // Both sides are ASCII here, and ASCII folding keeps the byte length, so different sizes
        // can never be the same name.
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); });
    }
    return foldName(a) == foldName(b);
}

// For "member;range=0-999" this gives "member"; with no semicolon, find returns npos and substr
// keeps the whole text.
std::string_view attributeType(std::string_view description) noexcept {
    return description.substr(0, description.find(';'));
}

namespace {

bool readPosition(std::string_view text, std::uint64_t& position) noexcept {
    if (text.empty()) return false;
    // from_chars takes no sign or leading space and reports overflow past 64 bits as an error; the
    // end check refuses trailing text such as "12x".
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), position);
    return error == std::errc{} && end == text.data() + text.size();
}

}  // namespace

std::optional<RangeOption> parseRangeOption(std::string_view description) {
    for (std::size_t semicolon = description.find(';'); semicolon != std::string_view::npos;
         semicolon = description.find(';', semicolon + 1)) {
        // Example: for "member;range=0-999;x" the option is "range=0-999", low becomes 0, high
        // becomes 999, and name becomes "member;x".
        const std::size_t end = std::min(description.find(';', semicolon + 1), description.size());
        const std::string_view option = description.substr(semicolon + 1, end - semicolon - 1);
        if (option.size() < 6 || !sameName(option.substr(0, 6), "range=")) continue;
        const std::string_view bounds = option.substr(6);
        const std::size_t dash = bounds.find('-');
        if (dash == std::string_view::npos) return std::nullopt;
        RangeOption range;
        if (!readPosition(bounds.substr(0, dash), range.low)) return std::nullopt;
        const std::string_view high = bounds.substr(dash + 1);
        // A high bound of "*" leaves range.high as RangeOption sets it by default.
        if (high != "*") {
            std::uint64_t last = 0;
            // Refuses reversed bounds such as "range=5-3".
            if (!readPosition(high, last) || last < range.low) return std::nullopt;
            range.high = last;
        }
        range.name.reserve(description.size());
        range.name.append(description.substr(0, semicolon));
        range.name.append(description.substr(end));
        return range;
    }
    return std::nullopt;
}

bool holdsPartOfValues(std::string_view description) noexcept {
    for (std::size_t semicolon = description.find(';'); semicolon != std::string_view::npos;
         semicolon = description.find(';', semicolon + 1)) {
        // substr stops at the end of the text, so the size check skips short options; the bounds
        // are not read, so a malformed range still counts here.
        const std::string_view option = description.substr(semicolon + 1, 6);
        if (option.size() == 6 && sameName(option, "range=")) return true;
    }
    return false;
}

}  // namespace Varnel::Ldap
