#include <varnel/ldap/testing/slapd.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "testing/process_support.hpp"

extern char** environ;

namespace Varnel::Ldap::Testing {

namespace fs = std::filesystem;

namespace {

using detail::findProgram;
using detail::MemFile;

constexpr int kStartAttempts = 5;
constexpr auto kStopGrace = std::chrono::seconds(5);
constexpr const char* kDirectoryPrefix = "varnel-slapd-";

[[noreturn]] void throwErrno(const std::string& what) {
    throw SlapdException(what + ": " + std::strerror(errno));
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw SlapdException("cannot write " + path);
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---- programs ------------------------------------------------------------------------------------------

struct Programs {
    std::string slapd, slapadd, ldapadd, ldapmodify, openssl;
};

// Every program the server needs, or one message that names all those missing and their Debian packages.
Programs findPrograms(bool tls, const std::vector<std::string>& dirs) {
    Programs p{findProgram("slapd", dirs), findProgram("slapadd", dirs), findProgram("ldapadd", dirs),
               findProgram("ldapmodify", dirs), tls ? findProgram("openssl", dirs) : std::string("-")};
    std::vector<std::pair<std::string, std::string>> missing;  // program, package
    if (p.slapd.empty()) missing.emplace_back("slapd", "slapd");
    if (p.slapadd.empty()) missing.emplace_back("slapadd", "slapd");
    if (p.ldapadd.empty()) missing.emplace_back("ldapadd", "ldap-utils");
    if (p.ldapmodify.empty()) missing.emplace_back("ldapmodify", "ldap-utils");
    if (p.openssl.empty()) missing.emplace_back("openssl", "openssl");
    if (missing.empty()) return p;
    std::string programs, packages;
    for (const auto& [program, package] : missing) {
        programs += (programs.empty() ? "" : ", ") + program;
        if (packages.find(package) == std::string::npos) packages += " " + package;
    }
    const std::string where = dirs.empty() ? "PATH, /usr/sbin or /sbin" : "SlapdOptions::programDirectories";
    throw SlapdException("Varnel::Ldap::Testing::Slapd cannot start a server: " + programs + " not found (in " +
                         where + "). Install the Debian packages:" + packages + " (apt-get install" + packages +
                         ")");
}

// The process's environment plus LDAPNOINIT, so that no ldap.conf, ldaprc or LDAP* variable of the user
// changes what the OpenLDAP tools do.
std::vector<std::string> toolEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.emplace_back("LDAPNOINIT=1");
    return env;
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// Starts `argv` with the given standard streams; it dies with the thread that started it. Everything the
// child needs is made before fork: after it only async-signal-safe calls run.
pid_t spawn(std::vector<std::string> argv, int in, int out, bool noInit) {
    std::vector<std::string> envStrings = noInit ? toolEnvironment() : std::vector<std::string>{};
    std::vector<char*> args = pointers(argv);
    std::vector<char*> env = noInit ? pointers(envStrings) : std::vector<char*>{};
    char** envp = noInit ? env.data() : environ;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) throwErrno("fork");
    if (pid == 0) {
        // SIGKILL, not SIGTERM: a frozen (stopped) slapd acts on nothing else, and its directory goes anyway.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);
        if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execve(args[0], args.data(), envp);
        ::_exit(127);
    }
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) throwErrno("waitpid");
    }
    return status;
}

struct ToolRun {
    int status = 0;
    std::string output{};  // standard output and error together

    bool succeeded() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};

// Runs a tool to its end with `input` on its standard input.
ToolRun runToolFor(const std::vector<std::string>& argv, const std::string& input = {}, bool noInit = false) {
    MemFile in, out;
    in.write(input);
    const int status = waitFor(spawn(argv, in.fd(), out.fd(), noInit));
    return {status, out.readAll()};
}

// The same, and throws with its command line and output unless it exits with 0.
void runTool(const std::vector<std::string>& argv, const std::string& input = {}, bool noInit = false) {
    const ToolRun run = runToolFor(argv, input, noInit);
    if (run.succeeded()) return;
    std::string text = "command failed:";
    for (const auto& arg : argv) text += " '" + arg + "'";
    text += WIFSIGNALED(run.status) ? "\nkilled by signal " + std::to_string(WTERMSIG(run.status))
                                    : "\nexit code " + std::to_string(WEXITSTATUS(run.status));
    text += "\noutput:\n" + run.output;
    throw SlapdException(text);
}

