// A test server stopped with SIGSTOP for the life of the object: it takes connections (the kernel does) and
// answers nothing, as a hung server does. It always goes on again (SIGCONT), however the test ends.
#pragma once

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <stdexcept>
#include <utility>

#include "slapd_fixture.hpp"

namespace Varnel::Ldap::testing {

class Frozen {
public:
    explicit Frozen(SlapdServer& server) : m_pid(server.pid()) {
        if (m_pid <= 0 || ::kill(m_pid, SIGSTOP) != 0) throw std::runtime_error("cannot stop slapd");
        // slapd is this process's child: waitpid reports when the stop has taken effect.
        int status = 0;
        while (::waitpid(m_pid, &status, WUNTRACED) < 0 && errno == EINTR) {
        }
    }
    Frozen(const Frozen&) = delete;
    Frozen& operator=(const Frozen&) = delete;
    ~Frozen() { resume(); }
    void resume() noexcept {
        if (m_pid > 0) ::kill(std::exchange(m_pid, -1), SIGCONT);
    }

private:
    pid_t m_pid;
};

}  // namespace Varnel::Ldap::testing
