/*
 * The constructor blocks SIGPIPE only when the thread had it unblocked, noting whether one was
 * already pending; the destructor then drains a new SIGPIPE without waiting and unblocks.
 */
#include "foundation/sigpipe_block.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace Varnel::Ldap {

SigpipeBlock::SigpipeBlock() noexcept {
    ::sigemptyset(&m_pipe);
    ::sigaddset(&m_pipe, SIGPIPE);
    sigset_t before;
    if (::pthread_sigmask(SIG_BLOCK, &m_pipe, &before) != 0 || ::sigismember(&before, SIGPIPE) == 1) return;
    sigset_t pending;
    m_pendingBefore = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
    m_active = true;
}

SigpipeBlock::~SigpipeBlock() {
    if (!m_active) return;
    const int savedErrno = errno;
    if (!m_pendingBefore) {
        const timespec now{0, 0};
        // A zero timeout only polls; EINTR retries, and any other failure (none pending) ends the
        // loop.
        while (::sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_UNBLOCK, &m_pipe, nullptr);
    errno = savedErrno;
}

}  // namespace Varnel::Ldap