// The configuration lines `report` names ("slapd.conf: line 12: unknown directive ..."), each as it stands
// in `config`, so that a message shows the line given in SlapdOptions and not only its number.
std::string namedLines(const std::string& report, const std::string& config) {
    std::vector<std::string> lines;
    std::istringstream in(config);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::string out;
    const std::string marker = ": line ";
    for (std::size_t at = report.find(marker); at != std::string::npos; at = report.find(marker, at + 1)) {
        const std::size_t number = std::strtoul(report.c_str() + at + marker.size(), nullptr, 10);
        if (number == 0 || number > lines.size()) continue;
        const std::string quoted = "slapd.conf line " + std::to_string(number) + ": " + lines[number - 1] + "\n";
        if (out.find(quoted) == std::string::npos) out += quoted;
    }
    return out;
}

// ---- ports -------------------------------------------------------------------------------------------------

// A loopback port nobody listens on right now. Another process may take it before slapd does; the start then
// fails with "Address already in use" and is tried again with new ports.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throwErrno("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        errno = e;
        throwErrno("bind to a free loopback port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool acceptsAt(const std::string& address, int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) return false;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool acceptsLocal(const std::string& path) {
    sockaddr_un addr{};
    if (path.size() >= sizeof addr.sun_path) return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// ---- directories -------------------------------------------------------------------------------------------

// Directories of processes that died before they could clean up (a crash, SIGKILL). Their name carries the
// owner's pid; only those whose owner is gone are removed, so parallel test runs are safe.
void removeStaleDirectories(const fs::path& tmp) {
    const std::string prefix = kDirectoryPrefix;
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind(prefix, 0) != 0 || name.find('-', prefix.size()) == std::string::npos) continue;
        const pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + prefix.size(), nullptr, 10));
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

std::string percentEscaped(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : path) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (plain) {
            out += c;
        } else {
            const auto byte = static_cast<unsigned char>(c);
            out += {'%', hex[byte >> 4], hex[byte & 0xF]};
        }
    }
    return out;
}

std::string opensslConfig() {
    return R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Varnel LDAP test
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[server_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature, keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1, DNS:localhost
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[client_ext]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = clientAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
)";
}

std::string rootDnOf(const std::string& rootDn, const std::string& suffix) {
    return rootDn.empty() ? "cn=Manager," + suffix : rootDn;
}

}  // namespace

// ---- the server ----------------------------------------------------------------------------------------

namespace {

// What the exit handler does for a server.
struct Cleanup {
    virtual void cleanUp() noexcept = 0;

protected:
    ~Cleanup() = default;
};

// The servers of this process, for the exit handler: a server whose owner never destroys it (a leaked or
// static object, exit() from a test) is still stopped and its directory removed. Allocated once and never
// freed, so it outlives every static destructor that may still use it.
struct Registry {
    std::mutex mutex;
    std::vector<Cleanup*> servers;
    bool handlerInstalled = false;
};

Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

void cleanUpAtExit() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    for (Cleanup* s : r.servers) s->cleanUp();
    r.servers.clear();
}

void enroll(Cleanup* s) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    if (!r.handlerInstalled) {
        std::atexit(cleanUpAtExit);
        r.handlerInstalled = true;
    }
    r.servers.push_back(s);
}

void withdraw(Cleanup* s) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.servers.erase(std::remove(r.servers.begin(), r.servers.end(), s), r.servers.end());
}

}  // namespace

struct Slapd::State final : Cleanup {
    SlapdOptions options;
    Programs programs;
    std::string dir;
    std::string socket;
    int port = 0;
    int ldapsPort = 0;
    std::vector<std::pair<int, int>> extraPorts;
    pid_t pid = -1;
    bool frozen = false;

    void writeConfig();
    void makeCertificates();
    void load();
    bool startOnce(std::string& failure);
    std::string configProblem() const;
    void start(bool newPorts);
    void stop() noexcept;
    void removeDirectory() noexcept;
    std::string listenerUrls() const;
    void cleanUp() noexcept override {
        stop();
        removeDirectory();
    }
};

