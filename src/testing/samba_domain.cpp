// A throwaway Samba AD domain: provisioned with samba-tool, given certificates, users, a service principal for
// its address and a krb5.conf, run as samba in the foreground, stopped and removed.
#include <varnel/ldap/testing/samba_domain.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <system_error>
#include <thread>
#include <utility>

#include <varnel/ldap/testing/slapd.hpp>

#include "testing/certificates.hpp"
#include "testing/cleanup.hpp"
#include "testing/directory.hpp"
#include "testing/ports.hpp"
#include "testing/process.hpp"
#include "testing/tools.hpp"

// Read by ldapToolEnvironment and Kinit to copy the process's environment, leaving out certain
// variables.
extern char** environ;

namespace Varnel::Ldap::Testing {

namespace fs = std::filesystem;

using namespace detail;

namespace {

// How long a SIGTERMed samba gets before terminate sends SIGKILL.
constexpr auto kStopGrace = std::chrono::seconds(5);
// Samba's fixed ports: LDAP, LDAPS, Kerberos.
constexpr int kLdapPort = 389;
constexpr int kLdapsPort = 636;
constexpr int kKerberosPort = 88;
// Seconds between 1601-01-01 (Windows' epoch, in 100 ns steps) and 1970-01-01.
constexpr long long kWindowsEpochOffset = 11644473600LL;

// Full paths of every external program a domain uses, found once by findSambaPrograms.
struct SambaPrograms {
    std::string samba, sambaTool, ldbmodify, ldapadd, ldapmodify, kinit, openssl;
};

// Casts to unsigned char because std::tolower is undefined for negative char values.
std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The tools' failures are SlapdException inside src/testing; a domain's caller sees its own exception type.
template <typename F>
auto translated(F&& f) -> decltype(f()) {
    // Lets a caller catch SambaDomainException alone; any other exception passes through
    // unchanged.
    try {
        return f();
    } catch (const SlapdException& e) {
        throw SambaDomainException(e.what());
    }
}

// Looks for every program before throwing, so a single error names everything that is missing
// together with its package.
SambaPrograms findSambaPrograms(const std::vector<std::string>& directories) {
    SambaPrograms p{findProgram("samba", directories),      findProgram("samba-tool", directories),
                    findProgram("ldbmodify", directories),  findProgram("ldapadd", directories),
                    findProgram("ldapmodify", directories), findProgram("kinit", directories),
                    findProgram("openssl", directories)};
    std::vector<std::pair<std::string, std::string>> missing;  // program, package
    if (p.samba.empty()) missing.emplace_back("samba", "samba samba-ad-dc");
    if (p.sambaTool.empty()) missing.emplace_back("samba-tool", "samba-common-bin");
    // Checked by path, because provisioning needs these data files and not a program.
    if (!fs::exists("/usr/share/samba/setup/ad-schema")) {
        missing.emplace_back("Samba's provisioning files (/usr/share/samba/setup)", "samba-ad-provision");
    }
    if (p.ldbmodify.empty()) missing.emplace_back("ldbmodify", "ldb-tools");
    if (p.ldapadd.empty()) missing.emplace_back("ldapadd", "ldap-utils");
    if (p.ldapmodify.empty()) missing.emplace_back("ldapmodify", "ldap-utils");
    if (p.kinit.empty()) missing.emplace_back("kinit", "krb5-user");
    if (p.openssl.empty()) missing.emplace_back("openssl", "openssl");
    if (missing.empty()) return p;
    const std::string where =
        directories.empty() ? "PATH, /usr/sbin or /sbin" : "SambaDomainOptions::programDirectories";
    throw SambaDomainException("Varnel::Ldap::Testing::SambaDomain cannot provision a domain: " +
                               describeMissing(missing, where));
}

// "EXAMPLE.TEST" -> "DC=example,DC=test"
std::string baseDnOf(const std::string& realm) {
    // Splits the lowered realm at dots, so "Example.Test" gives "example" and "test", and so
    // "DC=example,DC=test". `<=` makes the loop reach the part after the last dot.
    std::string dn, part;
    const std::string name = lower(realm);
    for (std::size_t start = 0; start <= name.size();) {
        auto end = name.find('.', start);
        if (end == std::string::npos) end = name.size();
        dn += (dn.empty() ? "DC=" : ",DC=") + name.substr(start, end - start);
        start = end + 1;
    }
    return dn;
}

// True when anything answers on any of Samba's three ports at this address, so a partly taken
// address is not chosen.
bool listensAnywhere(const std::string& address) {
    return acceptsAt(address, kLdapPort) || acceptsAt(address, kLdapsPort) || acceptsAt(address, kKerberosPort);
}

// 127.X.Y.Z with X >= 64: clear of 127.0.0.1, Debian's 127.0.1.1 and resolvers' 127.0.0.53, and of the
// addresses other tests tend to use.
std::string freeLoopbackAddress() {
    // Mixes in the pid so that test processes started at the same moment pick different addresses.
    std::random_device seed;
    std::mt19937 random(seed() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> second(64, 127), third(0, 255), fourth(1, 254);
    // Gives up after 100 busy picks. Another process can still take an address between this check
    // and samba's bind.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string address = "127." + std::to_string(second(random)) + "." + std::to_string(third(random)) + "." +
                              std::to_string(fourth(random));
        if (!listensAnywhere(address)) return address;
    }
    throw SambaDomainException("SambaDomain: no free loopback address found");
}

// The process's environment without LDAP* variables, with no ldap.conf or ldaprc read and the domain's CA
// trusted: for ldapadd and ldapmodify over LDAPS.
std::vector<std::string> ldapToolEnvironment(const std::string& caFile) {
    // Drops every variable that starts with LDAP, then sets its own, so nothing from the user
    // changes how ldapadd or ldapmodify connect.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "LDAP", 4) != 0) env.emplace_back(*e);
    }
    env.emplace_back("LDAPCONF=/dev/null");
    env.emplace_back("LDAPRC=varnel-no-ldaprc");
    env.emplace_back("LDAPTLS_CACERT=" + caFile);
    // demand makes the tools refuse a server certificate that does not verify against the domain's
    // CA.
    env.emplace_back("LDAPTLS_REQCERT=demand");
    return env;
}

// Quotes each argument and reports a signal in place of an exit code, followed by the joined
// output.
std::string commandFailure(const std::vector<std::string>& argv, const Run& run) {
    std::string text = "command failed:";
    for (const auto& arg : argv) text += " '" + arg + "'";
    text += run.signal() != 0 ? "\nkilled by signal " + std::to_string(run.signal())
                              : "\nexit code " + std::to_string(run.exitCode());
    return text + "\noutput:\n" + run.out;
}

// Runs a tool to its end; its output, or SambaDomainException with the command and its output.
std::string runOrThrow(const std::vector<std::string>& argv, const std::string& input = {},
                       const Environment& environment = {}) {
    // ErrorStream::Joined puts the tool's errors into `run.out`, so the failure message carries
    // them.
    const Run run = translated([&] { return runToEnd(argv, input, ErrorStream::Joined, environment); });
    if (!run.succeeded()) throw SambaDomainException(commandFailure(argv, run));
    return run.out;
}

}  // namespace

