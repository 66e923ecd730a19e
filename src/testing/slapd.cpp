// The server's life: its directory, configuration, certificates and data made, slapd started and waited for,
// stopped, restarted, frozen; and the servers a process leaves behind stopped at exit.
#include <varnel/ldap/testing/slapd.hpp>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/certificates.hpp"
#include "testing/cleanup.hpp"
#include "testing/config.hpp"
#include "testing/directory.hpp"
#include "testing/ports.hpp"
#include "testing/process.hpp"
#include "testing/tools.hpp"

namespace Varnel::Ldap::Testing {

namespace fs = std::filesystem;

using namespace detail;

namespace {

// The number of starts start() tries in all; it tries again only after a failure whose text
// mentions an address already in use.
constexpr int kStartAttempts = 5;
// The time that stop() gives terminate() for slapd to end.
constexpr auto kStopGrace = std::chrono::seconds(5);

}  // namespace

// Holds everything one server owns: its checked options, the programs found, its directory and
// socket, its ports and its process. As a Cleanup, its cleanUp stops the server and then removes
// the directory.
struct Slapd::State final : Cleanup {
    SlapdOptions options;
    Programs programs;
    std::string dir;
    std::string socket;
    int port = 0;
    int ldapsPort = 0;
    // Holds one (plain, ldaps) pair per extra listener; without TLS the second port is drawn but
    // never listened on.
    std::vector<std::pair<int, int>> extraPorts;
    // Is -1 before a start, after stop, and after slapd ends during start-up.
    pid_t pid = -1;
    // Is true from Freeze until Resume, stop or the next start; stop hands it to terminate.
    bool frozen = false;

    void load();
    bool startOnce(std::string& failure);
    [[nodiscard]] std::string configProblem() const;
    void start(bool newPorts);
    void stop() noexcept;
    void removeDirectory() noexcept;
    [[nodiscard]] std::string listenerUrls() const;
    void cleanUp() noexcept override {
        stop();
        removeDirectory();
    }
};

std::string Slapd::MakeDirectory() { return makeServerDirectory(); }

// Checks the options and fills in root DNs before anything is made, then finds the programs, makes
// or adopts the directory, writes configuration and certificates, loads data offline and only then
// starts slapd on fresh ports. A directory named in the options is removed with its contents at
// teardown, just like a made one.
Slapd::Slapd(SlapdOptions options) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.options = std::move(options);
    if (s.options.suffix.empty()) throw SlapdException("SlapdOptions: empty suffix");
    s.options.rootDn = rootDnOrDefault(s.options.rootDn, s.options.suffix);
    for (auto& db : s.options.databases) {
        if (db.suffix.empty()) throw SlapdException("SlapdDatabase: empty suffix");
        db.rootDn = rootDnOrDefault(db.rootDn, db.suffix);
    }
    if (s.options.extraListenerPairs < 0) throw SlapdException("SlapdOptions: negative extraListenerPairs");
    s.programs = findPrograms(s.options.tls, s.options.programDirectories);
    if (s.options.directory.empty()) {
        s.dir = MakeDirectory();
    } else {
        std::error_code ec;
        fs::create_directories(s.options.directory, ec);
        if (ec) throw SlapdException("cannot make " + s.options.directory + ": " + ec.message());
        s.dir = s.options.directory;
    }
    s.socket = s.dir + "/ldapi";
    // Enrolled once dir is set and before slapd can run; every teardown path here withdraws first
    // and then stops and removes by hand.
    enroll(&s);
    try {
        writeConfig(s.options, s.dir);
        if (s.options.tls) {
            makeCertificates(s.programs.openssl, s.dir, s.options.certificateDays, s.options.clientCertificateSubjects);
        }
        s.load();
        s.start(true);
    } catch (...) {
        withdraw(&s);
        s.stop();
        s.removeDirectory();
        throw;
    }
}

// A moved-from Slapd holds a null m_state, which the destructor and move assignment check for.
Slapd::Slapd(Slapd&&) noexcept = default;

// Tears down this server, stopping it and removing its directory, before it takes over the other's
// state.
Slapd& Slapd::operator=(Slapd&& other) noexcept {
    if (this != &other) {
        if (m_state) {
            withdraw(m_state.get());
            m_state->stop();
            m_state->removeDirectory();
        }
        m_state = std::move(other.m_state);
    }
    return *this;
}

