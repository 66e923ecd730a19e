// SIGPIPE blocked while a request runs: a write to a closed socket inside the block neither reaches the
// process's handler nor stays pending, the thread's mask is as it was, and errno is the request's.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "foundation/sigpipe_block.hpp"

namespace Varnel::Ldap {
namespace {

volatile sig_atomic_t g_delivered = 0;

void countSigpipe(int) { g_delivered = g_delivered + 1; }

sigset_t sigpipeSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool sigpipeBlocked() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGPIPE) == 1;
}

bool sigpipePending() {
    sigset_t pending;
    sigpending(&pending);
    return sigismember(&pending, SIGPIPE) == 1;
}

// A write to a socket whose peer is closed: the kernel raises SIGPIPE in this thread, as it does for a request
// written to a server that has closed the connection. Returns the write's errno.
int writeToClosedSocket() {
    int fds[2] = {-1, -1};
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    close(fds[1]);
    const char byte = 'x';
    const ssize_t written = write(fds[0], &byte, 1);
    const int error = errno;
    close(fds[0]);
    EXPECT_EQ(written, -1);
    return error;
}

// SIGPIPE counted instead of ending the process while a test runs; the disposition is restored after it.
class SigpipeBlockTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_delivered = 0;
        struct sigaction counting {};
        counting.sa_handler = &countSigpipe;
        sigemptyset(&counting.sa_mask);
        ASSERT_EQ(sigaction(SIGPIPE, &counting, &m_before), 0);
        ASSERT_FALSE(sigpipeBlocked());
    }
    void TearDown() override { sigaction(SIGPIPE, &m_before, nullptr); }

private:
    struct sigaction m_before {};
};

TEST_F(SigpipeBlockTest, ASigpipeRaisedInsideIsConsumedAndTheErrnoKept) {
    const struct {
        const char* label;
        bool raise;
    } cases[] = {{"a write to a closed socket", true}, {"nothing raised", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        g_delivered = 0;
        int error = 0;
        {
            const SigpipeBlock block;
            EXPECT_TRUE(sigpipeBlocked());
            if (c.raise) {
                EXPECT_EQ(writeToClosedSocket(), EPIPE);
                EXPECT_TRUE(sigpipePending());
            }
            errno = error = c.raise ? EPIPE : ECONNRESET;  // what the request's caller reads afterwards
        }
        EXPECT_EQ(errno, error);
        EXPECT_EQ(g_delivered, 0);
        EXPECT_FALSE(sigpipePending());
        EXPECT_FALSE(sigpipeBlocked());
    }
}

// A caller that blocks SIGPIPE itself handles it itself: its mask stays, and its signal stays pending.
TEST_F(SigpipeBlockTest, AThreadThatBlocksSigpipeItselfIsLeftAlone) {
    const sigset_t pipe = sigpipeSet();
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &pipe, nullptr), 0);
    {
        const SigpipeBlock block;
        EXPECT_EQ(writeToClosedSocket(), EPIPE);
    }
    EXPECT_TRUE(sigpipeBlocked());
    EXPECT_TRUE(sigpipePending());
    const timespec now{0, 0};
    EXPECT_EQ(sigtimedwait(&pipe, nullptr, &now), SIGPIPE);
    pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    EXPECT_EQ(g_delivered, 0);
}

}  // namespace
}  // namespace Varnel::Ldap
