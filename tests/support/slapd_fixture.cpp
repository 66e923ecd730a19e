#include "slapd_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "process.hpp"

namespace Varnel::Ldap::testing {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSlapd = "/usr/sbin/slapd";
constexpr const char* kSchemaDir = "/etc/ldap/schema";
constexpr const char* kModuleDir = "/usr/lib/ldap";
constexpr int kStartAttempts = 5;
constexpr auto kReadyTimeout = std::chrono::seconds(10);
constexpr auto kStopGrace = std::chrono::seconds(5);

// Process-wide state. Allocated once and never freed, so it outlives every static destructor and atexit
// handler that may still ask for it; it stays reachable, so it is not a leak.
struct State {
    std::string dir;               // the server's directory, made by prepareProcess
    bool unrelatedCa = false;      // trustUnrelatedCa() was called
    bool noTlsEnvironment = false; // withoutTlsEnvironment() was called
    bool manyEntries = false;      // withManyEntries() was called
    bool prepared = false;
    bool shutDown = false;         // shutdown() ran: the directory is gone, no server may start again
    std::unique_ptr<SlapdServer> server;
    std::optional<std::string> startFailure;
};

State& state() {
    static State* s = new State;
    return *s;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
}

// Directories of earlier test processes that died before they could clean up (a crash, a kill). Their name
// carries the owner's pid; only those whose owner is gone are removed, so parallel test runs are safe.
void removeStaleDirectories(const fs::path& tmp) {
    std::error_code ec;
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        const std::string prefix = "varnel-slapd-";
        if (name.rfind(prefix, 0) != 0) continue;
        const auto dash = name.find('-', prefix.size());
        if (dash == std::string::npos) continue;
        const pid_t owner = static_cast<pid_t>(std::strtol(name.c_str() + prefix.size(), nullptr, 10));
        if (owner <= 0 || owner == ::getpid()) continue;
        if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        fs::remove_all(it->path(), ignored);
    }
}

// A loopback port that nobody listens on right now. Another process may take it before slapd does; the
// start-up then fails with "Address already in use" and is retried with new ports.
int freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        const int e = errno;
        ::close(fd);
        throw std::system_error(e, std::generic_category(), "bind to a free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

bool accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool acceptsAt(const char* address, int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    addr.sin_port = htons(static_cast<uint16_t>(port));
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

// Every LDAPTLS_* variable of the environment, by name.
std::vector<std::string> tlsVariables() {
    std::vector<std::string> names;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        if (entry.rfind("LDAPTLS_", 0) == 0) names.push_back(entry.substr(0, entry.find('=')));
    }
    return names;
}

void removeTlsVariables() {
    for (const std::string& name : tlsVariables()) ::unsetenv(name.c_str());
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

// RFC 4648 base64, for LDIF values that are not plain ASCII and for the DNs ldapsearch prints that way.
std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                           static_cast<unsigned char>(bytes[i + 2]);
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], '='};
    }
    return out;
}

