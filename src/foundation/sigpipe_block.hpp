// libldap writes to the socket with plain write(): when the server has closed the connection (it does so
// when a request exceeds its size limit, while the request is still being written), the kernel raises
// SIGPIPE, whose default action ends the caller's process. While a request runs, SIGPIPE is blocked for the
// calling thread; a SIGPIPE that the request raised is consumed before unblocking, so the request only
// fails with libldap's result code. A SIGPIPE pending before the call is left for the caller, and a thread
// that blocks SIGPIPE itself is left alone. The process's signal disposition is never touched.
#pragma once

#include <signal.h>

namespace Varnel::Ldap {

/// Blocks SIGPIPE for the calling thread for its lifetime; errno is kept across its end.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept;
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock();

private:
    sigset_t m_pipe;
    bool m_active = false;         // this object blocked SIGPIPE and unblocks it again
    bool m_pendingBefore = false;  // a SIGPIPE was pending before the request: not ours to consume
};

}  // namespace Varnel::Ldap
