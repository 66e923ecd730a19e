// The watchdog that ends a TLS handshake outlasting the network timeout, on a socket pair of its own: the
// watched socket is shut down at the deadline, and never when released, unwatched, or when the watch ended.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "foundation/connect_watchdog.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair of sockets: `watched` is the handshake's, `peer` the server's. A read on `watched` that
// nothing ends gives up after ten seconds, so a watchdog that never fires fails the test instead of hanging it.
class SocketPair {
public:
    SocketPair() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        watched = fds[0];
        peer = fds[1];
        const timeval readLimit{10, 0};
        EXPECT_EQ(::setsockopt(watched, SOL_SOCKET, SO_RCVTIMEO, &readLimit, sizeof readLimit), 0);
    }
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;
    ~SocketPair() {
        ::close(watched);
        ::close(peer);
    }

    // True when a byte the peer sends still arrives: the socket was not shut down.
    bool stillOpen() const {
        const char sent = 'x';
        char received = 0;
        return ::write(peer, &sent, 1) == 1 && ::read(watched, &received, 1) == 1 && received == sent;
    }

    int watched = -1;
    int peer = -1;
};

TEST(ConnectWatchdogTest, ShutsTheWatchedSocketDownAtTheDeadline) {
    SocketPair sockets;
    const auto start = Clock::now();
    ConnectWatchdog watchdog(timeval{0, 100000});
    watchdog.watch(sockets.watched);
    EXPECT_FALSE(watchdog.fired());
    // A blocking read, as the handshake's: the shutdown ends it with the end of the stream.
    char byte = 0;
    EXPECT_EQ(::read(sockets.watched, &byte, 1), 0);
    EXPECT_GE(Clock::now() - start, 100ms);
    EXPECT_TRUE(watchdog.fired());
}

TEST(ConnectWatchdogTest, LeavesASocketAloneThatIsNotWatchedAtTheDeadline) {
    const struct {
        const char* label;
        bool watch;
        bool release;
    } cases[] = {
        {"never watched", false, false},
        {"released before the deadline", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SocketPair sockets;
        ConnectWatchdog watchdog(timeval{0, 50000});
        if (c.watch) watchdog.watch(sockets.watched);
        if (c.release) watchdog.release();
        std::this_thread::sleep_for(250ms);
        EXPECT_FALSE(watchdog.fired());
        EXPECT_TRUE(sockets.stillOpen());
    }
}

// An attempt that ends before the deadline does not wait for it: the watch ends with the watchdog.
TEST(ConnectWatchdogTest, EndsAtOnceWhenTheAttemptEndsFirst) {
    SocketPair sockets;
    const auto start = Clock::now();
    {
        ConnectWatchdog watchdog(timeval{30, 0});
        watchdog.watch(sockets.watched);
    }
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_TRUE(sockets.stillOpen());
}

TEST(ConnectWatchdogTest, AnLdapsServerAnywhereInTheListIsATlsConnect) {
    const struct {
        const char* uris;
        bool tls;
    } cases[] = {
        {"ldaps://a.example.com:636", true},
        {"LDAPS://A.EXAMPLE.COM", true},
        {"ldap://a.example.com ldaps://b.example.com:636", true},
        {"ldap://a.example.com:389", false},
        {"ldap://ldaps.example.com", false},
        {"ldapi://%2Fvar%2Frun%2Fslapd%2Fldapi", false},
        {"ldaps:/a.example.com", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(namesTlsServer(c.uris), c.tls) << c.uris;
}

}  // namespace
}  // namespace Varnel::Ldap
