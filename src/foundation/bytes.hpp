// Byte comparison of values: two values are the same value when they hold the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace Varnel::Ldap {

/// Same length and same bytes.
/// The value of one hexadecimal digit, either case; -1 for any other character.
inline int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

inline bool IsEqual(std::span<const std::uint8_t> value1, std::span<const std::uint8_t> value2) noexcept {
    return std::equal(value1.begin(), value1.end(), value2.begin(), value2.end());
}

}  // namespace Varnel::Ldap
