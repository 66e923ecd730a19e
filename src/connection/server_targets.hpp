// The servers of ConnectionOptions as the handles a connection makes, one per server, in order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap/connection_options.hpp>

namespace Varnel::Ldap {

/// How to reach one server.
struct ServerTarget {
    std::string uri;                  // for ldap_initialize; empty for the classic forms
    std::optional<std::string> host;  // classic forms: ldap_init / ldap_sslinit
    int port = 0;
    bool ldaps = false;     // TLS from the first byte
    bool startTls = false;  // StartTLS before the bind
};

/// The targets of ConnectionOptions::servers under `mode`: URIs as given (bare host names get the scheme the
/// mode asks for). Throws ArgumentException for no server, or a server that is empty, holds a NUL or white
/// space, has a scheme other than ldap, ldaps or ldapi, or contradicts the mode.
std::vector<ServerTarget> targetsOf(const std::vector<std::string>& servers, TlsMode mode);

}  // namespace Varnel::Ldap
