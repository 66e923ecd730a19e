// One private OpenLDAP server per test binary: the library's own Testing::Slapd (varnel/ldap/testing/slapd.hpp)
// set up with this project's data, access rules, SASL mappings and extra listeners.
//
// The server is started on first use of SlapdServer::instance() and stopped when the test binary ends. It
// runs slapd in the foreground as a child of the test process (it dies with the test process, even when that
// crashes), with mdb databases in a fresh temporary directory, listening on
//   ldap://127.0.0.1:<port>       plain, and StartTLS
//   ldaps://127.0.0.1:<sslPort>   a throwaway CA and server certificate (IP:127.0.0.1, DNS:localhost) made
//                                 with openssl at start-up
//   ldaps://127.0.0.2:<sslPort>   the same server under an address its certificate does not name
//   ldapi://<directory>/ldapi     a local socket, where SASL EXTERNAL sees the peer's uid and gid
//   ldap://127.0.0.1:<otherPort>, ldaps://127.0.0.1:<otherSslPort>
//                                 the same server again, for referrals that must open a connection of their
//                                 own (libldap follows a referral to the host and port of a connection it
//                                 has over that connection)
// The server asks TLS clients for a certificate without requiring one (TLSVerifyClient allow); the fixture
// CA also signs a client certificate (CN=Varnel Certificate User,O=Varnel LDAP test).
//
// Database dc=example,dc=com: tests/data/openldap/test.ldif, plus
//   ou=tests,dc=example,dc=com         tests make their own subtrees below it (uniqueSubtree)
//   cn=Varnel User,dc=example,dc=com   an ordinary user; may write below ou=tests
//   ou=blind,dc=example,dc=com         the user may add below it but not read back: a search for an entry
//                                      there succeeds with no entry
//   cn=Varnel Certificate User,ou=tests,dc=example,dc=com
//                                      the identity of the client certificate
//   ou=members,ou=tests,dc=example,dc=com
//                                      two entries that only a bound client may read (anonymous: none)
// The main database runs the sssvlv overlay (server-side sort, virtual list view). Everyone may read everything
// else. Database dc=example,dc=lang: test-lang.ldif's one entry,
// renamed to dc=example,dc=lang. Database dc=example,dc=policy: the ppolicy overlay (password policy, with
// lockout), policies in ou=policies (policyDn), users in subtrees of ou=users (uniquePolicySubtree). The root DN
// of the first database may write in all three.
//
// A search by the ordinary user returns at most userSizeLimit() (1,000) entries without paging, and any
// number through the simple paged results control (slapd limits size.soft/size.hard=1000,
// size.prtotal=unlimited); the root DN has no limit.
//
// A binary that needs many entries (paging past that limit, streaming) calls withManyEntries() from a
// namespace-scope initializer: the server then also holds manySubtree(), ou=many,dc=example,dc=com, with
// manyEntryCount() (10,500) inetOrgPerson entries cn=person-00001 ... cn=person-10500, generated at start-up
// and loaded with slapadd before the server starts. Entry i has cn and uid person-<i, five digits>, sn and
// givenName from short lists that hold non-ASCII names (Müller, Łukowski, Zoë, Søren, ...), one mail value
// on odd i and two on even i, i % 3 telephoneNumber values, employeeNumber i, and on every tenth entry a
// description with non-ASCII text. Other binaries do not pay for it.
//
// The test process trusts the fixture's CA through LDAPTLS_CACERT, set before the first libldap call (the
// fixture's main does it). A binary that must see an untrusted LDAPS server calls trustUnrelatedCa() from a
// namespace-scope initializer; the process then trusts another throwaway CA that signed nothing. A binary that
// must prove that TLS settings come from code calls withoutTlsEnvironment() the same way: its environment
// then holds no LDAPTLS_* variable at all.
//
// SASL (Cyrus SASL's plugins, slapd's defaults): every mechanism slapd offers here (SCRAM-SHA-*, DIGEST-MD5,
// ...) checks a password against the clear-text userPassword of the entry its name maps to. The names map
// (authz-regexp) as follows:
//   uid=<name>[,cn=<realm>],cn=<mechanism>,cn=auth      the entry of the suffix whose uid is <name>
//                                                       (saslUser() is the ordinary user's)
//   gidNumber=<gid>+uidNumber=<uid>,cn=peercred,cn=external,cn=auth
//                                                       the ordinary user, for this process's own uid and gid
//                                                       (EXTERNAL over ldapi://)
//   cn=Varnel Certificate User,o=Varnel LDAP test       certificateUserDn() (EXTERNAL over TLS)
// Proxy authorization follows the authenticated entry's authzTo (authz-policy to): the ordinary user may act
// as the certificate user, and nobody may act as anyone else.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <varnel/ldap/testing/slapd.hpp>

