#include "loopback.hpp"

#include "testing/ports.hpp"

namespace Varnel::Ldap::TestSupport {

int closedPort() { return Varnel::Ldap::Testing::detail::freePort(); }

std::string closedPortUri() { return "ldap://127.0.0.1:" + std::to_string(closedPort()); }

}  // namespace Varnel::Ldap::TestSupport
