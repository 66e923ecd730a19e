// Loopback ports for tests of servers that are not there, that never answer, or that a test plays itself.
#pragma once

#include <string>

namespace Varnel::Ldap::TestSupport {

/// A loopback port where nothing listens (a connection is refused): taken from the kernel and released again.
int closedPort();

/// ldap://127.0.0.1:<closedPort()>.
std::string closedPortUri();

/// Whether something accepts a TCP connection on the loopback port.
bool acceptsOnLoopback(int port);

/// A TCP socket listening on a free loopback port with a backlog of 16: the kernel completes up to that many
/// connections and takes what they send, as a hung server would; nothing is accepted unless the test does it
/// on fd(). Closed with the object. Throws std::system_error when it cannot listen.
class LoopbackListener {
public:
    LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    ~LoopbackListener();

    int fd() const noexcept { return m_fd; }
    int port() const noexcept { return m_port; }
    /// <scheme>://127.0.0.1:<port>
    std::string uri(const std::string& scheme = "ldap") const;

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace Varnel::Ldap::TestSupport