std::string Slapd::MakeDirectory() {
    const fs::path tmp = fs::temp_directory_path();
    removeStaleDirectories(tmp);
    std::string pattern = (tmp / (kDirectoryPrefix + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throwErrno("mkdtemp " + pattern);
    return pattern;
}

Slapd::Slapd(SlapdOptions options) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.options = std::move(options);
    if (s.options.suffix.empty()) throw SlapdException("SlapdOptions: empty suffix");
    s.options.rootDn = rootDnOf(s.options.rootDn, s.options.suffix);
    for (auto& db : s.options.databases) {
        if (db.suffix.empty()) throw SlapdException("SlapdDatabase: empty suffix");
        db.rootDn = rootDnOf(db.rootDn, db.suffix);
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
    enroll(&s);
    try {
        s.writeConfig();
        if (s.options.tls) s.makeCertificates();
        s.load();
        s.start(true);
    } catch (...) {
        withdraw(&s);
        s.stop();
        s.removeDirectory();
        throw;
    }
}

Slapd::Slapd(Slapd&&) noexcept = default;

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

void Slapd::State::writeConfig() {
    fs::create_directories(fs::path(dir) / "db-0");
    for (std::size_t i = 0; i < options.databases.size(); ++i) {
        fs::create_directories(fs::path(dir) / ("db-" + std::to_string(i + 1)));
    }
    std::ostringstream c;
    for (const std::string& schema : options.schemas) {
        c << "include " << (schema.find('/') != std::string::npos ? schema
                                                                   : options.schemaDirectory + "/" + schema + ".schema")
          << "\n";
    }
    c << "modulepath " << options.moduleDirectory << "\n"
      << "moduleload back_mdb\n"
      << "pidfile " << dir << "/slapd.pid\n"
      << "argsfile " << dir << "/slapd.args\n";
    if (options.tls) {
        c << "TLSCACertificateFile " << dir << "/ca.pem\n"
          << "TLSCertificateFile " << dir << "/server.pem\n"
          << "TLSCertificateKeyFile " << dir << "/server.key\n";
    }
    for (const auto& line : options.globalConfigLines) c << line << "\n";
    auto database = [&](const std::string& suffix, const std::string& rootDn, const std::string& rootPassword,
                        const std::vector<std::string>& lines, std::size_t index) {
        c << "\ndatabase mdb\n"
          << "suffix \"" << suffix << "\"\n"
          << "rootdn \"" << rootDn << "\"\n"
          << "rootpw " << rootPassword << "\n"
          << "directory " << dir << "/db-" << index << "\n"
          // Test databases stay small; a modest map keeps several servers cheap on address space.
          << "maxsize 268435456\n"
          << "dbnosync\n";
        for (const auto& line : lines) c << line << "\n";
    };
    database(options.suffix, options.rootDn, options.rootPassword, options.configLines, 0);
    for (std::size_t i = 0; i < options.databases.size(); ++i) {
        const SlapdDatabase& db = options.databases[i];
        database(db.suffix, db.rootDn, db.rootPassword, db.configLines, i + 1);
    }
    writeFile(dir + "/slapd.conf", c.str());
}

void Slapd::State::makeCertificates() {
    const std::string cnf = dir + "/openssl.cnf";
    writeFile(cnf, opensslConfig());
    const std::string days = std::to_string(options.certificateDays);
    auto request = [&](const std::string& extensions, const std::string& subject, const std::string& name,
                       bool signedByCa) {
        std::vector<std::string> argv{programs.openssl, "req", "-config", cnf, "-x509", "-newkey", "ec", "-pkeyopt",
                                      "ec_paramgen_curve:prime256v1", "-nodes", "-days", days, "-extensions",
                                      extensions, "-subj", subject, "-keyout", dir + "/" + name + ".key", "-out",
                                      dir + "/" + name + ".pem"};
        if (signedByCa) argv.insert(argv.end(), {"-CA", dir + "/ca.pem", "-CAkey", dir + "/ca.key"});
        runTool(argv);
    };
    request("ca_ext", "/CN=Varnel LDAP test CA", "ca", false);
    request("server_ext", "/CN=localhost", "server", true);
    for (std::size_t i = 0; i < options.clientCertificateSubjects.size(); ++i) {
        request("client_ext", options.clientCertificateSubjects[i], "client-" + std::to_string(i), true);
    }
}

void Slapd::State::load() {
    const std::string conf = dir + "/slapd.conf";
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
    urls.pop_back();
    return urls;
}

// slapd running in the foreground with -d 0 ends on a configuration line it refuses without a word in its log;
// its test mode (slaptest) names the line. Empty when the configuration passes.
std::string Slapd::State::configProblem() const {
    const std::string conf = dir + "/slapd.conf";
    try {
        const ToolRun test = runToolFor({programs.slapd, "-Tt", "-f", conf, "-u"});
        if (test.succeeded()) return {};
        return test.output + namedLines(test.output, readFile(conf));
    } catch (const SlapdException&) {
        return {};  // the test itself could not run: the log is all there is
    }
}

bool Slapd::State::startOnce(std::string& failure) {
    const std::string logPath = dir + "/slapd.log";
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) throwErrno("open " + logPath);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
        // -d 0 keeps slapd in the foreground, as our child, with no debug output.
        pid = spawn({programs.slapd, "-f", dir + "/slapd.conf", "-h", listenerUrls(), "-d", "0"}, nullFd, logFd,
                    false);
    } catch (...) {
        ::close(logFd);
        ::close(nullFd);
        throw;
    }
    ::close(logFd);
    ::close(nullFd);
    frozen = false;

    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            const std::string refusal = configProblem();
            failure = "slapd ended during start-up (status " + std::to_string(status) + ")";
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
        for (const auto& [plain, secure] : extraPorts) {
            ready = ready && acceptsAt("127.0.0.1", plain) && (!options.tls || acceptsAt("127.0.0.1", secure));
        }
        if (ready) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    failure = "slapd did not accept connections within " + std::to_string(options.startTimeout.count()) +
              " ms; its log:\n" + readFile(dir + "/slapd.log");
    stop();
    return false;
}

