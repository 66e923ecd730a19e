// The servers of a connection as the handles to make: each server text checked and given its scheme.
#include "connection/server_targets.hpp"

#include <algorithm>
#include <cctype>

#include "foundation/errors.hpp"

namespace Varnel::Ldap {

// Targets are made in the order of `servers`, and the first bad entry throws, so a caller gets
// either every target or none. This function sets only uri, ldaps and startTls. It leaves host and
// port at their defaults.
std::vector<ServerTarget> targetsOf(const std::vector<std::string>& servers, TlsMode mode) {
    if (servers.empty()) throw ArgumentException("A connection needs at least one server.");
    std::vector<ServerTarget> targets;
    for (const std::string& server : servers) {
        if (server.empty()) throw ArgumentException("A server name is empty.");
        refuseNul(server, "server name");
        // Space, tab or newline means a list of servers was given as one entry, so it is refused
        // here and never reaches libldap as one string.
        if (server.find_first_of(" \t\n") != std::string::npos) {
            throw ArgumentException("'" + server + "' is more than one server: give each its own entry.");
        }
        ServerTarget target;
        const auto scheme = server.find("://");
        std::string name = scheme == std::string::npos ? "" : server.substr(0, scheme);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (scheme == std::string::npos) {
            // A bare host name (host or host:port; IPv6 literals in brackets) takes the mode's scheme.
            target.uri = (mode == TlsMode::Ldaps ? "ldaps://" : "ldap://") + server;
            target.ldaps = mode == TlsMode::Ldaps;
            target.startTls = mode == TlsMode::StartTls;
        } else if (name == "ldaps") {
            target.uri = server;
            target.ldaps = true;
        } else if (name == "ldap") {
            if (mode == TlsMode::Ldaps) {
                throw ArgumentException("'" + server + "' is not LDAPS, which the TLS mode asks for every server.");
            }
            target.uri = server;
            target.startTls = mode == TlsMode::StartTls;
        } else if (name == "ldapi") {
            if (mode != TlsMode::ByScheme) {
                throw ArgumentException("'" + server + "' is a local socket: TLS cannot apply to it.");
            }
            target.uri = server;
        } else {
            throw ArgumentException("'" + server + "' has a scheme other than ldap://, ldaps:// or ldapi://.");
        }
        targets.push_back(std::move(target));
    }
    return targets;
}

}  // namespace Varnel::Ldap
