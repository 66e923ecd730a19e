// A throwaway Active Directory domain for tests (CMake: Varnel::LdapTesting): a Samba domain controller
// provisioned into a private directory and run as a child of the test process.
//
//     Varnel::Ldap::Testing::SambaDomain domain;  // provisioned and answering when the constructor returns
//     const std::string dn = domain.AddUser("ada", "Ada-Passw0rd-1");
//     ConnectionOptions connect;
//     connect.servers = {domain.get_LdapsUri()};
//     connect.tls.caFile = domain.get_CaFile();
//     connect.bind = SimpleBind{"ada@" + domain.get_Realm(), "Ada-Passw0rd-1"};
//
// Provisioning takes seconds, not milliseconds: make one domain per test program (a GoogleTest environment or
// a function-local static), not one per test.
//
// Each SambaDomain is `samba-tool domain provision` (server role dc, no DNS server) into a fresh directory below
// the temporary directory ($TMPDIR or /tmp), then /usr/sbin/samba in the foreground in its single-process model
// with only its LDAP server and KDC. Samba's ports are fixed (LDAP 389, LDAPS 636, global catalog 3268/3269,
// Kerberos 88 and 464), so each domain listens on a loopback address of its own, 127.X.Y.Z with X at least 64,
// picked at random among those where nothing listens yet (or SambaDomainOptions::address); several domains can
// run at once, in one process or in several. Binding these ports needs root (or CAP_NET_BIND_SERVICE for
// samba), as Samba's domain controller itself does.
//
//   ldap://ADDRESS    simple binds only after StartTLS (Samba refuses them in the clear); SASL GSSAPI and
//                     GSS-SPNEGO with their security layer
//   ldaps://ADDRESS   a certificate for IP:ADDRESS and the DC's DNS name, signed by a throwaway CA made before
//                     the start (get_CaFile(), in Samba's private/tls directory); SASL without a security layer
//                     is allowed here, as Active Directory allows it (SaslBind::securityProperties "maxssf=0")
//   KDC at ADDRESS:88 for the realm, described by a krb5.conf of the domain's own (get_Krb5Config())
//
// Kerberos to LDAP: the domain controller's account carries the service principal ldap/ADDRESS, so that a
// GSSAPI bind to ldap://ADDRESS or ldaps://ADDRESS finds its service ticket without any name lookup (libldap
// asks for the ticket of the host named in the URI; an address no host name maps to stays an address). Give
// the process KRB5_CONFIG=get_Krb5Config() before its first Kerberos call (MIT Kerberos reads its configuration
// once), and before a bind KRB5CCNAME from Kinit(), or KRB5_CLIENT_KTNAME from ExportKeytab() (read at each
// bind).
//
// The domain goes when the object goes, at exit(), and when the test process dies any other way: the kernel kills
// samba when the thread that started it ends (PR_SET_PDEATHSIG), and the next SambaDomain or Slapd started on the
// machine removes the directory of a process that is gone.
//
// Needs samba, samba-tool, Samba's provisioning files, ldbmodify, ldapadd, ldapmodify, kinit and openssl (Debian
// packages samba, samba-ad-dc, samba-ad-provision, ldb-tools, ldap-utils, krb5-user, openssl); when one is missing
// the constructor throws SambaDomainException naming the programs and the packages to install.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace Varnel::Ldap::Testing {

/// Why a domain could not be provisioned, started, stopped or written to: what failed and the output of the
/// tool or Samba's log; or which programs are missing and the Debian packages that bring them.
class SambaDomainException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A user made at provisioning with `samba-tool user create`.
struct SambaDomainUser {
    /// The account name (sAMAccountName), also the CN below CN=Users.
    std::string name{};
    /// The password; it must meet the domain's policy (seven characters and three kinds of them by default).
    std::string password{};
    /// More `samba-tool user create` options: "--given-name=Ada", "--must-change-at-next-login", ...
    std::vector<std::string> options{};
};