void Slapd::State::start(bool newPorts) {
    std::string failure;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (newPorts) {
            std::vector<int> ports;
            const std::size_t needed = 2 + 2 * static_cast<std::size_t>(options.extraListenerPairs);
            while (ports.size() < needed) {
                const int p = freePort();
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

void Slapd::State::stop() noexcept {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    // A stopped process acts on SIGTERM only once it goes on.
    if (frozen) ::kill(pid, SIGCONT);
    frozen = false;
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid = -1;
}

void Slapd::State::removeDirectory() noexcept {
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
bool Slapd::get_IsRunning() const noexcept { return m_state->pid > 0; }
bool Slapd::get_IsFrozen() const noexcept { return m_state->frozen; }
const std::string& Slapd::get_Suffix() const noexcept { return m_state->options.suffix; }
const std::string& Slapd::get_RootDn() const noexcept { return m_state->options.rootDn; }
const std::string& Slapd::get_RootPassword() const noexcept { return m_state->options.rootPassword; }
std::string Slapd::get_CaFile() const { return m_state->options.tls ? m_state->dir + "/ca.pem" : std::string(); }

std::string Slapd::get_ClientCertFile(int i) const {
    if (i < 0 || static_cast<std::size_t>(i) >= m_state->options.clientCertificateSubjects.size() ||
        !m_state->options.tls) {
        throw std::out_of_range("get_ClientCertFile");
    }
    return m_state->dir + "/client-" + std::to_string(i) + ".pem";
}
std::string Slapd::get_ClientKeyFile(int i) const {
    const std::string cert = get_ClientCertFile(i);
    return cert.substr(0, cert.size() - 4) + ".key";
}
const std::string& Slapd::get_Directory() const noexcept { return m_state->dir; }
std::string Slapd::get_Log() const { return readFile(m_state->dir + "/slapd.log"); }
const SlapdOptions& Slapd::get_Options() const noexcept { return m_state->options; }

// ---- operations ----------------------------------------------------------------------------------------

void Slapd::Add(const std::string& ldifText) {
    runTool({m_state->programs.ldapadd, "-x", "-H", get_Uri(), "-D", get_RootDn(), "-w", get_RootPassword()},
            ldifText, true);
}

void Slapd::Modify(const std::string& ldifText) {
    runTool({m_state->programs.ldapmodify, "-x", "-H", get_Uri(), "-D", get_RootDn(), "-w", get_RootPassword()},
            ldifText, true);
}

void Slapd::Freeze() {
    State& s = *m_state;
    if (s.frozen) return;
    if (s.pid <= 0) throw SlapdException("Freeze: the server is not running");
    if (::kill(s.pid, SIGSTOP) != 0) throwErrno("Freeze: kill SIGSTOP");
    // slapd is our child: waitpid reports when the stop has taken effect.
    int status = 0;
    while (::waitpid(s.pid, &status, WUNTRACED) < 0) {
        if (errno != EINTR) throwErrno("Freeze: waitpid");
    }
    s.frozen = true;
}

void Slapd::Resume() noexcept {
    State& s = *m_state;
    if (!s.frozen || s.pid <= 0) return;
    ::kill(s.pid, SIGCONT);
    s.frozen = false;
}

void Slapd::Stop() noexcept { m_state->stop(); }

void Slapd::Restart() {
    m_state->stop();
    m_state->start(false);
}

}  // namespace Varnel::Ldap::Testing
