// Running a program as a child of the test process: finding it, starting it with chosen standard streams and
// environment, running it to its end with its output collected, and stopping it. The child dies with the
// thread that started it and inherits no other descriptor. The project's test support runs its helper programs
// through the same code.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace Varnel::Ldap::Testing::detail {

/// Throws SlapdException with `what` and the text of errno.
[[noreturn]] void throwErrno(const std::string& what);

/// The program's path in the given directories, or else in PATH, /usr/sbin or /sbin (slapd and slapadd live
/// there and PATH often lacks them); "" when it is nowhere.
std::string findProgram(const std::string& name, const std::vector<std::string>& directories = {});

/// An anonymous in-memory file for a child's standard stream: it never fills up, so neither side can block on
/// the other.
class MemFile {
public:
    explicit MemFile(const char* name = "varnel-testing-stream");
    MemFile(const MemFile&) = delete;
    MemFile& operator=(const MemFile&) = delete;
    ~MemFile();
    [[nodiscard]] int fd() const noexcept { return m_fd; }

    /// Writes `text` and rewinds, for the child to read from the start.
    void write(const std::string& text);
    /// Everything written to the file, from the start.
    [[nodiscard]] std::string readAll() const;

private:
    int m_fd;
};

/// A child's environment: NAME=value strings, or the test process's own when empty.
using Environment = std::optional<std::vector<std::string>>;

/// The test process's environment plus LDAPNOINIT, so that no ldap.conf, ldaprc or LDAP* variable of the user
/// changes what an OpenLDAP tool does.
std::vector<std::string> environmentWithoutLdapConfig();

struct StandardStreams {
    int in = -1;
    int out = -1;
    int err = -1;
};

/// Starts `argv` (argv[0] a path) with the given standard streams. Everything the child needs is made before
/// fork: after it only async-signal-safe calls run.
pid_t spawn(const std::vector<std::string>& argv, StandardStreams streams, const Environment& environment = {});

/// Waits for the child to end and returns its wait status.
int waitFor(pid_t pid);

/// Whether the child has ended, reaping it when it has (its wait status in `status`).
bool hasEnded(pid_t pid, int& status);

/// Stops a child: SIGTERM (and SIGCONT when it is stopped, for it acts on nothing else until it goes on), then
/// SIGKILL once `grace` has passed; returns when it is reaped.
void terminate(pid_t pid, std::chrono::milliseconds grace, bool stopped = false) noexcept;

struct Run {
    int status = 0;     // the wait status
    std::string out{};  // standard output, with standard error when they were joined
    std::string err{};

    [[nodiscard]] bool succeeded() const noexcept;
    /// The exit code, or -1 when a signal ended the program.
    [[nodiscard]] int exitCode() const noexcept;
    /// The signal that ended the program, 0 when it exited.
    [[nodiscard]] int signal() const noexcept;
};

/// Whether a run keeps standard error apart from standard output or writes both into Run::out.
enum class ErrorStream { Apart, Joined };

/// Runs `argv` (argv[0] a path) to its end with `input` on its standard input.
Run runToEnd(const std::vector<std::string>& argv, const std::string& input, ErrorStream errors,
             const Environment& environment = {});

}  // namespace Varnel::Ldap::Testing::detail
