// Byte comparison of values: two values are the same value when they hold the same bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <span>

namespace Varnel::Ldap {

/// Same length and same bytes.
inline bool IsEqual(std::span<const std::uint8_t> value1, std::span<const std::uint8_t> value2) noexcept {
    return std::equal(value1.begin(), value1.end(), value2.begin(), value2.end());
}

}  // namespace Varnel::Ldap
