/*
 * Small socket probes for a test server: a loopback TCP port the kernel has just handed out, and
 * whether a TCP address or a Unix-domain socket accepts connections.
 */
#include "testing/ports.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "testing/process.hpp"

namespace Varnel::Ldap::Testing::detail {

int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so bind picks a free port, which getsockname then reads back into addr.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        // errno is saved around close, so the exception reports the bind or getsockname failure.
        const int e = errno;
        ::close(fd);
        errno = e;
        throwErrno("bind to a free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool acceptsAt(const std::string& address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // An address that is not IPv4 text counts as not accepting.
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // The connection only shows that something listens; it is closed at once.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool acceptsLocal(const std::string& path) {
    sockaddr_un addr{};
    // A path that leaves no room for the terminating NUL in sun_path counts as not accepting
    // instead of being cut short.
    if (path.size() >= sizeof addr.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

}  // namespace Varnel::Ldap::Testing::detail