Slapd::~Slapd() {
    if (!m_state) return;
    withdraw(m_state.get());
    m_state->stop();
    m_state->removeDirectory();
}

// Runs slapadd while slapd is down: first the main suffix and then each extra database in order,
// and for each one its files before its inline texts. A failing slapadd throws from runTool.
void Slapd::State::load() {
    const std::string conf = configPath(dir);
    // Shared across all databases, so the temporary files are named load-0.ldif, load-1.ldif and
    // so on over the whole load, with no clash.
    int texts = 0;
    auto loadInto = [&](const std::string& suffix, const std::vector<std::string>& files,
                        const std::vector<std::string>& ldif) {
        auto slapadd = [&](const std::string& file) {
            std::vector<std::string> argv{programs.slapadd, "-f", conf, "-b", suffix, "-l", file};
            if (options.quickLoad) argv.insert(argv.begin() + 1, "-q");
            runTool(argv);
        };
        for (const auto& file : files) slapadd(file);
        for (const auto& text : ldif) {
            const std::string file = dir + "/load-" + std::to_string(texts++) + ".ldif";
            writeFile(file, text);
            slapadd(file);
            fs::remove(file);
        }
    };
    loadInto(options.suffix, options.ldifFiles, options.ldif);
    for (const auto& db : options.databases) loadInto(db.suffix, db.ldifFiles, db.ldif);
}

std::string Slapd::State::listenerUrls() const {
    auto at = [](const std::string& scheme, const std::string& address, int p) {
        return scheme + "://" + address + ":" + std::to_string(p) + "/ ";
    };
    std::string urls = at("ldap", "127.0.0.1", port) + "ldapi://" + percentEscaped(socket) + "/ ";
    if (options.tls) {
        urls += at("ldaps", "127.0.0.1", ldapsPort);
        for (const auto& address : options.moreLdapsAddresses) urls += at("ldaps", address, ldapsPort);
    }
    for (const auto& [plain, secure] : extraPorts) {
        urls += at("ldap", "127.0.0.1", plain);
        if (options.tls) urls += at("ldaps", "127.0.0.1", secure);
    }
    // Drops the trailing space; the ldap and ldapi entries are always present, so the string is
    // never empty.
    urls.pop_back();
    return urls;
}

// slapd running in the foreground with -d 0 ends on a configuration line it refuses without a word in its log;
// its test mode (slaptest) names the line. Empty when the configuration passes.
std::string Slapd::State::configProblem() const {
    const std::string conf = configPath(dir);
    try {
        const Run test = runToEnd({programs.slapd, "-Tt", "-f", conf, "-u"}, {}, ErrorStream::Joined);
        if (test.succeeded()) return {};
        return test.out + namedLines(test.out, readFile(conf));
    } catch (const SlapdException&) {
        return {};  // the test itself could not run: the log is all there is
    }
}

// Makes one start on the current ports and returns true once every listener accepts. Otherwise it
// fills failure with the reason and the log and returns false, and in either failure case no
// process is left running.
bool Slapd::State::startOnce(std::string& failure) {
    const std::string logPath = dir + "/slapd.log";
    // The log is truncated on each start, so a failure shows only this attempt's log.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) throwErrno("open " + logPath);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
        // -d 0 keeps slapd in the foreground, as our child, with no debug output.
        pid = spawn({programs.slapd, "-f", configPath(dir), "-h", listenerUrls(), "-d", "0"}, {nullFd, logFd, logFd});
    } catch (...) {
        ::close(logFd);
        ::close(nullFd);
        throw;
    }
    ::close(logFd);
    ::close(nullFd);
    frozen = false;

    // Polls every 5 ms; the server is ready only when each listener it was given accepts.
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (hasEnded(pid, status)) {
            // The process is already reaped, so stop() must leave this pid alone.
            pid = -1;
            const std::string refusal = configProblem();
            failure = "slapd ended during start-up (status " + std::to_string(status) + ")";
            // A refusal found by the test run goes ahead of the log.
            failure += refusal.empty() ? "; its log:\n" : ": its configuration is refused:\n" + refusal + "its log:\n";
            failure += readFile(dir + "/slapd.log");
            return false;
        }
        bool ready = acceptsAt("127.0.0.1", port) && acceptsLocal(socket);
        if (ready && options.tls) {
            ready = acceptsAt("127.0.0.1", ldapsPort) &&
                    std::all_of(options.moreLdapsAddresses.begin(), options.moreLdapsAddresses.end(),
                                [&](const std::string& a) { return acceptsAt(a, ldapsPort); });
        }
        // Each extra pair needs its plain port, and its ldaps port only with TLS.
        for (const auto& [plain, secure] : extraPorts) {
            ready = ready && acceptsAt("127.0.0.1", plain) && (!options.tls || acceptsAt("127.0.0.1", secure));
        }
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    failure = "slapd did not accept connections within " + std::to_string(options.startTimeout.count()) +
              " ms; its log:\n" + readFile(dir + "/slapd.log");
    // A server still starting at the deadline is stopped, so neither a retry nor the exception
    // leaves it running.
    stop();
    return false;
}

