// One change to an attribute of an entry.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// What a Modification does to its attribute.
enum class ModificationKind { Add, Delete, Replace, Increment };

/// A value of a Modification: text or bytes.
using ModificationValue = std::variant<std::string, ByteArray>;

/// One change to one attribute: values to add, values to delete (none: the whole attribute), the values
/// that replace the attribute's (none: the attribute goes), or the amount to add to a number.
struct Modification {
    ModificationKind kind = ModificationKind::Add;
    std::string attribute;
    std::vector<ModificationValue> values;
};

}  // namespace Varnel::Ldap
