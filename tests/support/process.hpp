// Running a helper program (slapadd, ldapsearch, openssl, an example) and collecting what it printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace Varnel::Ldap::TestSupport {

struct ProcessResult {
    int exitCode = -1;  // the exit status, or -1 when the program was killed by a signal
    int signal = 0;     // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;

    bool ok() const noexcept { return exitCode == 0; }
    /// The command line and everything it printed, for failure messages.
    std::string describe(const std::vector<std::string>& argv) const;
};

/// Runs argv[0] (looked up in PATH when it has no slash) with `input` on its standard input and waits
/// for it. The child gets no other descriptor of the test process and dies with it.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = {});

/// As runProcess, but throws std::runtime_error with the command and its output unless it exits with 0.
std::string runChecked(const std::vector<std::string>& argv, const std::string& input = {});

/// A helper program running beside the test (a stand-in server): started by the constructor with standard
/// input from /dev/null and its output in a file, stopped (SIGTERM, then SIGKILL) by its pid when the object
/// goes. It dies with the test process.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath);
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    ~BackgroundProcess();
    pid_t pid() const noexcept { return m_pid; }
    /// False once it has ended.
    bool running();

private:
    pid_t m_pid = -1;
};

}  // namespace Varnel::Ldap::TestSupport
