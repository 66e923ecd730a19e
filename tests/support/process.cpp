/*
 * Runs helper programs for tests. resolved checks each command and finds a bare program name
 * through findProgram. runProcess then waits for the program to end, while BackgroundProcess
 * starts it alongside the test. runChecked turns any nonzero exit into an exception carrying
 * describe's report.
 */
#include "process.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "testing/process.hpp"

namespace Varnel::Ldap::TestSupport {

namespace detail = Varnel::Ldap::Testing::detail;

namespace {

std::vector<std::string> resolved(const std::vector<std::string>& argv, const char* caller) {
    if (argv.empty()) throw std::invalid_argument(std::string(caller) + ": empty command");
    std::vector<std::string> out = argv;
    // A name containing a slash is used as a path as it stands; only bare names are looked up, and
    // an empty lookup result means not found.
    if (out[0].find('/') == std::string::npos) {
        out[0] = detail::findProgram(argv[0]);
        if (out[0].empty()) throw std::runtime_error("program not found: " + argv[0]);
    }
    return out;
}

}  // namespace

std::string ProcessResult::describe(const std::vector<std::string>& argv) const {
    std::string text = "command:";
    for (const auto& arg : argv) text += " '" + arg + "'";
    // A signal takes precedence over the exit code, which is -1 in that case.
    text += signal != 0 ? "\nkilled by signal " + std::to_string(signal) : "\nexit code " + std::to_string(exitCode);
    if (!out.empty()) text += "\nstdout:\n" + out;
    if (!err.empty()) text += "\nstderr:\n" + err;
    return text;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input) {
    detail::Run run = detail::runToEnd(resolved(argv, "runProcess"), input, detail::ErrorStream::Apart);
    ProcessResult result;
    result.exitCode = run.exitCode();
    result.signal = run.signal();
    result.out = std::move(run.out);
    result.err = std::move(run.err);
    return result;
}

std::string runChecked(const std::vector<std::string>& argv, const std::string& input) {
    ProcessResult result = runProcess(argv, input);
    if (!result.ok()) throw std::runtime_error(result.describe(argv));
    return std::move(result.out);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    const std::vector<std::string> command = resolved(argv, "BackgroundProcess");
    // O_TRUNC starts the log empty for each run; stdout and stderr both go to it below.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) detail::throwErrno("open " + logPath);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The parent's copies of both descriptors are closed on both paths, so a failed spawn leaves
    // neither open.
    try {
        m_pid = detail::spawn(command, {nullFd, logFd, logFd});
    } catch (...) {
        ::close(logFd);
        ::close(nullFd);
        throw;
    }
    ::close(logFd);
    ::close(nullFd);
}

bool BackgroundProcess::running() {
    int status = 0;
    // m_pid is set to -1 once the child has ended, so later calls never wait on a pid the system
    // may reuse.
    if (m_pid > 0 && detail::hasEnded(m_pid, status)) m_pid = -1;
    return m_pid > 0;
}

BackgroundProcess::~BackgroundProcess() {
    if (!running()) return;
    // The child gets five seconds to end before it is killed.
    detail::terminate(m_pid, std::chrono::seconds(5));
    m_pid = -1;
}

}  // namespace Varnel::Ldap::TestSupport
