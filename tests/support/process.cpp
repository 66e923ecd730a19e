#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <chrono>
#include <system_error>
#include <thread>

#include "testing/process_support.hpp"

namespace Varnel::Ldap::testing {

namespace {

using Varnel::Ldap::Testing::detail::MemFile;
using Varnel::Ldap::Testing::detail::throwErrno;

std::string resolveProgram(const std::string& name) {
    if (name.find('/') != std::string::npos) return name;
    std::string path = Varnel::Ldap::Testing::detail::findProgram(name);
    if (path.empty()) throw std::runtime_error("program not found: " + name);
    return path;
}

}  // namespace

std::string ProcessResult::describe(const std::vector<std::string>& argv) const {
    std::string text = "command:";
    for (const auto& arg : argv) text += " '" + arg + "'";
    text += signal != 0 ? "\nkilled by signal " + std::to_string(signal) : "\nexit code " + std::to_string(exitCode);
    if (!out.empty()) text += "\nstdout:\n" + out;
    if (!err.empty()) text += "\nstderr:\n" + err;
    return text;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input) {
    if (argv.empty()) throw std::invalid_argument("runProcess: empty command");
    const std::string program = resolveProgram(argv[0]);
    MemFile in("stdin"), out("stdout"), err("stderr");
    in.write(input);

    // Everything the child needs is prepared before fork: after it only async-signal-safe calls are made.
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) throwErrno("fork");
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (::dup2(in.fd(), 0) < 0 || ::dup2(out.fd(), 1) < 0 || ::dup2(err.fd(), 2) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throwErrno("waitpid");
    }
    ProcessResult result;
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    result.out = out.readAll();
    result.err = err.readAll();
    return result;
}

std::string runChecked(const std::vector<std::string>& argv, const std::string& input) {
    ProcessResult result = runProcess(argv, input);
    if (!result.ok()) throw std::runtime_error(result.describe(argv));
    return std::move(result.out);
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    if (argv.empty()) throw std::invalid_argument("BackgroundProcess: empty command");
    const std::string program = resolveProgram(argv[0]);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) throwErrno("open " + logPath);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(logFd);
        ::close(nullFd);
        throwErrno("fork");
    }
    if (pid == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (::dup2(nullFd, 0) < 0 || ::dup2(logFd, 1) < 0 || ::dup2(logFd, 2) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execv(program.c_str(), args.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    m_pid = pid;
}

bool BackgroundProcess::running() {
    if (m_pid <= 0) return false;
    int status = 0;
    if (::waitpid(m_pid, &status, WNOHANG) == m_pid) m_pid = -1;
    return m_pid > 0;
}

BackgroundProcess::~BackgroundProcess() {
    if (!running()) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace Varnel::Ldap::testing
