// A private OpenLDAP server for tests of code that uses the library (CMake: Varnel::LdapTesting).
//
//     Varnel::Ldap::Testing::SlapdOptions options;
//     options.ldif = {"dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\n"
//                     "dc: example\no: Example\n"};
//     Varnel::Ldap::Testing::Slapd server(options);  // running when the constructor returns
//     ConnectionOptions connect;
//     connect.servers = {server.get_LdapsUri()};
//     connect.tls.caFile = server.get_CaFile();
//
// Each Slapd is its own /usr/sbin/slapd process, a child of the test process, with an mdb database in a fresh
// directory below the temporary directory ($TMPDIR or /tmp), listening on free loopback ports:
//   ldap://127.0.0.1:<port>        plain, and StartTLS
//   ldaps://127.0.0.1:<ldapsPort>  a certificate for IP:127.0.0.1 and DNS:localhost, signed by a throwaway CA
//                                  made at start-up (get_CaFile())
//   ldapi://<directory>/ldapi      a local socket, where SASL EXTERNAL sees the peer's uid and gid
// Several servers may run at once in one process.
//
// The server goes when the object goes, at exit(), and when the test process dies any other way (a crash,
// SIGKILL): the kernel kills slapd when the thread that started it ends (PR_SET_PDEATHSIG), so start servers
// from a thread that lives as long as they should. The directory of a process that died without cleaning up
// carries its pid in its name and is removed by the next Slapd started on the machine once that pid is gone.
//
// Needs slapd, slapadd (Debian package slapd), ldapadd, ldapmodify (ldap-utils) and openssl (openssl); when one
// is missing the constructor throws SlapdException naming the programs and the packages to install.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Ldap::Testing {

/// Why a server could not be started, stopped or written to: what failed and the output of the tool or
/// slapd's log.
class SlapdException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// One more database of the same server, under its own suffix.
struct SlapdDatabase {
    /// The database's suffix: "dc=example,dc=org".
    std::string suffix{};
    /// Empty: "cn=Manager," + suffix.
    std::string rootDn{};
    /// The root DN's password.
    std::string rootPassword = "secret";
    /// slapd.conf lines of this database (access rules, limits, overlays, indexes), after its suffix,
    /// rootdn, rootpw and directory.
    std::vector<std::string> configLines{};
    /// LDIF loaded with slapadd before the server starts: the files first, in order, then the texts. The
    /// suffix entry comes first; a parent before its children.
    std::vector<std::string> ldifFiles{};
    /// LDIF texts, loaded after ldifFiles.
    std::vector<std::string> ldif{};
};

/// How a Slapd is set up. Everything has a working default: `Slapd server;` runs an empty dc=example,dc=com.
struct SlapdOptions {
    /// The main database's suffix.
    std::string suffix = "dc=example,dc=com";
    /// Empty: "cn=Manager," + suffix.
    std::string rootDn{};
    /// The root DN's password.
    std::string rootPassword = "secret";
    /// Schema names looked up in schemaDirectory (name.schema), or paths of .schema files, included in order.
    std::vector<std::string> schemas = {"core", "cosine", "inetorgperson", "nis"};
    /// Where schema names are looked up.
    std::string schemaDirectory = "/etc/ldap/schema";
    /// The directory to run in, made if missing; it becomes the server's and goes with it. Empty: a fresh one
    /// from Slapd::MakeDirectory(). Give one (from MakeDirectory()) to know the CA file's path,
    /// DIRECTORY/ca.pem, before the server exists, e.g. for LDAPTLS_CACERT set before libldap's first call.
    std::string directory{};
    /// Where to look for slapd, slapadd, ldapadd, ldapmodify and openssl. Empty: PATH, then /usr/sbin and /sbin.
    std::vector<std::string> programDirectories{};
    /// Where slapd's modules (back_mdb and overlays) are.
    std::string moduleDirectory = "/usr/lib/ldap";
    /// Global slapd.conf lines, before the first database: authz-regexp, moduleload of an overlay,
    /// TLSVerifyClient, sockbuf limits, ...
    std::vector<std::string> globalConfigLines{};
    /// slapd.conf lines of the main database (access rules, limits, overlays), after its suffix, rootdn,
    /// rootpw and directory.
    std::vector<std::string> configLines{};
    /// LDIF loaded into the main database with slapadd before the server starts: the files first, in order,
    /// then the texts. The suffix entry comes first; a parent before its children.
    std::vector<std::string> ldifFiles{};
    /// LDIF texts, loaded after ldifFiles.
    std::vector<std::string> ldif{};
    /// slapadd -q: fewer consistency checks while loading, much faster for many entries known to be sound.
    bool quickLoad = false;
    /// More databases after the main one.
    std::vector<SlapdDatabase> databases{};
    /// The ldaps:// listener, its throwaway CA and server certificate. Without it the server listens on
    /// ldap:// and ldapi:// only and get_LdapsUri(), get_CaFile() are empty.
    bool tls = true;
    /// More loopback addresses (e.g. "127.0.0.2") on which the ldaps:// port listens too: an address the
    /// server's certificate does not name.
    std::vector<std::string> moreLdapsAddresses{};
    /// Pairs of further ldap:// and ldaps:// ports on 127.0.0.1, the same server again (get_ExtraUri(i)).
    int extraListenerPairs = 0;
    /// Subjects ("/O=Example/CN=Someone") of client certificates signed by the CA (get_ClientCertFile(i)).
    std::vector<std::string> clientCertificateSubjects{};
    /// Days the certificates are valid.
    int certificateDays = 2;
    /// The longest wait for slapd to accept connections at start.
    std::chrono::milliseconds startTimeout = std::chrono::seconds(10);
};

