/*
 * Hands tests loopback ports: closedPort and acceptsOnLoopback defer to the shared port helpers,
 * and LoopbackListener owns a listening socket on a port the kernel picks.
 */
#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "testing/ports.hpp"

namespace Varnel::Ldap::TestSupport {

int closedPort() { return Varnel::Ldap::Testing::detail::freePort(); }

std::string closedPortUri() { return "ldap://127.0.0.1:" + std::to_string(closedPort()); }

bool acceptsOnLoopback(int port) { return Varnel::Ldap::Testing::detail::acceptsAt("127.0.0.1", port); }

LoopbackListener::LoopbackListener() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // sin_port stays 0, so bind lets the kernel choose a free port, which getsockname then reads
    // back into addr.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(m_fd, 16) != 0 ||
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved first because close may overwrite it.
        const int e = errno;
        if (m_fd >= 0) ::close(m_fd);
        throw std::system_error(e, std::generic_category(), "listen on a loopback port");
    }
    m_port = ntohs(addr.sin_port);
}

LoopbackListener::~LoopbackListener() { ::close(m_fd); }

std::string LoopbackListener::uri(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(m_port);
}

}  // namespace Varnel::Ldap::TestSupport
