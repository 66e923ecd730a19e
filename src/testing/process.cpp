/*
 * Starts child processes with chosen standard streams and environment, waits for them or stops
 * them, and runs a program to its end while collecting its output. runToEnd makes one MemFile for
 * each stream, puts the input in the first, hands their descriptors to spawn, reaps the child with
 * waitFor, and then reads the files back. spawn builds every argv and environment array before
 * fork, so the child only duplicates descriptors, closes the rest and execs. It also asks the
 * kernel to kill the child when the thread that forked it dies. terminate and hasEnded reap the
 * child as well, so a pid must be reaped by only one of waitFor, hasEnded or terminate.
 */
#include "testing/process.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <varnel/ldap/testing/slapd.hpp>

extern char** environ;

namespace Varnel::Ldap::Testing::detail {

namespace {

// Builds the null-terminated char* array that execve wants, pointing into the strings' own
// buffers, so `strings` must outlive the result and must not be resized.
std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

// Reads errno when it is called, so it must come straight after the failing call, before anything
// else can change errno.
void throwErrno(const std::string& what) { throw SlapdException(what + ": " + std::strerror(errno)); }

// Joins the given directories with ':' or, when none are given, uses PATH (or a default list)
// followed by /usr/sbin and /sbin. The first entry that holds an executable `name` wins.
std::string findProgram(const std::string& name, const std::vector<std::string>& directories) {
    std::string dirs;
    if (directories.empty()) {
        const char* path = std::getenv("PATH");
        dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
        dirs += ":/usr/sbin:/sbin";
    } else {
        for (const auto& dir : directories) dirs += (dirs.empty() ? "" : ":") + dir;
    }
    std::size_t start = 0;
    // `<=` lets the loop reach the segment after the last colon. Empty segments, as in "/a::/b",
    // are skipped, so "/a" and then "/b" are tried.
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir;
            candidate += '/';
            candidate += name;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return {};
}

// ---- in-memory files -------------------------------------------------------------------------------------

MemFile::MemFile(const char* name) : m_fd(::memfd_create(name, MFD_CLOEXEC)) {
    if (m_fd < 0) throwErrno("memfd_create");
}

MemFile::~MemFile() { ::close(m_fd); }

// Loops because write may take only part of the text or be interrupted. The rewind lets the child,
// which shares this file offset, read from the first byte.
void MemFile::write(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(m_fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno("write");
        done += static_cast<std::size_t>(n);
    }
    ::lseek(m_fd, 0, SEEK_SET);
}

// Rewinds first because the child's writes through its duplicated descriptor share, and advance,
// this same offset.
std::string MemFile::readAll() const {
    std::string text;
    char buffer[8192];
    ::lseek(m_fd, 0, SEEK_SET);
    for (;;) {
        const ssize_t n = ::read(m_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

// ---- children --------------------------------------------------------------------------------------------

std::vector<std::string> environmentWithoutLdapConfig() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.emplace_back("LDAPNOINIT=1");
    return env;
}

// The strings and pointer arrays are all built here, before fork, so the child never allocates.
pid_t spawn(const std::vector<std::string>& argv, StandardStreams streams, const Environment& environment) {
    std::vector<std::string> argStrings = argv;
    std::vector<char*> args = pointers(argStrings);
    std::vector<std::string> envStrings = environment.value_or(std::vector<std::string>{});
    std::vector<char*> env = pointers(envStrings);
    // An empty optional passes the test process's environment on; an engaged but empty vector
    // gives the child no environment at all.
    char** envp = environment ? env.data() : environ;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throwErrno("fork");
    if (pid == 0) {
        // SIGKILL, not SIGTERM: a stopped child (a frozen slapd) acts on nothing else.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The parent pid is taken before fork: if the parent died before prctl took effect, the
        // child has been reparented, so it exits instead of running unwatched.
        if (::getppid() != parent) ::_exit(127);
        // dup2 clears close-on-exec on the new descriptors, so the memfds survive exec as 0, 1 and
        // 2, while close_range drops every other descriptor.
        if (::dup2(streams.in, 0) < 0 || ::dup2(streams.out, 1) < 0 || ::dup2(streams.err, 2) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execve(args[0], args.data(), envp);
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    // Retries only on EINTR; any other failure throws.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throwErrno("waitpid");
    }
    return status;
}

bool hasEnded(pid_t pid, int& status) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    // ECHILD also counts as ended: the pid is then no child left to wait for, and `status` is left
    // as it was.
    return r == pid || (r < 0 && errno == ECHILD);
}

// Polls every 5 ms. With a 5 s grace, a child that ignores SIGTERM gets SIGKILL about five seconds
// later and is then waited for without a time limit.
void terminate(pid_t pid, std::chrono::milliseconds grace, bool stopped) noexcept {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (stopped) ::kill(pid, SIGCONT);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) return;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// ---- runs to the end -------------------------------------------------------------------------------------

bool Run::succeeded() const noexcept { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
// A child ended by a signal has no exit code, so it gives -1.
int Run::exitCode() const noexcept { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
int Run::signal() const noexcept { return WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

Run runToEnd(const std::vector<std::string>& argv, const std::string& input, ErrorStream errors,
             const Environment& environment) {
    MemFile in("stdin"), out("stdout"), err("stderr");
    in.write(input);
    // Joined passes the same memfd as both stdout and stderr, so both streams land in one shared
    // file in the order they were written.
    const int errFd = errors == ErrorStream::Joined ? out.fd() : err.fd();
    Run run;
    run.status = waitFor(spawn(argv, {in.fd(), out.fd(), errFd}, environment));
    run.out = out.readAll();
    // When the streams are joined, `err` stays empty.
    if (errors == ErrorStream::Apart) run.err = err.readAll();
    return run;
}

}  // namespace Varnel::Ldap::Testing::detail
