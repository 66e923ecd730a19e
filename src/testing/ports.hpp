// Loopback ports: one nobody listens on, and whether a listener accepts connections yet.
#pragma once

#include <string>

namespace Varnel::Ldap::Testing::detail {

/// A loopback port nobody listens on right now, taken from the kernel and released again. Another process may
/// take it before the caller does.
int freePort();

/// Whether something accepts a TCP connection at `address` (an IPv4 address) and `port`.
bool acceptsAt(const std::string& address, int port);

/// Whether something accepts a connection on the local socket `path`.
bool acceptsLocal(const std::string& path);

}  // namespace Varnel::Ldap::Testing::detail
