// Attribute names compare without regard to letter case: this turns a name into its case-folded key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Ldap {

/// The case-folded form of `name` (UTF-8 in, UTF-8 out). ASCII names take a fast path; other names are
/// folded with ICU's full case folding. Two names are the same name exactly when their keys are equal.
std::string foldName(std::string_view name);

/// True when `a` and `b` are the same name without regard to letter case.
bool sameName(std::string_view a, std::string_view b);

/// The attribute type of an attribute description: "member" of "member;range=0-1499" (RFC 4512 options
/// follow a semicolon).
std::string_view attributeType(std::string_view description) noexcept;

/// True when `description` carries a range option ("member;range=0-1499"): its values are one part of the
/// attribute's, as a server sends an attribute with too many values to send at once.
bool holdsPartOfValues(std::string_view description) noexcept;

/// The range option of an attribute description, as Active Directory sends an attribute with more values than
/// it sends at once: "member;range=0-1499" holds values 0 to 1499, "member;range=1500-*" the last ones.
struct RangeOption {
    /// The description without the range option, other options kept in their order: "member".
    std::string name;
    /// The position of the first value held.
    std::uint64_t low = 0;
    /// The position of the last value held; absent for "*": no values follow.
    std::optional<std::uint64_t> high;
};

/// The range option of `description`; absent when it has none, or one that is not "range=LOW-HIGH" or
/// "range=LOW-*" with HIGH >= LOW.
std::optional<RangeOption> parseRangeOption(std::string_view description);

}  // namespace Varnel::Ldap