// Everything one domain owns: its options, program paths, directory, address and samba's pid,
// which stays -1 while samba is not running.
struct SambaDomain::State final : Cleanup {
    SambaDomainOptions options;
    SambaPrograms programs;
    std::string dir;
    std::string address;
    std::string baseDn;
    pid_t pid = -1;
    // One counter shared by all kinds, so names never repeat: ccache-0, keytab-1, age-2.
    int files = 0;  // ticket caches, keytabs and LDIF files made so far, for their names

    [[nodiscard]] std::string conf() const { return dir + "/etc/smb.conf"; }
    [[nodiscard]] std::string hostDnsName() const { return lower(options.hostName + "." + options.realm); }
    [[nodiscard]] std::string adminUpn() const { return "Administrator@" + options.realm; }
    [[nodiscard]] std::string caFile() const { return dir + "/private/tls/ca.pem"; }
    // Returns the name and then increments the counter, for example dir + "/keytab-3", after which
    // `files` is 4.
    std::string nextFile(const std::string& kind) { return dir + "/" + kind + "-" + std::to_string(files++); }

    void provision();
    void writeConfig() const;
    void writeKrb5Config() const;
    void makeCertificates() const;
    std::string sambaTool(std::vector<std::string> arguments);
    void ldapTool(const std::string& program, const std::string& ldif) const;
    void start();
    void stop() noexcept;
    void removeDirectory() noexcept;
    // Stops samba before deleting the directory it runs from.
    void cleanUp() noexcept override {
        stop();
        removeDirectory();
    }
};