// Makes up to kStartAttempts starts. With newPorts each attempt draws fresh ports, so a port
// someone else takes between the draw and the bind costs only one attempt; Restart keeps the ports
// so the URIs already handed out stay valid.
void Slapd::State::start(bool newPorts) {
    std::string failure;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (newPorts) {
            std::vector<int> ports;
            // Needs two ports plus two per extra pair. With extraListenerPairs 2 that gives 6:
            // port is ports[0], ldapsPort is ports[1] (0 without TLS), and the extras are
            // (ports[2], ports[3]) and (ports[4], ports[5]).
            const std::size_t needed = 2 + 2 * static_cast<std::size_t>(options.extraListenerPairs);
            while (ports.size() < needed) {
                const int p = freePort();
                // freePort can repeat a port, so draws go on until enough distinct ones are held.
                if (std::find(ports.begin(), ports.end(), p) == ports.end()) ports.push_back(p);
            }
            port = ports[0];
            ldapsPort = options.tls ? ports[1] : 0;
            extraPorts.clear();
            for (std::size_t i = 2; i < needed; i += 2) extraPorts.emplace_back(ports[i], ports[i + 1]);
        }
        if (startOnce(failure)) return;
        if (failure.find("Address already in use") == std::string::npos) break;
        // On a restart the ports are this server's own: the old process's sockets may take a moment to go.
        if (!newPorts) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw SlapdException("slapd could not be started: " + failure);
}

// Resets pid, so repeated calls and a destructor after Stop do nothing.
void Slapd::State::stop() noexcept {
    if (pid <= 0) return;
    terminate(pid, kStopGrace, frozen);
    frozen = false;
    pid = -1;
}

