// The private slapd of the integration tests: its configuration (databases, limits, access rules, TLS), the
// data it is loaded with, and its life across one test binary.
// Long because the one server all integration tests share reads best with its configuration and data together.
#include "slapd_fixture.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "process.hpp"

namespace Varnel::Ldap::TestSupport {

namespace fs = std::filesystem;

namespace {

// Process-wide state. Allocated once and never freed, so it outlives every static destructor and atexit
// handler that may still ask for it; it stays reachable, so it is not a leak.
struct State {
    std::string dir;                // the server's directory, made by prepareProcess
    bool unrelatedCa = false;       // trustUnrelatedCa() was called
    bool noTlsEnvironment = false;  // withoutTlsEnvironment() was called
    bool manyEntries = false;       // withManyEntries() was called
    bool prepared = false;
    bool shutDown = false;  // shutdown() ran: the directory is gone, no server may start again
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

// The unrelated CA's request: a CA certificate like the server's own CA.
std::string unrelatedCaConfig() {
    return R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = Unrelated test CA
[ca_ext]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
)";
}

// RFC 4648 base64, for LDIF values that are not plain ASCII and for the DNs ldapsearch prints that way.
std::string base64Encode(const std::string& bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = unsigned{static_cast<unsigned char>(bytes[i])} << 16U |
                           unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8U |
                           unsigned{static_cast<unsigned char>(bytes[i + 2])};
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], alphabet[(n >> 6) & 63], alphabet[n & 63]};
    }
    if (i + 1 == bytes.size()) {
        const unsigned n = unsigned{static_cast<unsigned char>(bytes[i])} << 16U;
        out += {alphabet[n >> 18], alphabet[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned n = unsigned{static_cast<unsigned char>(bytes[i])} << 16U |
                           unsigned{static_cast<unsigned char>(bytes[i + 1])} << 8U;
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
    static const char* const surnames[] = {"Adams",     "Baker",  "Müller", "Clark",  "Łukowski", "Evans",
                                           "Øvergaard", "Garcia", "Dvořák", "Hughes", "Nuñez"};
    static const char* const givenNames[] = {"Alice", "Bob", "Zoë",   "Carol", "Jürgen", "Dave",      "Søren",
                                             "Eve",   "Åsa", "Frank", "Iñigo", "Grace",  "Małgorzata"};
    std::string out;
    out.reserve(static_cast<std::size_t>(s.manyEntryCount()) * 300);
    out += "dn: " + s.manySubtree() + "\nobjectClass: organizationalUnit\nou: many\n\n";
    for (int i = 1; i <= s.manyEntryCount(); ++i) {
        const std::string name = "person-" + fiveDigits(i);
        out += "dn: " + s.manyEntryDn(i) + "\nobjectClass: inetOrgPerson\ncn: " + name + "\nuid: " + name + "\n";
        const auto index = static_cast<std::size_t>(i);
        out += ldifLine("sn", surnames[index % std::size(surnames)]);
        out += ldifLine("givenName", givenNames[index % std::size(givenNames)]);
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

// The password policies a test's users name in pwdPolicySubentry (no policy applies by default).
std::string policyEntries(const SlapdServer& s) {
    std::string out = "dn: " + s.policySuffix() + "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\n" +
                      "o: Password policies\n\ndn: " + s.policiesSubtree() +
                      "\nobjectClass: organizationalUnit\nou: policies\n\ndn: " + s.policyUsersSubtree() +
                      "\nobjectClass: organizationalUnit\nou: users\n";
    const std::pair<const char*, const char*> policies[] = {
        // Three wrong passwords lock the account until an administrator resets it.
        {"lockout", "pwdLockout: TRUE\npwdMaxFailure: 3\npwdLockoutDuration: 0\n"},
        // A password lives an hour less than 30 days (29 whole days to go, whatever the second), with a warning
        // all along (from 31 days before it expires).
        {"expiry", "pwdMaxAge: 2588400\npwdExpireWarning: 2678400\n"},
        // A password expires after a second, and two binds are granted after that.
        {"grace", "pwdMaxAge: 1\npwdGraceAuthNLimit: 2\n"},
        // A password an administrator set must be changed by its user before anything else.
        {"mustchange", "pwdMustChange: TRUE\npwdAllowUserChange: TRUE\n"},
        // At least 8 characters, checked; the last three passwords not again; an hour before the next change.
        {"quality", "pwdCheckQuality: 2\npwdMinLength: 8\npwdInHistory: 3\n"},
        {"young", "pwdMinAge: 3600\n"},
    };
    for (const auto& [name, lines] : policies) {
        out += "\ndn: cn=" + std::string(name) + "," + s.policiesSubtree() +
               "\nobjectClass: organizationalRole\nobjectClass: pwdPolicy\ncn: " + name +
               "\npwdAttribute: userPassword\n" + lines;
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
           "uid: " +
           s.saslUser() +
           "\n"
           "userPassword: " +
           s.userPassword() +
           "\n"
           "authzTo: dn.exact:" +
           s.certificateUserDn() +
           "\n"
           "\n"
           "dn: " +
           s.blindSubtree() +
           "\n"
           "objectClass: organizationalUnit\n"
           "ou: blind\n"
           "\n"
           "dn: " +
           s.certificateUserDn() +
           "\n"
           "objectClass: person\n"
           "cn: Varnel Certificate User\n"
           "sn: Certificate User\n"
           "\n"
           "dn: " +
           s.membersSubtree() +
           "\n"
           "objectClass: organizationalUnit\n"
           "ou: members\n"
           "\n"
           "dn: cn=Member One," +
           s.membersSubtree() +
           "\n"
           "objectClass: person\n"
           "cn: Member One\n"
           "sn: One\n"
           "\n"
           "dn: cn=Member Two," +
           s.membersSubtree() +
           "\n"
           "objectClass: person\n"
           "cn: Member Two\n"
           "sn: Two\n";
}

// The ordinary user's size limit, per database: without paging a search stops with code 4 after
// userSizeLimit() entries; with the paged results control the whole result may come, page by page.
std::string userLimits(const SlapdServer& s) {
    const std::string limit = std::to_string(s.userSizeLimit());
    return "limits dn.exact=\"" + s.userDn() + "\" size.soft=" + limit + " size.hard=" + limit +
           " size.prtotal=unlimited";
}

// Global configuration: SASL names to entries and proxy authorization, the request size limit, and a client
// certificate asked for, checked against the CA when one comes, and not required.
std::vector<std::string> globalConfig(const SlapdServer& s) {
    std::ostringstream peercred;
    // In slapd.conf a backslash in a quoted text is itself escaped.
    peercred << "authz-regexp \"^gidNumber=" << ::getegid() << "\\\\+uidNumber=" << ::geteuid()
             << ",cn=peercred,cn=external,cn=auth$\"\n    \"" << s.userDn() << "\"";
    return {"allow bind_v2",
            "sizelimit unlimited",
            "sockbuf_max_incoming_auth " + std::to_string(s.requestSizeLimit()),
            "TLSVerifyClient allow",
            "authz-regexp \"^uid=([^,]+)(,cn=[^,]+)?,cn=[^,]+,cn=auth$\"\n    \"ldap:///" + s.suffix() +
                "??sub?(uid=$1)\"",
            peercred.str(),
            "authz-regexp \"^cn=varnel certificate user,o=varnel ldap test$\"\n    \"" + s.certificateUserDn() + "\"",
            "authz-policy to",
            "moduleload ppolicy",
            "moduleload sssvlv"};
}

// The main database's limits and access rules.
std::vector<std::string> exampleConfig(const SlapdServer& s) {
    return {userLimits(s),
            // The user may add below the blind subtree, and learn that a search ran, but never read an entry
            // there: add, disclose and search without read.
            "access to dn.subtree=\"" + s.blindSubtree() + "\"\n    by dn.exact=\"" + s.userDn() +
                "\" =ads\n    by * none",
            "access to dn.subtree=\"" + s.membersSubtree() + "\"\n    by users read\n    by * none",
            "access to dn.subtree=\"" + s.testsSubtree() + "\"\n    by users write\n    by * read",
            "access to attrs=userPassword\n    by self write\n    by anonymous auth\n    by users read\n"
            "    by * none",
            "access to *\n    by * read",
            // Overlays last: every line after one configures it. It acts only on requests with its controls.
            "overlay sssvlv"};
}

// The password policy database: the ppolicy overlay applies to every password in its database (one value
// only, for a start), so it runs on a database of its own. The first database's root DN administers it.
std::vector<std::string> policyConfig(const SlapdServer& s) {
    return {"access to attrs=userPassword\n    by self write\n    by anonymous auth\n    by dn.exact=\"" + s.rootDn() +
                "\" write\n    by * none",
            "access to *\n    by dn.exact=\"" + s.rootDn() + "\" write\n    by * read",
            "overlay ppolicy\nppolicy_use_lockout"};
}

std::vector<std::string> langConfig(const SlapdServer& s) {
    return {userLimits(s), "access to *\n    by dn.exact=\"" + s.rootDn() + "\" write\n    by * read"};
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
    // The server's directory is made now, before it starts: its CA's path goes into LDAPTLS_CACERT before
    // libldap's first call. It is marked for this process, so a later run removes it if this one is killed.
    st.dir = Testing::Slapd::MakeDirectory();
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

SlapdServer::SlapdServer() {
    const State& st = state();
    Testing::SlapdOptions options;
    options.directory = st.dir;
    options.suffix = suffix();
    options.rootDn = rootDn();
    options.rootPassword = rootPassword();
    options.schemas = {"core", "cosine", "inetorgperson", "nis", "openldap"};
    options.globalConfigLines = globalConfig(*this);
    options.configLines = exampleConfig(*this);
    options.ldifFiles = {testdataPath("openldap/test.ldif")};
    options.ldif = {ownEntries(*this)};
    if (st.manyEntries) {
        options.ldif.push_back(manyEntries(*this));
        // Fewer checks while loading: the generated entries are known to be sound, and it is much faster.
        options.quickLoad = true;
    }
    Testing::SlapdDatabase lang;
    lang.suffix = langSuffix();
    lang.rootDn = langRootDn();
    lang.rootPassword = rootPassword();
    lang.configLines = langConfig(*this);
    lang.ldif = {langLdif(readFile(testdataPath("openldap/test-lang.ldif")), langSuffix())};
    options.databases.push_back(std::move(lang));
    Testing::SlapdDatabase policy;
    policy.suffix = policySuffix();
    policy.rootDn = policyRootDn();
    policy.rootPassword = rootPassword();
    policy.configLines = policyConfig(*this);
    policy.ldif = {policyEntries(*this)};
    options.databases.push_back(std::move(policy));
    options.moreLdapsAddresses = {mismatchedHost()};
    options.extraListenerPairs = 1;
    options.clientCertificateSubjects = {"/O=Varnel LDAP test/CN=Varnel Certificate User"};
    m_slapd = std::make_unique<Testing::Slapd>(std::move(options));
    makeUnrelatedCa();
}

SlapdServer::~SlapdServer() = default;

void SlapdServer::makeUnrelatedCa() {
    const std::string cnf = directory() + "/unrelated-openssl.cnf";
    writeFile(cnf, unrelatedCaConfig());
    runChecked({"openssl", "req", "-config", cnf, "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-days", "2", "-extensions", "ca_ext", "-keyout", directory() + "/unrelated-ca.key", "-out",
                unrelatedCaFile()});
}

// ---- queries and tools ---------------------------------------------------------------------------------

int SlapdServer::port() const { return m_slapd->get_Port(); }
int SlapdServer::sslPort() const { return m_slapd->get_LdapsPort(); }
int SlapdServer::otherPort() const { return m_slapd->get_ExtraPort(0); }
int SlapdServer::otherSslPort() const { return m_slapd->get_ExtraLdapsPort(0); }
pid_t SlapdServer::pid() const { return m_slapd->get_Pid(); }
const std::string& SlapdServer::directory() const { return m_slapd->get_Directory(); }
std::string SlapdServer::uri() const { return m_slapd->get_Uri(); }
std::string SlapdServer::ldapsUri() const { return m_slapd->get_LdapsUri(); }
std::string SlapdServer::otherUri() const { return m_slapd->get_ExtraUri(0); }
std::string SlapdServer::otherLdapsUri() const { return m_slapd->get_ExtraLdapsUri(0); }
std::string SlapdServer::mismatchedLdapsUri() const { return m_slapd->get_LdapsUriAt(mismatchedHost()); }
std::string SlapdServer::ldapiUri() const { return m_slapd->get_LdapiUri(); }
std::string SlapdServer::manyEntryDn(int index) const { return "cn=person-" + fiveDigits(index) + "," + manySubtree(); }
bool SlapdServer::hasManyEntries() const { return state().manyEntries; }
std::string SlapdServer::caCertFile() const { return m_slapd->get_CaFile(); }
std::string SlapdServer::unrelatedCaFile() const { return directory() + "/unrelated-ca.pem"; }
std::string SlapdServer::clientCertFile() const { return m_slapd->get_ClientCertFile(0); }
std::string SlapdServer::clientKeyFile() const { return m_slapd->get_ClientKeyFile(0); }
std::string SlapdServer::trustedCaFile() const { return state().unrelatedCa ? unrelatedCaFile() : caCertFile(); }

std::string SlapdServer::log() const { return m_slapd->get_Log(); }

std::string SlapdServer::uniquePolicySubtree(const std::string& label) {
    const std::string ou = label + "-" + std::to_string(++m_subtrees);
    const std::string dn = "ou=" + ou + "," + policyUsersSubtree();
    ldapadd("dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n");
    return dn;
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

void SlapdServer::ldapadd(const std::string& ldif) { m_slapd->Add(ldif); }
void SlapdServer::ldapmodify(const std::string& ldif) { m_slapd->Modify(ldif); }

void SlapdServer::addReferral(const std::string& dn, const std::string& url) {
    const auto equals = dn.find('=');
    const auto comma = dn.find(',');
    if (equals == std::string::npos || comma == std::string::npos || equals > comma) {
        throw std::invalid_argument("addReferral: expected attribute=value,parent: " + dn);
    }
    const std::string ldif = "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\n" +
                             dn.substr(0, equals) + ": " + dn.substr(equals + 1, comma - equals - 1) + "\nref: " + url +
                             "\n";
    runChecked({"ldapadd", "-x", "-M", "-H", uri(), "-D", rootDn(), "-w", rootPassword()}, ldif);
}

std::string SlapdServer::ldapsearch(const std::string& base, const std::string& scope, const std::string& filter,
                                    const std::vector<std::string>& attrs) {
    std::vector<std::string> argv{"ldapsearch", "-x", "-H",           uri(), "-D", rootDn(), "-w",  rootPassword(),
                                  "-LLL",       "-o", "ldif-wrap=no", "-b",  base, "-s",     scope, filter};
    argv.insert(argv.end(), attrs.begin(), attrs.end());
    ProcessResult result = runProcess(argv);
    constexpr int kNoSuchObject = 32;
    if (result.exitCode == kNoSuchObject) return {};
    if (!result.ok()) throw std::runtime_error(result.describe(argv));
    return std::move(result.out);
}

std::vector<std::string> SlapdServer::pagedSearchDns(const std::string& base, const std::string& filter, Identity as) {
    const bool user = as == Identity::User;
    std::vector<std::string> argv{"ldapsearch",
                                  "-x",
                                  "-H",
                                  uri(),
                                  "-D",
                                  user ? userDn() : rootDn(),
                                  "-w",
                                  user ? userPassword() : rootPassword(),
                                  "-LLL",
                                  "-o",
                                  "ldif-wrap=no",
                                  "-E",
                                  "pr=1000/noprompt",
                                  "-b",
                                  base,
                                  "-s",
                                  "sub",
                                  filter,
                                  "1.1"};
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
    try {
        m_slapd->Restart();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("the test slapd did not start again: ") + e.what());
    }
}

}  // namespace Varnel::Ldap::TestSupport