// Turns a SlapdException from makeServerDirectory into a SambaDomainException.
std::string SambaDomain::MakeDirectory() {
    return translated([] { return makeServerDirectory(); });
}

// Checks the options, finds the programs and picks the address before anything is made on disk, so
// these failures leave nothing to remove.
SambaDomain::SambaDomain(SambaDomainOptions options) : m_state(std::make_unique<State>()) {
    State& s = *m_state;
    s.options = std::move(options);
    if (s.options.realm.empty() || s.options.netbiosDomain.empty() || s.options.hostName.empty()) {
        throw SambaDomainException("SambaDomainOptions: realm, netbiosDomain and hostName must not be empty");
    }
    s.programs = findSambaPrograms(s.options.programDirectories);
    s.baseDn = baseDnOf(s.options.realm);
    // An address given in the options is used as it is, without the free-address check.
    s.address = s.options.address.empty() ? freeLoopbackAddress() : s.options.address;
    if (s.options.directory.empty()) {
        s.dir = MakeDirectory();
    } else {
        std::error_code ec;
        // A directory given in the options is made if it is missing. It is removed again in
        // cleanUp, like one made here.
        fs::create_directories(s.options.directory, ec);
        if (ec) throw SambaDomainException("cannot make " + s.options.directory + ": " + ec.message());
        s.dir = s.options.directory;
    }
    // Registers the state for cleanup before the first step that leaves files or a process behind.
    enroll(&s);
    try {
        // The order matters: provision makes the directory tree, writeConfig replaces its
        // smb.conf, and the certificates must exist before samba starts with TLS enabled.
        s.provision();
        s.writeConfig();
        s.writeKrb5Config();
        s.makeCertificates();
        // GSSAPI asks for the ticket of ldap/<the host in the URI>: the address itself.
        s.sambaTool({"spn", "add", "ldap/" + s.address, s.options.hostName + "$"});
        // Users are made with samba-tool on the database files, which needs no running server;
        // each user's options go after name and password.
        for (const auto& user : s.options.users) {
            std::vector<std::string> arguments{"user", "create", user.name, user.password};
            arguments.insert(arguments.end(), user.options.begin(), user.options.end());
            s.sambaTool(arguments);
        }
        // The LDIF files can only be loaded after start, because ldapTool talks to the running
        // server over LDAPS.
        s.start();
        for (const auto& file : s.options.ldifFiles) {
            std::error_code ec;
            // A missing file fails the whole construction, which then stops samba and removes the
            // directory.
            if (!fs::is_regular_file(file, ec)) throw SambaDomainException("SambaDomainOptions: no LDIF file " + file);
            s.ldapTool(s.programs.ldapadd, readFile(file));
        }
        // Entries given as text are loaded after every file, each with its own ldapadd run.
        for (const auto& text : s.options.ldif) s.ldapTool(s.programs.ldapadd, text);
    } catch (...) {
        // Withdraws the state first, then stops samba and removes the directory here before the
        // exception goes on to the caller.
        withdraw(&s);
        s.stop();
        s.removeDirectory();
        throw;
    }
}

SambaDomain::SambaDomain(SambaDomain&&) noexcept = default;

// Tears down this domain first: samba is stopped and its directory removed before the other
// domain's state is taken over.
SambaDomain& SambaDomain::operator=(SambaDomain&& other) noexcept {
    if (this != &other) {
        if (m_state) {
            withdraw(m_state.get());
            m_state->cleanUp();
        }
        m_state = std::move(other.m_state);
    }
    return *this;
}

// A moved-from domain has no state and so has nothing to clean up.
SambaDomain::~SambaDomain() {
    if (!m_state) return;
    withdraw(m_state.get());
    m_state->cleanUp();
}

void SambaDomain::State::provision() {
    // With --dns-backend=NONE Samba sets up no DNS server, so the domain serves only what
    // writeConfig enables.
    runOrThrow({programs.sambaTool, "domain", "provision", "--targetdir=" + dir, "--realm=" + options.realm,
                "--domain=" + options.netbiosDomain, "--host-name=" + options.hostName, "--host-ip=" + address,
                "--server-role=dc", "--dns-backend=NONE", "--adminpass=" + options.adminPassword, "--quiet"});
}