/// A private slapd, running from construction until Stop() or destruction.
///
/// @par Lifetime
/// The server goes with the object, at exit(), and when the process dies any other way (see the file's
/// comment).
/// @par Threads
/// Not thread-safe. Start servers from a thread that lives as long as they should: slapd is killed when the
/// thread that started it ends.
class Slapd {
public:
    /// Checks the tools, makes the directory, configuration, certificates and databases, and starts slapd;
    /// returns when every listener accepts connections. Throws SlapdException with slapd's log or the
    /// failing tool's output, or naming the Debian packages to install when a tool is missing. A
    /// configuration line slapd refuses (configLines, globalConfigLines) is named in the message, with
    /// slaptest's reason.
    /// @throws SlapdException when the server cannot start.
    explicit Slapd(SlapdOptions options = {});
    Slapd(const Slapd&) = delete;
    Slapd& operator=(const Slapd&) = delete;
    /// Moving hands the running server over; a moved-from Slapd may only be destroyed or assigned to.
    /// @{
    Slapd(Slapd&&) noexcept;
    Slapd& operator=(Slapd&&) noexcept;
    /// @}
    /// Stops the server and removes its directory.
    ~Slapd();

    /// A fresh directory below the temporary directory, named for this process so that a later start can
    /// remove it once the process is gone; directories that earlier processes left are removed first. Each
    /// Slapd makes its own; exposed for callers that need such a directory of their own.
    [[nodiscard]] static std::string MakeDirectory();

    /// ldap://127.0.0.1:PORT
    [[nodiscard]] std::string get_Uri() const;
    /// ldaps://127.0.0.1:LDAPSPORT, "" without TLS.
    [[nodiscard]] std::string get_LdapsUri() const;
    /// ldapi:// with the socket path %2F-escaped.
    [[nodiscard]] std::string get_LdapiUri() const;
    /// "127.0.0.1": every listener is on the loopback.
    [[nodiscard]] std::string get_Host() const { return "127.0.0.1"; }
    /// The ldap:// port.
    [[nodiscard]] int get_Port() const noexcept;
    /// 0 without TLS.
    [[nodiscard]] int get_LdapsPort() const noexcept;
    /// The i-th further pair of listeners (0 <= i < extraListenerPairs): ports and URIs.
    /// @{
    [[nodiscard]] int get_ExtraPort(int i) const;
    [[nodiscard]] int get_ExtraLdapsPort(int i) const;
    [[nodiscard]] std::string get_ExtraUri(int i) const;
    [[nodiscard]] std::string get_ExtraLdapsUri(int i) const;
    /// @}
    /// ldaps://ADDRESS:LDAPSPORT for an address of moreLdapsAddresses.
    [[nodiscard]] std::string get_LdapsUriAt(const std::string& address) const;
    /// slapd's process id, -1 while stopped.
    [[nodiscard]] pid_t get_Pid() const noexcept;
    /// True from start until Stop.
    [[nodiscard]] bool get_IsRunning() const noexcept;
    /// True between Freeze and Resume.
    [[nodiscard]] bool get_IsFrozen() const noexcept;

    /// The main database's suffix.
    [[nodiscard]] const std::string& get_Suffix() const noexcept;
    /// The main database's root DN.
    [[nodiscard]] const std::string& get_RootDn() const noexcept;
    /// The root DN's password.
    [[nodiscard]] const std::string& get_RootPassword() const noexcept;
    /// The CA that signed the server's certificate (PEM, DIRECTORY/ca.pem), for TlsOptions::caFile; ""
    /// without TLS.
    [[nodiscard]] std::string get_CaFile() const;
    /// The i-th client certificate and its key (PEM), in the order of clientCertificateSubjects.
    /// @{
    [[nodiscard]] std::string get_ClientCertFile(int i) const;
    [[nodiscard]] std::string get_ClientKeyFile(int i) const;
    /// @}
    /// The server's directory: configuration, databases, certificates, log.
    [[nodiscard]] const std::string& get_Directory() const noexcept;
    /// What slapd has written to its log (standard output and error) since its last start.
    [[nodiscard]] std::string get_Log() const;
    /// The options the server was made with.
    [[nodiscard]] const SlapdOptions& get_Options() const noexcept;

    /// ldapadd (Add) or ldapmodify (Modify) of `ldifText` over get_Uri(), bound as the main database's root
    /// DN (entries of other databases need an access rule that lets it write there).
    /// @throws SlapdException with the tool's output when it fails.
    /// @{
    void Add(const std::string& ldifText);
    void Modify(const std::string& ldifText);
    /// @}
    /// Stops the server with SIGSTOP: it keeps its connections and takes new ones (the kernel does) and
    /// answers nothing, as a hung server does, until Resume(). For timeout tests. Idempotent.
    void Freeze();
    /// Lets a frozen server go on (SIGCONT). Idempotent.
    void Resume() noexcept;
    /// Stops slapd (SIGTERM, SIGKILL after a grace period) and waits for it; the directory and data stay
    /// for Restart(). Idempotent.
    void Stop() noexcept;
    /// Stops the server and starts it again on the same ports with the same data: every connection made
    /// before is gone.
    /// @throws SlapdException with slapd's log when it does not start again.
    void Restart();

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace Varnel::Ldap::Testing
