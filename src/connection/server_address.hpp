// Where a server URI points, and why a server that could not be reached was not: for the messages of a
// failed Connect, which name every server tried, and for telling which referrals libldap could follow.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace Varnel::Ldap {

/// One server of a URI: scheme (lower case), host (an IPv6 literal without its brackets; for ldapi:// the
/// socket path, %-escapes decoded) and port (the scheme's default when the URI names none; 0 for ldapi://).
struct ServerAddress {
    std::string scheme;
    std::string host;
    int port = 0;
};

/// The first server of `uri` ("ldap://host:port/dn?..."; a list of URIs separated by spaces or commas gives
/// its first). Absent when the text is no LDAP URI.
std::optional<ServerAddress> parseServerUri(std::string_view uri);

/// "scheme://host:port" in lower case with the default port filled in, as libldap tells connections apart
/// when it follows a referral; empty when `uri` is no LDAP URI.
std::string serverKey(std::string_view uri);

/// Why `server` cannot be reached, found by trying it once more directly (name lookup, then a TCP connect
/// within `timeout`, or the local socket): "host name not found", "connection refused", "no answer within
/// 2 s", ... Empty when the server can be reached after all (the failure lies beyond TCP).
std::string unreachableReason(const ServerAddress& server, std::chrono::milliseconds timeout);

/// "2 s", "500 ms".
std::string durationText(std::chrono::milliseconds duration);

}  // namespace Varnel::Ldap