std::string base64Decode(const std::string& text) {
    std::string out;
    unsigned bits = 0;
    int count = 0;
    for (const char c : text) {
        if (c == '=') break;
        static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const auto v = alphabet.find(c);
        if (v == std::string::npos) throw std::runtime_error("not base64: " + text);
        bits = bits << 6 | static_cast<unsigned>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// One LDIF line; values with bytes outside printable ASCII go base64 (a plain value here never starts with a
// space, ':' or '<').
std::string ldifLine(const std::string& name, const std::string& value) {
    const bool plain = std::all_of(value.begin(), value.end(), [](char c) {
        return static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) < 0x7F;
    });
    return plain ? name + ": " + value + "\n" : name + ":: " + base64Encode(value) + "\n";
}

std::string fiveDigits(int index) {
    std::string digits = std::to_string(index);
    return std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

// The entries of withManyEntries(), as the header describes them. Built in memory, a few MB.
std::string manyEntries(const SlapdServer& s) {
    static const char* const surnames[] = {"Adams",  "Baker",  "Müller", "Clark",   "Łukowski", "Evans",
                                           "Øvergaard", "Garcia", "Dvořák", "Hughes", "Nuñez"};
    static const char* const givenNames[] = {"Alice", "Bob",  "Zoë",   "Carol", "Jürgen", "Dave",      "Søren",
                                             "Eve",   "Åsa",  "Frank", "Iñigo", "Grace",  "Małgorzata"};
    std::string out;
    out.reserve(static_cast<std::size_t>(s.manyEntryCount()) * 300);
    out += "dn: " + s.manySubtree() + "\nobjectClass: organizationalUnit\nou: many\n\n";
    for (int i = 1; i <= s.manyEntryCount(); ++i) {
        const std::string name = "person-" + fiveDigits(i);
        out += "dn: " + s.manyEntryDn(i) + "\nobjectClass: inetOrgPerson\ncn: " + name + "\nuid: " + name + "\n";
        out += ldifLine("sn", surnames[i % std::size(surnames)]);
        out += ldifLine("givenName", givenNames[i % std::size(givenNames)]);
        out += "mail: " + name + "@example.com\n";
        if (i % 2 == 0) out += "mail: p" + fiveDigits(i) + "@mail.example.net\n";
        for (int k = 0; k < i % 3; ++k) {
            out += "telephoneNumber: +1 555 01" + std::to_string(k) + " " + fiveDigits(i) + "\n";
        }
        out += "employeeNumber: " + std::to_string(i) + "\n";
        if (i % 10 == 0) out += ldifLine("description", "Entry " + std::to_string(i) + ", Büro Zürich, Straße 5");
        out += "\n";
    }
    return out;
}

std::string ownEntries(const SlapdServer& s) {
    return "dn: " + s.testsSubtree() +
           "\n"
           "objectClass: organizationalUnit\n"
           "ou: tests\n"
           "\n"
           "dn: " +
           s.userDn() +
           "\n"
           "objectClass: inetOrgPerson\n"
           "cn: Varnel User\n"
           "sn: User\n"
           "uid: " + s.saslUser() + "\n"
           "userPassword: " +
           s.userPassword() +
           "\n"
           "authzTo: dn.exact:" + s.certificateUserDn() + "\n"
           "\n"
           "dn: " +
           s.blindSubtree() +
           "\n"
           "objectClass: organizationalUnit\n"
           "ou: blind\n"
           "\n"
           "dn: " + s.certificateUserDn() + "\n"
           "objectClass: person\n"
           "cn: Varnel Certificate User\n"
           "sn: Certificate User\n"
           "\n"
           "dn: " + s.membersSubtree() + "\n"
           "objectClass: organizationalUnit\n"
           "ou: members\n"
           "\n"
           "dn: cn=Member One," + s.membersSubtree() + "\n"
           "objectClass: person\n"
           "cn: Member One\n"
           "sn: One\n"
           "\n"
           "dn: cn=Member Two," + s.membersSubtree() + "\n"
           "objectClass: person\n"
           "cn: Member Two\n"
           "sn: Two\n";
}

// The ordinary user's size limit, per database: without paging a search stops with code 4 after
// userSizeLimit() entries; with the paged results control the whole result may come, page by page.
std::string userLimits(const SlapdServer& s) {
    const std::string limit = std::to_string(s.userSizeLimit());
    return "limits dn.exact=\"" + s.userDn() + "\" size.soft=" + limit + " size.hard=" + limit +
           " size.prtotal=unlimited\n";
}

std::string slapdConfig(const SlapdServer& s) {
    const std::string& d = s.directory();
    std::ostringstream c;
    for (const char* schema : {"core", "cosine", "inetorgperson", "nis", "openldap"}) {
        c << "include " << kSchemaDir << "/" << schema << ".schema\n";
    }
    c << "modulepath " << kModuleDir << "\n"
      << "moduleload back_mdb\n"
      << "allow bind_v2\n"
      << "sizelimit unlimited\n"
      << "sockbuf_max_incoming_auth " << s.requestSizeLimit() << "\n"
      << "pidfile " << d << "/slapd.pid\n"
      << "argsfile " << d << "/slapd.args\n"
      << "TLSCACertificateFile " << d << "/ca.pem\n"
      << "TLSCertificateFile " << d << "/server.pem\n"
      << "TLSCertificateKeyFile " << d << "/server.key\n"
      // A client certificate is asked for, checked against the CA when one comes, and not required.
      << "TLSVerifyClient allow\n"
      // SASL names to entries. In slapd.conf a backslash in a quoted text is itself escaped.
      << "authz-regexp \"^uid=([^,]+)(,cn=[^,]+)?,cn=[^,]+,cn=auth$\"\n"
      << "    \"ldap:///" << s.suffix() << "??sub?(uid=$1)\"\n"
      << "authz-regexp \"^gidNumber=" << ::getegid() << "\\\\+uidNumber=" << ::geteuid()
      << ",cn=peercred,cn=external,cn=auth$\"\n"
      << "    \"" << s.userDn() << "\"\n"
      << "authz-regexp \"^cn=varnel certificate user,o=varnel ldap test$\"\n"
      << "    \"" << s.certificateUserDn() << "\"\n"
      << "authz-policy to\n"
      << "\n"
      << "database mdb\n"
      << "suffix \"" << s.suffix() << "\"\n"
      << "rootdn \"" << s.rootDn() << "\"\n"
      << "rootpw " << s.rootPassword() << "\n"
      << "directory " << d << "/db-example\n"
      << "maxsize 268435456\n"
      << "dbnosync\n"
      << userLimits(s)
      // The user may add below the blind subtree, and learn that a search ran, but never read an entry
      // there: add, disclose and search without read.
      << "access to dn.subtree=\"" << s.blindSubtree() << "\"\n"
      << "    by dn.exact=\"" << s.userDn() << "\" =ads\n"
      << "    by * none\n"
      << "access to dn.subtree=\"" << s.membersSubtree() << "\"\n"
      << "    by users read\n"
      << "    by * none\n"
      << "access to dn.subtree=\"" << s.testsSubtree() << "\"\n"
      << "    by users write\n"
      << "    by * read\n"
      << "access to attrs=userPassword\n"
      << "    by self write\n"
      << "    by anonymous auth\n"
      << "    by users read\n"
      << "    by * none\n"
      << "access to *\n"
      << "    by * read\n"
      << "\n"
      << "database mdb\n"
      << "suffix \"" << s.langSuffix() << "\"\n"
      << "rootdn \"" << s.langRootDn() << "\"\n"
      << "rootpw " << s.rootPassword() << "\n"
      << "directory " << d << "/db-lang\n"
      << "maxsize 67108864\n"
      << "dbnosync\n"
      << userLimits(s)
      << "access to *\n"
      << "    by dn.exact=\"" << s.rootDn() << "\" write\n"
      << "    by * read\n";
    return c.str();
}

// test-lang.ldif's one entry is a suffix entry of dc=example,dc=com; it goes to the second database under
// its own suffix. Only that DN line changes.
std::string langLdif(const std::string& original, const std::string& suffix) {
    std::istringstream in(original);
    std::string out, line;
    int renamed = 0;
    while (std::getline(in, line)) {
        if (line == "dn: dc=example,dc=com") {
            line = "dn: " + suffix;
            ++renamed;
        }
        out += line + "\n";
    }
    if (renamed != 1) throw std::runtime_error("test-lang.ldif: expected one entry dc=example,dc=com");
    return out;
}

void stopAtExit() { SlapdServer::shutdown(); }

}  // namespace

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string testdataPath(const std::string& relative) {
    const char* root = std::getenv("VARNEL_TESTDATA");
#ifdef VARNEL_DEFAULT_TESTDATA
    if (root == nullptr || *root == '\0') root = VARNEL_DEFAULT_TESTDATA;
#endif
    if (root == nullptr || *root == '\0') {
        throw std::runtime_error("VARNEL_TESTDATA is not set (ctest sets it to tests/data)");
    }
    return (fs::path(root) / relative).string();
}

// ---- process preparation -------------------------------------------------------------------------------

bool SlapdServer::withoutTlsEnvironment() {
    State& st = state();
    if (st.server) throw std::logic_error("withoutTlsEnvironment() after the test server was started");
    st.noTlsEnvironment = true;
    removeTlsVariables();  // also those prepareProcess set, if it ran: libldap has not read them yet
    return true;
}

bool SlapdServer::withManyEntries() {
    State& st = state();
    if (st.server) throw std::logic_error("withManyEntries() after the test server was started");
    st.manyEntries = true;
    return true;
}

bool SlapdServer::trustUnrelatedCa() {
    State& st = state();
    if (st.server) throw std::logic_error("trustUnrelatedCa() after the test server was started");
    st.unrelatedCa = true;
    // Called after prepareProcess: LDAPTLS_CACERT may still change as long as libldap has not read it.
    if (st.prepared) ::setenv("LDAPTLS_CACERT", (fs::path(st.dir) / "unrelated-ca.pem").c_str(), 1);
    return true;
}

void SlapdServer::prepareProcess() {
    State& st = state();
    if (st.prepared) return;
    const fs::path tmp = fs::temp_directory_path();
    removeStaleDirectories(tmp);
    std::string pattern = (tmp / ("varnel-slapd-" + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    }
    st.dir = pattern;
    st.prepared = true;
    std::atexit(stopAtExit);
    if (st.noTlsEnvironment) {
        removeTlsVariables();
        return;
    }
    // libldap reads these once, at its first call in the process; the files are made when the server starts,
    // before the first TLS connection reads them.
    const fs::path ca = fs::path(st.dir) / (st.unrelatedCa ? "unrelated-ca.pem" : "ca.pem");
    ::setenv("LDAPTLS_CACERT", ca.c_str(), 1);
    ::setenv("LDAPTLS_REQCERT", "demand", 1);
}

SlapdServer& SlapdServer::instance() {
    State& st = state();
    if (st.server) return *st.server;
    if (st.startFailure) throw std::runtime_error(*st.startFailure);
    if (st.shutDown) throw std::logic_error("the test server was asked for after it was shut down");
    prepareProcess();
    try {
        st.server.reset(new SlapdServer());
    } catch (const std::exception& e) {
        st.startFailure = std::string("the test slapd could not be started: ") + e.what();
        std::cerr << *st.startFailure << std::endl;
        throw std::runtime_error(*st.startFailure);
    }
    return *st.server;
}

void SlapdServer::shutdown() noexcept {
    State& st = state();
    st.server.reset();
    st.shutDown = st.prepared;
    if (!st.dir.empty()) {
        std::error_code ignored;
        fs::remove_all(st.dir, ignored);
        st.dir.clear();
    }
}

// ---- start and stop ------------------------------------------------------------------------------------

SlapdServer::SlapdServer() : m_dir(state().dir), m_socket(state().dir + "/ldapi") {
    writeFiles();
    makeCertificates();
    loadDatabases();
    std::string failure;
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        std::vector<int> ports;
        while (ports.size() < 4) {
            const int port = freePort();
            if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
        }
        m_port = ports[0];
        m_sslPort = ports[1];
        m_otherPort = ports[2];
        m_otherSslPort = ports[3];
        if (startOnce(failure)) return;
        if (failure.find("Address already in use") == std::string::npos) break;
    }
    throw std::runtime_error(failure);
}

SlapdServer::~SlapdServer() { stop(); }

void SlapdServer::writeFiles() {
    fs::create_directories(fs::path(m_dir) / "db-example");
    fs::create_directories(fs::path(m_dir) / "db-lang");
    writeFile(m_dir + "/openssl.cnf", opensslConfig());
    writeFile(m_dir + "/slapd.conf", slapdConfig(*this));
    writeFile(m_dir + "/fixture.ldif", ownEntries(*this));
    writeFile(m_dir + "/lang.ldif", langLdif(readFile(testdataPath("openldap/test-lang.ldif")), langSuffix()));
    if (state().manyEntries) writeFile(m_dir + "/many.ldif", manyEntries(*this));
}

void SlapdServer::makeCertificates() {
    const std::string cnf = m_dir + "/openssl.cnf";
    auto makeCa = [&](const std::string& name, const std::string& cn) {
        runChecked({"openssl", "req", "-config", cnf, "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-extensions", "ca_ext", "-subj",
                    "/CN=" + cn, "-keyout", m_dir + "/" + name + ".key", "-out", m_dir + "/" + name + ".pem"});
    };
    makeCa("ca", "Varnel LDAP test CA");
    runChecked({"openssl", "req", "-config", cnf, "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-extensions", "server_ext", "-subj",
                "/CN=localhost", "-CA", m_dir + "/ca.pem", "-CAkey", m_dir + "/ca.key", "-keyout",
                m_dir + "/server.key", "-out", m_dir + "/server.pem"});
    runChecked({"openssl", "req", "-config", cnf, "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-extensions", "client_ext", "-subj",
                "/O=Varnel LDAP test/CN=Varnel Certificate User", "-CA", m_dir + "/ca.pem", "-CAkey",
                m_dir + "/ca.key", "-keyout", m_dir + "/client.key", "-out", m_dir + "/client.pem"});
    makeCa("unrelated-ca", "Unrelated test CA");
}

void SlapdServer::loadDatabases() {
    const std::string conf = m_dir + "/slapd.conf";
    runChecked({"slapadd", "-f", conf, "-b", suffix(), "-l", testdataPath("openldap/test.ldif")});
    runChecked({"slapadd", "-f", conf, "-b", suffix(), "-l", m_dir + "/fixture.ldif"});
    runChecked({"slapadd", "-f", conf, "-b", langSuffix(), "-l", m_dir + "/lang.ldif"});
    // -q skips the consistency checks: the generated entries are known to be sound, and it is much faster.
    if (state().manyEntries) runChecked({"slapadd", "-q", "-f", conf, "-b", suffix(), "-l", m_dir + "/many.ldif"});
}

bool SlapdServer::startOnce(std::string& failure) {
    const std::string logPath = m_dir + "/slapd.log";
    const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (logFd < 0) throw std::system_error(errno, std::generic_category(), "open " + logPath);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const std::string conf = m_dir + "/slapd.conf";
    const std::string urls = uri() + "/ " + ldapsUri() + "/ " + mismatchedLdapsUri() + "/ " + ldapiUri() + "/ " +
                             otherUri() + "/ " + otherLdapsUri() + "/";
    // -d 0 keeps slapd in the foreground, as our child, with no debug output.
    std::vector<std::string> argv{kSlapd, "-f", conf, "-h", urls, "-d", "0"};
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(logFd);
        ::close(nullFd);
        throw std::system_error(errno, std::generic_category(), "fork");
    }
    if (pid == 0) {
        // The server goes when the test process goes, however it ends (crash, abort, kill).
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(127);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::close_range(3, ~0U, 0);
        ::execv(kSlapd, args.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    m_pid = pid;

    const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            failure = "slapd ended during start-up (status " + std::to_string(status) + "); its log:\n" + log();
            return false;
        }
        if (accepts(m_port) && accepts(m_sslPort) && acceptsAt("127.0.0.2", m_sslPort) && acceptsLocal(m_socket) &&
            accepts(m_otherPort) && accepts(m_otherSslPort)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    failure = "slapd did not accept connections within 10 s; its log:\n" + log();
    stop();
    return false;
}

void SlapdServer::stop() noexcept {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    for (;;) {
        int status = 0;
        const pid_t r = ::waitpid(m_pid, &status, WNOHANG);
        if (r == m_pid || (r < 0 && errno != EINTR)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    m_pid = -1;
}

// ---- queries and tools ---------------------------------------------------------------------------------

std::string SlapdServer::uri() const { return "ldap://" + host() + ":" + std::to_string(m_port); }
std::string SlapdServer::ldapsUri() const { return "ldaps://" + host() + ":" + std::to_string(m_sslPort); }
std::string SlapdServer::otherUri() const { return "ldap://" + host() + ":" + std::to_string(m_otherPort); }
std::string SlapdServer::otherLdapsUri() const { return "ldaps://" + host() + ":" + std::to_string(m_otherSslPort); }
std::string SlapdServer::mismatchedLdapsUri() const {
    return "ldaps://" + mismatchedHost() + ":" + std::to_string(m_sslPort);
}
std::string SlapdServer::ldapiUri() const {
    std::string uri = "ldapi://";
    for (const char c : m_socket) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (plain) {
            uri += c;
        } else {
            static const char hex[] = "0123456789ABCDEF";
            const auto byte = static_cast<unsigned char>(c);
            uri += '%';
            uri += hex[byte >> 4];
            uri += hex[byte & 0xF];
        }
    }
    return uri;
}
std::string SlapdServer::manyEntryDn(int index) const {
    return "cn=person-" + fiveDigits(index) + "," + manySubtree();
}
bool SlapdServer::hasManyEntries() const { return state().manyEntries; }
std::string SlapdServer::caCertFile() const { return m_dir + "/ca.pem"; }
std::string SlapdServer::unrelatedCaFile() const { return m_dir + "/unrelated-ca.pem"; }
std::string SlapdServer::clientCertFile() const { return m_dir + "/client.pem"; }
std::string SlapdServer::clientKeyFile() const { return m_dir + "/client.key"; }
std::string SlapdServer::trustedCaFile() const {
    return m_dir + (state().unrelatedCa ? "/unrelated-ca.pem" : "/ca.pem");
}

std::string SlapdServer::log() const {
    try {
        return readFile(m_dir + "/slapd.log");
    } catch (const std::exception&) {
        return {};
    }
}

std::string SlapdServer::uniqueSubtree(const std::string& label) {
    if (label.empty()) throw std::invalid_argument("uniqueSubtree: empty label");
    for (const char c : label) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '_' || c == '.';
        if (!plain) throw std::invalid_argument("uniqueSubtree: label needs DN escaping: " + label);
    }
    const std::string ou = label + "-" + std::to_string(++m_subtrees);
    const std::string dn = "ou=" + ou + "," + testsSubtree();
    ldapadd("dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n");
    return dn;
}

void SlapdServer::runTool(const std::string& tool, const std::string& ldif) {
    runChecked({tool, "-x", "-H", uri(), "-D", rootDn(), "-w", rootPassword()}, ldif);
}

void SlapdServer::ldapadd(const std::string& ldif) { runTool("ldapadd", ldif); }
void SlapdServer::ldapmodify(const std::string& ldif) { runTool("ldapmodify", ldif); }

void SlapdServer::addReferral(const std::string& dn, const std::string& url) {
    const auto equals = dn.find('=');
    const auto comma = dn.find(',');
    if (equals == std::string::npos || comma == std::string::npos || equals > comma) {
        throw std::invalid_argument("addReferral: expected attribute=value,parent: " + dn);
    }
    const std::string ldif = "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\n" +
                             dn.substr(0, equals) + ": " + dn.substr(equals + 1, comma - equals - 1) +
                             "\nref: " + url + "\n";
    runChecked({"ldapadd", "-x", "-M", "-H", uri(), "-D", rootDn(), "-w", rootPassword()}, ldif);
}

std::string SlapdServer::ldapsearch(const std::string& base, const std::string& scope, const std::string& filter,
                                    const std::vector<std::string>& attrs) {
    std::vector<std::string> argv{"ldapsearch", "-x", "-H", uri(), "-D", rootDn(), "-w", rootPassword(),
                                  "-LLL", "-o", "ldif-wrap=no", "-b", base, "-s", scope, filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    ProcessResult result = runProcess(argv);
    constexpr int kNoSuchObject = 32;
    if (result.exitCode == kNoSuchObject) return {};
    if (!result.ok()) throw std::runtime_error(result.describe(argv));
    return std::move(result.out);
}

std::vector<std::string> SlapdServer::pagedSearchDns(const std::string& base, const std::string& filter, Identity as) {
    const bool user = as == Identity::User;
    std::vector<std::string> argv{"ldapsearch", "-x", "-H", uri(), "-D", user ? userDn() : rootDn(),
                                  "-w", user ? userPassword() : rootPassword(), "-LLL", "-o", "ldif-wrap=no",
                                  "-E", "pr=1000/noprompt", "-b", base, "-s", "sub", filter, "1.1"};
    ProcessResult result = runProcess(argv);
    constexpr int kNoSuchObject = 32;
    if (result.exitCode == kNoSuchObject) return {};
    if (!result.ok()) throw std::runtime_error(result.describe(argv));
    std::vector<std::string> dns;
    std::istringstream lines(result.out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("dn:: ", 0) == 0) {
            dns.push_back(base64Decode(line.substr(5)));
        } else if (line.rfind("dn: ", 0) == 0) {
            dns.push_back(line.substr(4));
        } else if (!line.empty() && line[0] != '#') {
            throw std::runtime_error("pagedSearchDns: unexpected line from ldapsearch: " + line);
        }
    }
    return dns;
}

// ---- restart -------------------------------------------------------------------------------------------

void SlapdServer::restart() {
    stop();
    std::string failure;
    // The ports are this server's own; the old process's sockets may take a moment to be released.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
        if (startOnce(failure)) return;
        if (failure.find("Address already in use") == std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    throw std::runtime_error("the test slapd did not start again: " + failure);
}

}  // namespace Varnel::Ldap::testing
