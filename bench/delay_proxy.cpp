/*
 * Relays loopback TCP connections to one fixed server and adds a one-way delay. The constructor
 * binds a listener on a kernel-chosen loopback port and starts an acceptor thread. For each client
 * it accepts, the acceptor connects to the server and builds a Link that holds two Pumps, one for
 * each direction. A Pump's reader thread stamps each chunk with a due time and queues it, and its
 * writer thread sleeps until that time and then sends the chunk. The destructor wakes the acceptor
 * through a pipe, shuts every socket down so the readers see end of stream, then joins the threads
 * and closes the descriptors.
 */
#include "delay_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <system_error>

namespace VarnelBench {

namespace {

using Clock = std::chrono::steady_clock;

// Returns a connected socket, or -1 if the connect fails. inet_pton takes only a numeric IPv4
// address and does no name lookup. The socket is closed on either failure.
int connectTo(const std::string& host, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void noDelay(int fd) {
    const int on = 1;
    (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// One direction: a reader stamps each chunk as it arrives, a writer sends it when its time has come.
class Pump {
public:
    // The threads start in the constructor body, after every member they use has been initialized.
    Pump(int from, int to, std::chrono::microseconds delay) : m_from(from), m_to(to), m_delay(delay) {
        m_reader = std::thread([this] { read(); });
        m_writer = std::thread([this] { write(); });
    }
    // Each join waits for the reader to see end of stream or an error and for the writer to empty
    // the queue. The sockets must be shut down before this runs, or it waits until a peer closes.
    ~Pump() {
        m_reader.join();
        m_writer.join();
    }

private:
    struct Chunk {
        Clock::time_point due;
        std::string bytes;
    };

    void read() noexcept {
        char buffer[65536];
        for (;;) {
            // A zero return (the peer closed) or any error other than EINTR ends reading. The due
            // time is stamped when the chunk arrives, so with a 5 ms one-way delay the bytes leave
            // 5 ms after they were read, however long the writer's backlog is.
            const ssize_t n = ::recv(m_from, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR) continue;
            const std::lock_guard<std::mutex> lock(m_mutex);
            if (n <= 0) {
                m_closed = true;
                m_ready.notify_one();
                return;
            }
            m_queue.push_back({Clock::now() + m_delay, std::string(buffer, static_cast<std::size_t>(n))});
            m_ready.notify_one();
        }
    }

    void write() noexcept {
        for (;;) {
            Chunk chunk;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // Wakes on new data or on close. Chunks still queued are sent after m_closed is
                // set, and SHUT_WR happens only once the queue is empty, so the peer sees end of
                // stream after the last byte.
                m_ready.wait(lock, [&] { return m_closed || !m_queue.empty(); });
                if (m_queue.empty()) {
                    ::shutdown(m_to, SHUT_WR);
                    return;
                }
                chunk = std::move(m_queue.front());
                m_queue.pop_front();
            }
            // Chunks are queued in arrival order, so their due times only increase. Sleeping on
            // each in turn keeps the bytes in order and adds the delay once per chunk, not once
            // per chunk waiting ahead of it.
            std::this_thread::sleep_until(chunk.due);
            for (std::size_t sent = 0; sent < chunk.bytes.size();) {
                const ssize_t n = ::send(m_to, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
                if (n < 0 && errno == EINTR) continue;
                // A failed or zero-length send stops this writer; the reader keeps reading until
                // its own socket ends.
                if (n <= 0) return;
                sent += static_cast<std::size_t>(n);
            }
        }
    }

    int m_from;
    int m_to;
    std::chrono::microseconds m_delay;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<Chunk> m_queue;
    bool m_closed = false;
    std::thread m_reader;
    std::thread m_writer;
};

}  // namespace

// Owns one client and server socket pair and its two pumps. The destructor body shuts both sockets
// down, which ends the pumps' reads, and only then are the Pump members destroyed and their
// threads joined.
struct DelayProxy::Link {
    Link(int client, int server, std::chrono::microseconds delay)
        : client(client), server(server), up(client, server, delay), down(server, client, delay) {}
    ~Link() {
        ::shutdown(client, SHUT_RDWR);
        ::shutdown(server, SHUT_RDWR);
    }
    int client;
    int server;
    Pump up;
    Pump down;
};

DelayProxy::DelayProxy(std::string host, int port, std::chrono::microseconds roundTrip)
    : m_host(std::move(host)), m_serverPort(port), m_oneWay(roundTrip / 2) {
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding with sin_port left at zero lets the kernel pick a free port, and getsockname reads
    // that port back into address.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listener, 64) != 0 ||
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::pipe2(m_wake, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "DelayProxy");
    }
    m_port = ntohs(address.sin_port);
    m_acceptor = std::thread([this] { accept(); });
}

DelayProxy::~DelayProxy() {
    (void)::write(m_wake[1], "x", 1);
    m_acceptor.join();
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& link : m_links) {
            ::shutdown(link->client, SHUT_RDWR);
            ::shutdown(link->server, SHUT_RDWR);
        }
    }
    // The descriptors are collected before clear() and closed after it, so no pump thread is still
    // using a descriptor when it is closed.
    std::vector<int> fds;
    for (const auto& link : m_links) fds.insert(fds.end(), {link->client, link->server});
    m_links.clear();  // joins the pumps
    for (const int fd : fds) ::close(fd);
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

void DelayProxy::accept() noexcept {
    for (;;) {
        pollfd fds[2] = {{m_listener, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // An event on the wake pipe ends the loop, even when a connection is also waiting.
        if (fds[1].revents != 0) return;
        const int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int server = connectTo(m_host, m_serverPort);
        if (server < 0) {
            ::close(client);
            continue;
        }
        noDelay(client);
        noDelay(server);
        // If building the Link throws, both sockets are closed here and the acceptor goes on
        // accepting.
        try {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_links.push_back(std::make_unique<Link>(client, server, m_oneWay));
        } catch (...) {
            ::close(client);
            ::close(server);
        }
    }
}

}  // namespace VarnelBench