#include "test_data.hpp"

namespace Varnel::Ldap::TestSupport {

class SlapdServer {
public:
    /// The server of this test binary, started on the first call. Throws std::runtime_error with slapd's
    /// log when it cannot be started (and at every later call, without trying again).
    static SlapdServer& instance();

    /// Makes this process trust an unrelated CA instead of the server's. Must run before main (namespace-
    /// scope initializer) or at least before the first instance() and the first libldap call; returns true
    /// so that it can initialise a constant. Throws std::logic_error when the server is already running.
    static bool trustUnrelatedCa();

    /// Leaves this process's environment without any LDAPTLS_* variable: prepareProcess sets none and removes
    /// those the process inherited, so libldap's TLS defaults are its configuration files' only. For binaries
    /// that prove TLS settings come from code. Same rules as trustUnrelatedCa; returns true.
    static bool withoutTlsEnvironment();

    /// Loads manySubtree() with its manyEntryCount() generated entries when the server starts. Same rules as
    /// trustUnrelatedCa; returns true.
    static bool withManyEntries();

    /// Points LDAPTLS_CACERT (and LDAPTLS_REQCERT=demand) at the CA this process trusts, unless
    /// withoutTlsEnvironment() was called. The fixture's main calls it before any test; instance() calls it
    /// too. Idempotent.
    static void prepareProcess();

    /// Stops the server by its pid and removes its directory. Idempotent; runs at exit by itself.
    static void shutdown() noexcept;

    SlapdServer(const SlapdServer&) = delete;
    SlapdServer& operator=(const SlapdServer&) = delete;
    ~SlapdServer();  // stops the server; shutdown() does it

    /// The server underneath, for what the project's helpers do not cover (Freeze, Resume).
    Testing::Slapd& slapd() { return *m_slapd; }

    std::string host() const { return "127.0.0.1"; }
    int port() const;
    int sslPort() const;
    std::string uri() const;       // ldap://127.0.0.1:<port>
    std::string ldapsUri() const;  // ldaps://127.0.0.1:<sslPort>
    /// The same LDAPS listener under an address the server's certificate does not name.
    std::string mismatchedHost() const { return "127.0.0.2"; }
    std::string mismatchedLdapsUri() const;  // ldaps://127.0.0.2:<sslPort>
    /// The second pair of listeners.
    int otherPort() const;
    int otherSslPort() const;
    std::string otherUri() const;       // ldap://127.0.0.1:<otherPort>
    std::string otherLdapsUri() const;  // ldaps://127.0.0.1:<otherSslPort>
    /// ldapi:// with the socket path %2F-escaped.
    std::string ldapiUri() const;
    pid_t pid() const;

    std::string suffix() const { return "dc=example,dc=com"; }
    std::string rootDn() const { return "cn=Manager,dc=example,dc=com"; }
    std::string rootPassword() const { return "varnel-root-secret"; }
    std::string userDn() const { return "cn=Varnel User,dc=example,dc=com"; }
    std::string userPassword() const { return "varnel-user-secret"; }
    /// The ordinary user's uid: its SASL name for the password mechanisms.
    std::string saslUser() const { return "varnel-user"; }
    /// The entry the client certificate's subject maps to; the ordinary user may act as it (authzTo).
    std::string certificateUserDn() const { return "cn=Varnel Certificate User," + testsSubtree(); }
    /// Two entries (cn=Member One, cn=Member Two) that only a bound client may read.
    std::string membersSubtree() const { return "ou=members," + testsSubtree(); }
    std::string testsSubtree() const { return "ou=tests,dc=example,dc=com"; }
    /// The password policy database, where the ppolicy overlay runs.
    std::string policySuffix() const { return "dc=example,dc=policy"; }
    /// Password policies, named by a user's pwdPolicySubentry: cn=<name>,policiesSubtree() for lockout (3
    /// failures lock), expiry (just under 30 days, warned all along), grace (1 s, 2 grace binds), mustchange
    /// (after a reset), quality (8 characters, checked; 3 in history), young (1 h between changes).
    std::string policiesSubtree() const { return "ou=policies," + policySuffix(); }
    std::string policyUsersSubtree() const { return "ou=users," + policySuffix(); }
    /// The policy database's own root DN (password rootPassword()).
    std::string policyRootDn() const { return "cn=Manager," + policySuffix(); }
    /// A new subtree of policyUsersSubtree() for a test's users, as uniqueSubtree makes one.
    std::string uniquePolicySubtree(const std::string& label);
    std::string policyDn(const std::string& name) const { return "cn=" + name + "," + policiesSubtree(); }
    std::string blindSubtree() const { return "ou=blind,dc=example,dc=com"; }
    std::string langSuffix() const { return "dc=example,dc=lang"; }
    std::string langRootDn() const { return "cn=Manager,dc=example,dc=lang"; }
    /// The largest request the server reads from a bound client (sockbuf_max_incoming_auth, 1 MiB - 1,
    /// a quarter of slapd's default): a larger one makes it close the connection while the client writes.
    std::size_t requestSizeLimit() const { return 1024 * 1024 - 1; }
    /// The most entries a search by the ordinary user returns without paging (size limit exceeded, code 4,
    /// after them); through the simple paged results control it gets every entry.
    int userSizeLimit() const { return 1000; }