/// How a SambaDomain is set up. Everything has a working default: `SambaDomain domain;` runs EXAMPLE.TEST.
struct SambaDomainOptions {
    /// The Kerberos realm, in upper case; its lower-case form is the DNS domain and names the base DN
    /// ("EXAMPLE.TEST": DC=example,DC=test).
    std::string realm = "EXAMPLE.TEST";
    /// The NetBIOS domain name, for DOMAIN\\user names.
    std::string netbiosDomain = "EXAMPLE";
    /// The domain controller's host name (NetBIOS name); its DNS name is hostName.realm in lower case.
    std::string hostName = "DC1";
    /// The password of the domain's Administrator; it must meet the default policy.
    std::string adminPassword = "Varnel-Admin-Passw0rd";
    /// The loopback address to listen on, e.g. "127.64.0.1"; empty: a free one picked at random.
    std::string address{};
    /// The directory to provision into, made if missing; it becomes the domain's and goes with it. Empty: a fresh
    /// one from MakeDirectory().
    std::string directory{};
    /// Where to look for the programs. Empty: PATH, then /usr/sbin and /sbin.
    std::vector<std::string> programDirectories{};
    /// smb.conf [global] lines added after the domain's own (later lines win): "ldap server require strong
    /// auth = yes" (no SASL without a security layer, even over TLS), log levels, ...
    std::vector<std::string> configLines{};
    /// Users made before the start, in order.
    std::vector<SambaDomainUser> users{};
    /// LDIF added with ldapadd over LDAPS as Administrator once the domain runs, after the users: the files
    /// first, in order, then the texts. Groups, organisational units, users without a password...
    std::vector<std::string> ldifFiles{};
    /// LDIF texts, loaded after ldifFiles.
    std::vector<std::string> ldif{};
    /// Days the certificates are valid.
    int certificateDays = 2;
    /// The longest wait for samba to accept connections at start.
    std::chrono::milliseconds startTimeout = std::chrono::seconds(60);
};

/// A private Samba Active Directory domain controller, running from construction until Stop() or destruction.
///
/// @par Lifetime
/// The domain goes with the object, at exit(), and when the process dies any other way (see the file's comment).
/// @par Threads
/// Not thread-safe. Start domains from a thread that lives as long as they should: samba is killed when the
/// thread that started it ends.
class SambaDomain {
public:
    /// Checks the tools, provisions the domain, makes its certificates and users, starts samba, and adds the
    /// LDIF entries; returns when its LDAP, LDAPS and Kerberos ports accept connections.
    /// @throws SambaDomainException with the failing tool's output or samba's log, or naming the Debian
    /// packages to install when a program is missing.
    explicit SambaDomain(SambaDomainOptions options = {});
    SambaDomain(const SambaDomain&) = delete;
    SambaDomain& operator=(const SambaDomain&) = delete;
    /// Moving hands the running domain over; a moved-from SambaDomain may only be destroyed or assigned to.
    /// @{
    SambaDomain(SambaDomain&&) noexcept;
    SambaDomain& operator=(SambaDomain&&) noexcept;
    /// @}
    /// Stops samba and removes the directory.
    ~SambaDomain();

    /// A fresh directory below the temporary directory, named for this process so that a later start can remove
    /// it once the process is gone (as Slapd::MakeDirectory()).
    [[nodiscard]] static std::string MakeDirectory();

