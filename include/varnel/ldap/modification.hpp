// Changes to the attributes of one entry, sent together as one modify request (Entry::Modify,
// Client::Modify).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// What one modification does to its attribute (the operations of an LDAP modify request, RFC 4511 and, for
/// Increment, RFC 4525).
enum class ModificationKind : std::int32_t {
    /// Adds the values; the attribute is created when the entry has none. The server refuses a value it
    /// already holds.
    Add = 0,
    /// Deletes the values (the server finds each by the attribute's equality rule and refuses one it does not
    /// hold); with no values, deletes the whole attribute.
    Delete = 1,
    /// Makes the values the attribute's only ones; with no values, removes the attribute if present.
    Replace = 2,
    /// Adds the one value, a decimal integer, to every value of an integer attribute (uidNumber, ...).
    Increment = 3,
};

/// One value of a modification or a compare: text, encoded with the client's Encoding like
/// Value::set_StringValue, or bytes sent as they are.
using ModificationValue = std::variant<std::string, ByteArray>;

/// One change to one attribute. A value type: build it with the factories or fill in the fields.
struct Modification {
    /// What the change does.
    ModificationKind kind = ModificationKind::Add;
    /// The attribute's name, with options if any ("description;lang-en").
    std::string attribute{};
    /// The values it adds, deletes or replaces with, or the amount of an Increment.
    std::vector<ModificationValue> values{};

    /// Adds the values.
    [[nodiscard]] static Modification Add(std::string attribute, std::vector<ModificationValue> values) {
        return {ModificationKind::Add, std::move(attribute), std::move(values)};
    }
    /// With no values the whole attribute goes.
    [[nodiscard]] static Modification Delete(std::string attribute, std::vector<ModificationValue> values = {}) {
        return {ModificationKind::Delete, std::move(attribute), std::move(values)};
    }
    /// With no values the attribute goes, if present.
    [[nodiscard]] static Modification Replace(std::string attribute, std::vector<ModificationValue> values) {
        return {ModificationKind::Replace, std::move(attribute), std::move(values)};
    }
    /// Adds `by` to every value of an integer attribute.
    [[nodiscard]] static Modification Increment(std::string attribute, std::int64_t by = 1) {
        return {ModificationKind::Increment, std::move(attribute), {std::to_string(by)}};
    }
};

}  // namespace Varnel::Ldap
