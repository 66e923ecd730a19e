// The TLS settings of one connection, made on its own handle: nothing process-wide changes.
#pragma once

#include <varnel/ldap/connection_options.hpp>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

/// Sets `tls` on the handle and makes the handle's TLS context from it. Throws LdapTlsException (Settings)
/// for a setting libldap refuses or a context that cannot be made (a CA, certificate or key file missing or
/// unreadable).
void applyTlsSettings(LdapApi& api, LDAP* ld, const TlsOptions& tls);

}  // namespace Varnel::Ldap
