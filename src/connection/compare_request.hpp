// The compare request, shared by Entry::Compare and Client::Compare.
#pragma once

#include <string>

#include <varnel/ldap/modification.hpp>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

class Options;

/// Asks the server whether `dn` holds `value` in `attribute`: true for LDAP_COMPARE_TRUE, false for
/// LDAP_COMPARE_FALSE, and any other answer thrown with the server's error. Text is encoded with the
/// client's encoding; ArgumentException for a name or DN holding a NUL, IndexOutOfRangeException for a value
/// of no bytes, before anything is sent.
bool compareValue(LdapApi& api, LDAP* ld, const Options& options, const std::string& dn, const std::string& attribute,
                  const ModificationValue& value);

}  // namespace Varnel::Ldap