// The whole smb.conf, replacing provisioning's: every path inside the directory, only the LDAP server and the
// KDC, on the domain's address alone.
void SambaDomain::State::writeConfig() const {
    // Every line goes into [global]; the lambda writes each as a tab-indented "name = value".
    std::string text = "[global]\n";
    auto line = [&text](const std::string& name, const std::string& value) {
        text += "\t" + name + " = " + value + "\n";
    };
    line("netbios name", options.hostName);
    line("realm", options.realm);
    line("workgroup", options.netbiosDomain);
    line("server role", "active directory domain controller");
    line("server services", "ldap kdc");
    line("dns forwarder", "");
    // An address with a mask is taken as given: the loopback interface need not carry it (Linux answers on
    // all of 127.0.0.0/8).
    line("interfaces", address + "/8");
    // Together with the interfaces line, keeps samba's sockets on the domain's address alone.
    line("bind interfaces only", "yes");
    line("private dir", dir + "/private");
    line("state directory", dir + "/state");
    line("cache directory", dir + "/cache");
    line("lock directory", dir);
    line("pid directory", dir);
    line("ncalrpc dir", dir + "/ncalrpc");
    line("binddns dir", dir + "/bind-dns");
    line("ntp signd socket directory", dir + "/ntp_signd");
    line("winbindd socket directory", dir + "/winbindd");
    line("log file", dir + "/samba.log");
    line("tls enabled", "yes");
    // The tls paths are relative; makeCertificates writes the files into private/tls.
    line("tls keyfile", "tls/server.key");
    line("tls certfile", "tls/server.pem");
    line("tls cafile", "tls/ca.pem");
    // As Active Directory: a SASL bind without a security layer is fine inside TLS.
    line("ldap server require strong auth", "allow_sasl_over_tls");
    // Extra lines from the options come last, taken as given.
    for (const auto& extra : options.configLines) text += "\t" + extra + "\n";
    // Made before samba runs; errors are ignored here.
    for (const char* sub : {"cache", "ncalrpc", "ntp_signd", "winbindd"}) {
        std::error_code ignored;
        fs::create_directories(dir + "/" + sub, ignored);
    }
    translated([&] { writeFile(conf(), text); });
}

// Only this domain: no DNS look-ups for the realm or its KDC, host names taken as given (an address stays an
// address, so the service principal is ldap/ADDRESS), and TCP to the KDC.
void SambaDomain::State::writeKrb5Config() const {
    std::string text = "[libdefaults]\n";
    text += "\tdefault_realm = " + options.realm + "\n";
    text += "\tdns_lookup_realm = false\n\tdns_lookup_kdc = false\n";
    text += "\trdns = false\n\tdns_canonicalize_hostname = false\n";
    // A limit of 1 byte makes every Kerberos message larger than the limit, so it goes over TCP.
    text += "\tudp_preference_limit = 1\n";
    text +=
        "[realms]\n\t" + options.realm + " = {\n\t\tkdc = " + address + "\n\t\tadmin_server = " + address + "\n\t}\n";
    // Maps the bare address to the realm, so a ticket for ldap/ADDRESS is asked for in this realm.
    text += "[domain_realm]\n\t" + address + " = " + options.realm + "\n";
    text += "\t." + lower(options.realm) + " = " + options.realm + "\n";
    translated([&] { writeFile(dir + "/krb5.conf", text); });
}

// A CA and a certificate that names the address (which libldap checks an ldaps:// URI's host against) and the
// DC's DNS name; Samba's own names the DNS name alone. Samba refuses a key others may read.
void SambaDomain::State::makeCertificates() const {
    // Made before the call, which writes into it; a failure becomes a SambaDomainException.
    const std::string tls = dir + "/private/tls";
    std::error_code ec;
    fs::create_directories(tls, ec);
    if (ec) throw SambaDomainException("cannot make " + tls + ": " + ec.message());
    translated([&] {
        detail::makeCertificates(programs.openssl, tls, options.certificateDays, {},
                                 "IP:" + address + ", DNS:" + hostDnsName());
    });
    // The key's name comes from serverKeyPath, the same path that makeCertificates wrote to.
    if (::chmod(serverKeyPath(tls).c_str(), 0600) != 0) {
        throw SambaDomainException("cannot chmod " + serverKeyPath(tls) + ": " + std::strerror(errno));
    }
}

// Takes the arguments by value so it can add the program in front and --configfile at the end,
// making every call use this domain's smb.conf.
std::string SambaDomain::State::sambaTool(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), programs.sambaTool);
    arguments.push_back("--configfile=" + conf());
    return runOrThrow(arguments);
}

