// How deeply a search filter may nest, for every part of the library that sends or builds a filter.
#pragma once

#include <cstddef>
#include <string_view>

namespace Varnel::Ldap {

/// The deepest nesting of parentheses a filter may have. libldap's filter encoder needs memory that grows
/// with the square of the depth, and servers refuse such filters anyway.
inline constexpr std::size_t c_maxFilterDepth = 1000;

/// The deepest nesting of parentheses in a filter text, in one pass. A backslash escapes the character after
/// it: RFC 4515 values write parentheses as \28 and \29, and libldap also reads the older \( and \) forms.
/// Unbalanced parentheses are libldap's to report.
constexpr std::size_t filterDepth(std::string_view filter) noexcept {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (std::size_t i = 0; i < filter.size(); ++i) {
        switch (filter[i]) {
            case '\\':
                ++i;
                break;
            case '(':
                if (++depth > deepest) deepest = depth;
                break;
            case ')':
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

}  // namespace Varnel::Ldap