    /// The generated subtree of withManyEntries(), its number of entries (not counting ou=many itself) and
    /// the DN of entry `index` (1 ... manyEntryCount()). The subtree exists only in binaries that asked.
    std::string manySubtree() const { return "ou=many," + suffix(); }
    int manyEntryCount() const { return 10500; }
    std::string manyEntryDn(int index) const;
    /// True when this server holds manySubtree().
    bool hasManyEntries() const;

    /// The CA that signed the server's certificate.
    std::string caCertFile() const;
    /// The CA file this process trusts: caCertFile(), or the unrelated CA after trustUnrelatedCa(). After
    /// withoutTlsEnvironment() the process trusts what libldap's configuration names; this is then caCertFile().
    std::string trustedCaFile() const;
    /// A CA that signed nothing of this server (made at start-up in every process).
    std::string unrelatedCaFile() const;
    /// The client certificate and its key (PEM), signed by caCertFile().
    std::string clientCertFile() const;
    std::string clientKeyFile() const;
    /// The server's directory (configuration, databases, certificates, log).
    const std::string& directory() const;
    /// What slapd has written to its log so far.
    std::string log() const;

    /// Creates ou=<label>-<n>,ou=tests,dc=example,dc=com (n counts up per process) and returns its DN.
    /// `label` may hold letters, digits, '-', '_' and '.'.
    std::string uniqueSubtree(const std::string& label);

    /// ldapadd / ldapmodify of `ldif` as the root DN; throw std::runtime_error with the tool's output on
    /// failure.
    void ldapadd(const std::string& ldif);
    void ldapmodify(const std::string& ldif);
    /// Adds the referral object `dn` (objectClass referral, and extensibleObject for its RDN's attribute)
    /// whose ref is `url`, as the root DN with the ManageDsaIT control (ldapadd -M), without which the
    /// server would treat it as a referral instead of an entry to add. `dn` starts with a plain
    /// attribute=value RDN.
    void addReferral(const std::string& dn, const std::string& url);

    /// ldapsearch -LLL -o ldif-wrap=no as the root DN: the LDIF the server holds, "" when nothing matches or
    /// the base does not exist. `scope` is base, one, sub or children. Throws on any other failure.
    std::string ldapsearch(const std::string& base, const std::string& scope, const std::string& filter,
                           const std::vector<std::string>& attrs = {});

    /// Who a helper tool binds as.
    enum class Identity { Root, User };

    /// The DNs of the entries below `base` (scope sub) that match `filter`, in the order the server sends
    /// them, read with ldapsearch -E pr=1000/noprompt (simple paged results, pages of 1,000) bound as the root
    /// DN or the ordinary user: what a paged search as that identity must return. Empty when the base does
    /// not exist; throws std::runtime_error on any other failure.
    std::vector<std::string> pagedSearchDns(const std::string& base, const std::string& filter, Identity as);

    /// Stops the server by its pid and starts it again on the same ports, with the same directory and data:
    /// every connection made before is gone. Throws std::runtime_error with slapd's log when it does not
    /// start again.
    void restart();

private:
    SlapdServer();

    void makeUnrelatedCa();

    std::unique_ptr<Testing::Slapd> m_slapd;
    int m_subtrees = 0;
};

}  // namespace Varnel::Ldap::TestSupport