void SambaDomain::State::ldapTool(const std::string& program, const std::string& ldif) const {
    // A simple bind (-x) as the administrator's UPN over LDAPS, with the LDIF on standard input.
    runOrThrow({program, "-x", "-H", "ldaps://" + address, "-D", adminUpn(), "-w", options.adminPassword}, ldif,
               ldapToolEnvironment(caFile()));
}

void SambaDomain::State::start() {
    const std::string logPath = dir + "/samba.log";
    // Truncated on each start, so the log read back on failure holds only this run.
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Goes through translated so that a failed open throws SambaDomainException, like the other
    // failures.
    if (logFd < 0) translated([&] { throwErrno("open " + logPath); });
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    try {
        // In the foreground, as our child, in one process (nothing forked that could outlive it), logging to
        // standard output.
        pid = translated([&] {
            // The log's descriptor serves as both stdout and stderr. Once spawn returns, the child
            // holds its own copies, so the parent closes its copies on both paths.
            return spawn({programs.samba, "--foreground", "--no-process-group", "--debug-stdout", "--model=single",
                          "--debuglevel=1", "--configfile=" + conf()},
                         {nullFd, logFd, logFd});
        });
    } catch (...) {
        ::close(logFd);
        ::close(nullFd);
        throw;
    }
    ::close(logFd);
    ::close(nullFd);

    // Polls every 20 ms until all three ports accept, samba exits, or startTimeout runs out.
    const auto deadline = std::chrono::steady_clock::now() + options.startTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        // hasEnded has already reaped samba, so pid is reset and stop() will not signal it again.
        if (hasEnded(pid, status)) {
            pid = -1;
            // The hint is added only when the test process is not root.
            const std::string hint = ::geteuid() == 0 ? "" : " (samba needs root: it binds ports 88, 389 and 636)";
            throw SambaDomainException("samba ended during start-up (status " + std::to_string(status) + ")" + hint +
                                       "; its log:\n" + readFile(logPath));
        }
        // All three ports must accept: LDAP alone could answer before the KDC or LDAPS is up.
        if (acceptsAt(address, kLdapPort) && acceptsAt(address, kLdapsPort) && acceptsAt(address, kKerberosPort)) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Stopping before throwing leaves no samba behind; the constructor's catch then removes the
    // directory.
    stop();
    throw SambaDomainException("samba did not accept connections on " + address + " within " +
                               std::to_string(options.startTimeout.count()) + " ms; its log:\n" + readFile(logPath));
}

void SambaDomain::State::stop() noexcept {
    // Returns at once when samba never started, has ended or was already stopped, so cleanUp, Stop
    // and the destructor can all call it.
    if (pid <= 0) return;
    terminate(pid, kStopGrace);
    pid = -1;
}

void SambaDomain::State::removeDirectory() noexcept {
    // Clears `dir` so a second call finds nothing to do.
    if (dir.empty()) return;
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    dir.clear();
}

// ---- accessors -------------------------------------------------------------------------------------------

const std::string& SambaDomain::get_Address() const noexcept { return m_state->address; }
// Neither URI carries a port, so clients use the default 389 and 636, the ports samba binds.
std::string SambaDomain::get_LdapUri() const { return "ldap://" + m_state->address; }
std::string SambaDomain::get_LdapsUri() const { return "ldaps://" + m_state->address; }
std::string SambaDomain::get_CaFile() const { return m_state->caFile(); }
const std::string& SambaDomain::get_Realm() const noexcept { return m_state->options.realm; }
const std::string& SambaDomain::get_NetbiosDomain() const noexcept { return m_state->options.netbiosDomain; }
const std::string& SambaDomain::get_BaseDn() const noexcept { return m_state->baseDn; }
std::string SambaDomain::get_HostDnsName() const { return m_state->hostDnsName(); }
// Built as CN=Administrator,CN=Users plus the base DN, like any user from UserDn.
std::string SambaDomain::get_AdminDn() const { return UserDn("Administrator"); }
std::string SambaDomain::get_AdminUpn() const { return m_state->adminUpn(); }
const std::string& SambaDomain::get_AdminPassword() const noexcept { return m_state->options.adminPassword; }
const std::string& SambaDomain::get_Directory() const noexcept { return m_state->dir; }
std::string SambaDomain::get_ConfigFile() const { return m_state->conf(); }
// Paths under the directory, built on each call; they name where Samba keeps these files.
std::string SambaDomain::get_SamDatabase() const { return m_state->dir + "/private/sam.ldb"; }
std::string SambaDomain::get_Krb5Config() const { return m_state->dir + "/krb5.conf"; }
// Reads the log file anew on each call, so it shows everything samba has written so far.
std::string SambaDomain::get_Log() const { return readFile(m_state->dir + "/samba.log"); }
// -1 while samba is not running.
pid_t SambaDomain::get_Pid() const noexcept { return m_state->pid; }
const SambaDomainOptions& SambaDomain::get_Options() const noexcept { return m_state->options; }

