// Loopback ports for tests of servers that are not there.
#pragma once

#include <string>

namespace Varnel::Ldap::TestSupport {

/// A loopback port where nothing listens (a connection is refused): taken from the kernel and released again.
int closedPort();

/// ldap://127.0.0.1:<closedPort()>.
std::string closedPortUri();

}  // namespace Varnel::Ldap::TestSupport
