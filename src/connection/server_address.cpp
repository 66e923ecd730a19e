/*
 * Reads the first LDAP URI of a server list into a scheme, host and port, builds a normalized key
 * from it, and, when a connection fails, probes the server directly to find a reason a person can
 * read. For ldap and ldaps, unreachableReason resolves the host and tries each address in turn
 * with connectWithin; for ldapi, it connects to the Unix socket. Each descriptor is closed by a
 * Descriptor on every way out.
 */
#include "connection/server_address.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "foundation/bytes.hpp"

namespace Varnel::Ldap {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Only a '%' followed by two hex digits is decoded; any other '%' is kept as it is. For example,
// "%2Fvar" gives "/var" and "50%" stays "50%".
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Closes a descriptor on every way out.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : m_fd(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    [[nodiscard]] int get() const noexcept { return m_fd; }

private:
    int m_fd;
};

std::string reasonOf(int error) {
    switch (error) {
        case ECONNREFUSED:
            return "connection refused";
        case EHOSTUNREACH:
        case ENETUNREACH:
            return "host unreachable";
        case ENOENT:
            return "no such socket";
        default:
            // Codes without a short wording of their own fall back to the C library's text.
            return std::strerror(error);
    }
}

// A connect of `fd` to `address` within `timeout`: 0, or why it failed (errno, or ETIMEDOUT).
int connectWithin(int fd, const sockaddr* address, socklen_t size, std::chrono::milliseconds timeout) {
    const int flags = ::fcntl(fd, F_GETFL);
    // The socket must be non-blocking so the connect below returns at once with EINPROGRESS
    // instead of waiting for the system's own connect timeout.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return errno;
    if (::connect(fd, address, size) == 0) return 0;
    if (errno != EINPROGRESS) return errno;
    pollfd wait{fd, POLLOUT, 0};
    // A timeout of zero or less waits without limit, since poll takes -1 as no limit.
    const int waited = ::poll(&wait, 1, timeout.count() > 0 ? static_cast<int>(timeout.count()) : -1);
    if (waited == 0) return ETIMEDOUT;
    if (waited < 0) return errno;
    int error = 0;
    socklen_t length = sizeof error;
    // When poll reports the socket writable, that only says the connect ended; SO_ERROR holds
    // whether it succeeded (0) or why it failed.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

}  // namespace

std::optional<ServerAddress> parseServerUri(std::string_view uri) {
    const auto start = uri.find_first_not_of(" ,");
    if (start == std::string_view::npos) return std::nullopt;
    uri = uri.substr(start);
    uri = uri.substr(0, uri.find_first_of(" ,"));
    const auto scheme = uri.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    ServerAddress address;
    address.scheme = lower(uri.substr(0, scheme));
    if (address.scheme != "ldap" && address.scheme != "ldaps" && address.scheme != "ldapi") return std::nullopt;
    std::string_view authority = uri.substr(scheme + 3);
    authority = authority.substr(0, authority.find('/'));
    if (address.scheme == "ldapi") {
        // For ldapi, the authority is the percent-encoded socket path, and it has no port.
        address.host = percentDecoded(authority);
        return address;
    }
    std::string_view portText;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // A bracketed IPv6 host is taken without its brackets: "[::1]:1389" gives host "::1" and
        // port text "1389".
        address.host = std::string(authority.substr(1, close - 1));
        if (close + 1 < authority.size() && authority[close + 1] == ':') portText = authority.substr(close + 2);
    } else {
        // The last colon separates the port; with no colon, substr up to npos keeps the whole
        // authority as the host.
        const auto colon = authority.rfind(':');
        address.host = std::string(authority.substr(0, colon));
        if (colon != std::string_view::npos) portText = authority.substr(colon + 1);
    }
    address.host = percentDecoded(address.host);
    address.port = address.scheme == "ldaps" ? 636 : 389;
    if (!portText.empty()) {
        int port = 0;
        for (const char c : portText) {
            // Any character that is not a digit makes the URI unreadable, so "host:38a" gives no
            // address.
            if (c < '0' || c > '9' || port > 65535) return std::nullopt;
            port = port * 10 + (c - '0');
        }
        address.port = port;
    }
    if (address.host.empty()) address.host = "localhost";  // libldap's default host
    return address;
}

std::string serverKey(std::string_view uri) {
    const auto address = parseServerUri(uri);
    if (!address) return {};
    if (address->scheme == "ldapi") return "ldapi://" + address->host;
    const std::string host = address->host.find(':') != std::string::npos ? "[" + address->host + "]" : address->host;
    return address->scheme + "://" + lower(host) + ":" + std::to_string(address->port);
}

std::string unreachableReason(const ServerAddress& server, std::chrono::milliseconds timeout) {
    if (server.scheme == "ldapi") {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // An empty ldapi path falls back to "/var/run/ldapi".
        const std::string path = server.host.empty() ? std::string("/var/run/ldapi") : server.host;
        // The path and its terminating NUL must fit in sun_path, hence ">=".
        if (path.size() >= sizeof address.sun_path) return "socket path too long";
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        const Descriptor fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        if (fd.get() < 0) return reasonOf(errno);
        const int error = connectWithin(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address, timeout);
        return error == 0 ? std::string() : reasonOf(error);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int lookup = ::getaddrinfo(server.host.c_str(), std::to_string(server.port).c_str(), &hints, &found);
    if (lookup != 0) {
        // "Name not found" is told apart from other lookup failures, which carry the resolver's
        // own text.
        return lookup == EAI_NONAME || lookup == EAI_NODATA
                   ? "host name not found"
                   : std::string("host name lookup failed: ") + ::gai_strerror(lookup);
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    int error = 0;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const Descriptor fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (fd.get() < 0) {
            error = errno;
            continue;
        }
        error = connectWithin(fd.get(), a->ai_addr, a->ai_addrlen, timeout);
        // Each address is tried in turn; only the last failure's code is reported, and any success
        // means the server can be reached.
        if (error == 0) return {};
    }
    if (error == ETIMEDOUT) return "no answer within " + durationText(timeout);
    return reasonOf(error);
}

std::string durationText(std::chrono::milliseconds duration) {
    // Whole seconds are shown as seconds, everything else in milliseconds: 5000 gives "5 s" and
    // 1500 gives "1500 ms".
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace Varnel::Ldap