// ---- operations ----------------------------------------------------------------------------------------

std::string SambaDomain::UserDn(const std::string& name) const { return "CN=" + name + ",CN=Users," + get_BaseDn(); }

// Goes through samba-tool rather than LDAP, and returns the DN under CN=Users that UserDn builds
// for the name.
std::string SambaDomain::AddUser(const std::string& name, const std::string& password,
                                 const std::vector<std::string>& moreOptions) {
    std::vector<std::string> arguments{"user", "create", name, password};
    arguments.insert(arguments.end(), moreOptions.begin(), moreOptions.end());
    m_state->sambaTool(arguments);
    return UserDn(name);
}

// Each call runs a separate ldapadd or ldapmodify as the administrator; a failing tool throws with
// its output.
void SambaDomain::Add(const std::string& ldifText) { m_state->ldapTool(m_state->programs.ldapadd, ldifText); }
void SambaDomain::Modify(const std::string& ldifText) { m_state->ldapTool(m_state->programs.ldapmodify, ldifText); }

std::string SambaDomain::SambaTool(const std::vector<std::string>& arguments) { return m_state->sambaTool(arguments); }

// Writes pwdLastSet straight into the partition's database file, so the value is stored unchecked.
void SambaDomain::AgePassword(const std::string& userDn, int daysAgo) {
    State& s = *m_state;
    // The time in seconds since 1601, moved back by daysAgo days. For example, daysAgo = 30
    // subtracts 2,592,000 seconds; the product with 10,000,000 then gives 100 ns steps.
    const long long seconds =
        static_cast<long long>(std::time(nullptr)) + kWindowsEpochOffset - static_cast<long long>(daysAgo) * 86400LL;
    const std::string ldif = "dn: " + userDn + "\nchangetype: modify\nreplace: pwdLastSet\npwdLastSet: " +
                             std::to_string(seconds * 10000000LL) + "\n";
    const std::string file = s.nextFile("age") + ".ldif";
    translated([&] { writeFile(file, ldif); });
    // The domain partition's own file, opened without Samba's modules: the value goes in as it is. Its name is
    // the base DN in upper case.
    std::string partition = s.baseDn;
    // For example, "DC=example,DC=test" gives the file DC=EXAMPLE,DC=TEST.ldb.
    for (auto& c : partition) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    runOrThrow({s.programs.ldbmodify, "-H", "tdb://" + s.dir + "/private/sam.ldb.d/" + partition + ".ldb", file});
    // The LDIF file is removed once ldbmodify has succeeded.
    fs::remove(file);
}

std::string SambaDomain::Kinit(const std::string& principal, const std::string& password) {
    State& s = *m_state;
    // A fresh file cache for each call, so tickets from earlier Kinit calls are not mixed in.
    std::string cache = "FILE:" + s.nextFile("ccache");
    std::vector<std::string> env;
    // Drops every KRB5* variable so kinit uses only this domain's krb5.conf and the new cache.
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::strncmp(*e, "KRB5", 4) != 0) env.emplace_back(*e);
    }
    env.emplace_back("KRB5_CONFIG=" + get_Krb5Config());
    env.emplace_back("KRB5CCNAME=" + cache);
    // kinit reads the password from standard input, so it is passed with a trailing newline.
    runOrThrow({s.programs.kinit, principal}, password + "\n", env);
    return cache;
}

std::string SambaDomain::ExportKeytab(const std::string& principal) {
    State& s = *m_state;
    // The keytab is written inside the domain's directory and removed with it.
    std::string keytab = s.nextFile("keytab");
    s.sambaTool({"domain", "exportkeytab", keytab, "--principal=" + principal});
    return keytab;
}

// Stops samba but keeps the directory, so the log and files can still be read.
void SambaDomain::Stop() noexcept { m_state->stop(); }

}  // namespace Varnel::Ldap::Testing
