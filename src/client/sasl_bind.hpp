// SASL binds through libldap's interactive bind and the installed Cyrus SASL.
#pragma once

#include <ldap.h>

#include <varnel/ldap/connection_options.hpp>

namespace Varnel::Ldap {

class LdapApi;

/// ArgumentException for a SASL bind that cannot be sent: no mechanism, or a text holding a NUL.
void checkSaslBind(const SaslBind& bind);

/// Binds `ld` with `bind`: the mechanism's questions (authentication and authorization identity, password,
/// realm) are answered from it. A refusal, an unknown mechanism included, throws LdapNetworkLibraryException.
void saslBind(LdapApi& api, LDAP* ld, const SaslBind& bind);

}  // namespace Varnel::Ldap
