// SASL binds through libldap's interactive bind and the installed Cyrus SASL.
#pragma once

#include <ldap.h>

#include <varnel/ldap/connection_options.hpp>

namespace Varnel::Ldap {

class LdapApi;

/// ArgumentException for a SASL bind that cannot be sent: no mechanism, or a text holding a NUL.
void checkSaslBind(const SaslBind& bind);

/// Binds `ld` with `bind`: the mechanism's questions (authentication and authorization identity, password,
/// realm) are answered from it. A refusal throws LdapNetworkLibraryException: the server's with its result
/// code; one made in this process (a mechanism not installed, not offered or not usable on this connection)
/// with libldap's negative code and a message that names the mechanism and Cyrus SASL's reason.
void saslBind(LdapApi& api, LDAP* ld, const SaslBind& bind);

}  // namespace Varnel::Ldap