void Slapd::State::removeDirectory() noexcept {
    // Clearing dir makes a second call a no-op; removal errors are ignored in this noexcept
    // teardown.
    if (dir.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    dir.clear();
}

// ---- accessors -------------------------------------------------------------------------------------------

std::string Slapd::get_Uri() const { return "ldap://127.0.0.1:" + std::to_string(m_state->port); }
std::string Slapd::get_LdapsUri() const {
    return m_state->options.tls ? "ldaps://127.0.0.1:" + std::to_string(m_state->ldapsPort) : std::string();
}
std::string Slapd::get_LdapiUri() const { return "ldapi://" + percentEscaped(m_state->socket); }
int Slapd::get_Port() const noexcept { return m_state->port; }
int Slapd::get_LdapsPort() const noexcept { return m_state->ldapsPort; }

int Slapd::get_ExtraPort(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= m_state->extraPorts.size()) throw std::out_of_range("get_ExtraPort");
    return m_state->extraPorts[static_cast<std::size_t>(i)].first;
}
int Slapd::get_ExtraLdapsPort(int i) const {
    // Without TLS the second port of a pair is not a listener, so it is refused even when i is in
    // range.
    if (!m_state->options.tls || i < 0 || static_cast<std::size_t>(i) >= m_state->extraPorts.size()) {
        throw std::out_of_range("get_ExtraLdapsPort");
    }
    return m_state->extraPorts[static_cast<std::size_t>(i)].second;
}
std::string Slapd::get_ExtraUri(int i) const { return "ldap://127.0.0.1:" + std::to_string(get_ExtraPort(i)); }
std::string Slapd::get_ExtraLdapsUri(int i) const {
    return "ldaps://127.0.0.1:" + std::to_string(get_ExtraLdapsPort(i));
}
std::string Slapd::get_LdapsUriAt(const std::string& address) const {
    const auto& more = m_state->options.moreLdapsAddresses;
    if (!m_state->options.tls || std::find(more.begin(), more.end(), address) == more.end()) {
        throw std::out_of_range("get_LdapsUriAt: the server does not listen on " + address);
    }
    return "ldaps://" + address + ":" + std::to_string(m_state->ldapsPort);
}
pid_t Slapd::get_Pid() const noexcept { return m_state->pid; }
// Reads only pid: a slapd that exits after start-up still counts as running until stop.
bool Slapd::get_IsRunning() const noexcept { return m_state->pid > 0; }
bool Slapd::get_IsFrozen() const noexcept { return m_state->frozen; }
const std::string& Slapd::get_Suffix() const noexcept { return m_state->options.suffix; }
const std::string& Slapd::get_RootDn() const noexcept { return m_state->options.rootDn; }
const std::string& Slapd::get_RootPassword() const noexcept { return m_state->options.rootPassword; }
std::string Slapd::get_CaFile() const { return m_state->options.tls ? caCertificatePath(m_state->dir) : std::string(); }

std::string Slapd::get_ClientCertFile(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= m_state->options.clientCertificateSubjects.size() ||
        !m_state->options.tls) {
        throw std::out_of_range("get_ClientCertFile");
    }
    return clientCertificatePath(m_state->dir, static_cast<std::size_t>(i));
}
std::string Slapd::get_ClientKeyFile(int i) const {
    (void)get_ClientCertFile(i);  // checked against the same bounds; the path itself is not needed
    return clientKeyPath(m_state->dir, static_cast<std::size_t>(i));
}
const std::string& Slapd::get_Directory() const noexcept { return m_state->dir; }
std::string Slapd::get_Log() const { return readFile(m_state->dir + "/slapd.log"); }
const SlapdOptions& Slapd::get_Options() const noexcept { return m_state->options; }

// ---- operations ----------------------------------------------------------------------------------------

void Slapd::Add(const std::string& ldifText) {
    // Binds as the root DN with a simple bind over the plain URI, with LDAP client settings kept
    // out.
    runTool({m_state->programs.ldapadd, "-x", "-H", get_Uri(), "-D", get_RootDn(), "-w", get_RootPassword()}, ldifText,
            true);
}

void Slapd::Modify(const std::string& ldifText) {
    runTool({m_state->programs.ldapmodify, "-x", "-H", get_Uri(), "-D", get_RootDn(), "-w", get_RootPassword()},
            ldifText, true);
}

// Does nothing if already frozen. It returns only once waitpid reports the stop, so slapd no
// longer answers by then.
void Slapd::Freeze() {
    State& s = *m_state;
    if (s.frozen) return;
    if (s.pid <= 0) throw SlapdException("Freeze: the server is not running");
    if (::kill(s.pid, SIGSTOP) != 0) throwErrno("Freeze: kill SIGSTOP");
    // slapd is our child: waitpid reports when the stop has taken effect.
    int status = 0;
    while (::waitpid(s.pid, &status, WUNTRACED) < 0) {
        // Retries the wait if interrupted; any other error throws and frozen stays false.
        if (errno != EINTR) throwErrno("Freeze: waitpid");
    }
    s.frozen = true;
}

// Sends SIGCONT without waiting, and only when frozen with a known process.
void Slapd::Resume() noexcept {
    State& s = *m_state;
    if (!s.frozen || s.pid <= 0) return;
    ::kill(s.pid, SIGCONT);
    s.frozen = false;
}

void Slapd::Stop() noexcept { m_state->stop(); }

// Starts again on the same ports; a failed start throws and leaves pid at -1.
void Slapd::Restart() {
    m_state->stop();
    m_state->start(false);
}

}  // namespace Varnel::Ldap::Testing