    /// The loopback address the domain listens on: "127.X.Y.Z".
    [[nodiscard]] const std::string& get_Address() const noexcept;
    /// ldap://ADDRESS
    [[nodiscard]] std::string get_LdapUri() const;
    /// ldaps://ADDRESS
    [[nodiscard]] std::string get_LdapsUri() const;
    /// The CA that signed the LDAPS certificate (PEM, DIRECTORY/private/tls/ca.pem), for TlsOptions::caFile.
    [[nodiscard]] std::string get_CaFile() const;
    /// The realm: "EXAMPLE.TEST".
    [[nodiscard]] const std::string& get_Realm() const noexcept;
    /// The NetBIOS domain name: "EXAMPLE".
    [[nodiscard]] const std::string& get_NetbiosDomain() const noexcept;
    /// The domain's naming context: "DC=example,DC=test".
    [[nodiscard]] const std::string& get_BaseDn() const noexcept;
    /// The domain controller's DNS name: "dc1.example.test".
    [[nodiscard]] std::string get_HostDnsName() const;
    /// "CN=Administrator,CN=Users,<base DN>".
    [[nodiscard]] std::string get_AdminDn() const;
    /// "Administrator@<realm>".
    [[nodiscard]] std::string get_AdminUpn() const;
    /// The Administrator's password.
    [[nodiscard]] const std::string& get_AdminPassword() const noexcept;
    /// The domain's directory: smb.conf (etc/), databases and certificates (private/), krb5.conf, log.
    [[nodiscard]] const std::string& get_Directory() const noexcept;
    /// The smb.conf the domain runs with, for samba-tool -s.
    [[nodiscard]] std::string get_ConfigFile() const;
    /// The domain's database (DIRECTORY/private/sam.ldb), for ldbsearch -H.
    [[nodiscard]] std::string get_SamDatabase() const;
    /// A krb5.conf for this domain alone: its realm the default, its KDC at ADDRESS over TCP, no DNS look-ups and
    /// no canonicalisation of host names. For KRB5_CONFIG.
    [[nodiscard]] std::string get_Krb5Config() const;
    /// What samba has written to its log since its last start.
    [[nodiscard]] std::string get_Log() const;
    /// samba's process id, -1 while stopped.
    [[nodiscard]] pid_t get_Pid() const noexcept;
    /// The options the domain was made with.
    [[nodiscard]] const SambaDomainOptions& get_Options() const noexcept;

    /// "CN=<name>,CN=Users,<base DN>": where samba-tool puts a user.
    [[nodiscard]] std::string UserDn(const std::string& name) const;
    /// Makes a user with `samba-tool user create` (more options: "--must-change-at-next-login", ...) and returns
    /// its DN.
    /// @throws SambaDomainException with samba-tool's output when it fails.
    std::string AddUser(const std::string& name, const std::string& password,
                        const std::vector<std::string>& moreOptions = {});
    /// ldapadd (Add) or ldapmodify (Modify) of `ldifText` over LDAPS, bound as Administrator.
    /// @throws SambaDomainException with the tool's output when it fails.
    /// @{
    void Add(const std::string& ldifText);
    void Modify(const std::string& ldifText);
    /// @}
    /// Runs `samba-tool <arguments> -s <smb.conf>` on the domain and returns its output (standard output and
    /// error): "user show ada", "domain passwordsettings set --account-lockout-threshold=3", ...
    /// @throws SambaDomainException with the output when it fails.
    std::string SambaTool(const std::vector<std::string>& arguments);
    /// Sets the user's pwdLastSet to `daysAgo` days before now, written straight into the database file below
    /// Samba's checks (which let only 0 and -1 through): with the domain's maximum password age (42 days by
    /// default) exceeded, the password has expired, and binds are refused with AD's reason 532.
    /// @throws SambaDomainException when ldbmodify fails.
    void AgePassword(const std::string& userDn, int daysAgo);
    /// Gets a Kerberos ticket-granting ticket for `principal` ("ada" or "ada@REALM") with kinit and its password,
    /// into a ticket cache of its own in the domain's directory; returns the cache's name ("FILE:<path>"), for
    /// KRB5CCNAME.
    /// @throws SambaDomainException with kinit's output when it fails.
    std::string Kinit(const std::string& principal, const std::string& password);
    /// Exports the keys of `principal` ("ada@REALM") with `samba-tool domain exportkeytab` into a keytab of its
    /// own in the domain's directory; returns its path (for KRB5_CLIENT_KTNAME or kinit -k -t).
    /// @throws SambaDomainException with samba-tool's output when it fails.
    std::string ExportKeytab(const std::string& principal);
    /// Stops samba (SIGTERM, SIGKILL after a grace period) and waits for it; the directory stays until
    /// destruction. Idempotent.
    void Stop() noexcept;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace Varnel::Ldap::Testing
