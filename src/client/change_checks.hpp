// The checks every change by DN passes before anything is encoded or sent, the same for a Client call, a
// Batch request and an LDIF record: what is refused here never reaches the server.
#pragma once

#include <optional>
#include <span>
#include <string>

#include <varnel/ldap/modification.hpp>

#include "foundation/errors.hpp"

namespace Varnel::Ldap {

/// An entry to add: a DN without NUL and at least one attribute, each a Modification::Add.
inline void checkAdd(const std::string& dn, std::span<const Modification> attributes) {
    refuseNul(dn, "DN");
    if (attributes.empty()) throw ArgumentException("An entry to add needs at least one attribute.");
    for (const Modification& attribute : attributes) {
        if (attribute.kind != ModificationKind::Add) {
            throw ArgumentException("Every attribute of an entry to add is a Modification::Add.");
        }
    }
}

/// A rename: the DN, the new RDN and the new parent without NUL.
inline void checkRename(const std::string& dn, const std::string& newRdn, const std::optional<std::string>& newParent) {
    refuseNul(dn, "DN");
    refuseNul(newRdn, "new RDN");
    if (newParent) refuseNul(*newParent, "new parent DN");
}

}  // namespace Varnel::Ldap
