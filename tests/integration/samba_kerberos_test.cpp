// Kerberos binds against a real Samba domain (Testing::SambaDomain), through libldap, Cyrus SASL and MIT
// Kerberos: GSSAPI and GSS-SPNEGO with a ticket cache from kinit and with a keytab, over ldap:// with SASL's
// security layer and over LDAPS without one ("maxssf=0", as AD wants inside TLS).
//
// Samba has no WhoAmI, so a bind proves its identity by a write only that user may make: a user may change its
// own telephone number (AD's Personal-Information rights of SELF) and not another user's. samba-tool then shows
// what was written.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "samba_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using namespace TestSupport;

class SambaKerberosTest : public SambaTest {
protected:
    static void SetUpTestSuite() {
        // MIT Kerberos reads its configuration once per process: before the first Kerberos bind.
        if (sambaCanRun()) ::setenv("KRB5_CONFIG", sambaDomain().get_Krb5Config().c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("KRB5CCNAME");
        ::unsetenv("KRB5_CLIENT_KTNAME");
    }

    // The telephone number the user holds, as samba-tool shows it.
    std::string telephoneNumber(const std::string& user) {
        const std::string out = domain().SambaTool({"user", "show", user, "--attributes=telephoneNumber"});
        const std::string key = "telephoneNumber: ";
        const auto at = out.find(key);
        return at == std::string::npos ? std::string()
                                       : out.substr(at + key.size(), out.find('\n', at) - at - key.size());
    }

    // Binds with `bind` to `uri` and proves that the connection acts as `user`: it may write the user's own
    // telephone number, and may not write `other`'s.
    void expectBoundAs(const SaslBind& bind, const std::string& uri, const std::string& user,
                       const std::string& other) {
        Client client;
        client.Connect(sambaOptions(bind, uri));
        const std::string number = "+1 555 " + uniqueName("");
        client.Modify(domain().UserDn(user), {Modification::Replace("telephoneNumber", {number})});
        EXPECT_EQ(telephoneNumber(user), number);
        try {
            client.Modify(domain().UserDn(other), {Modification::Replace("telephoneNumber", {number})});
            ADD_FAILURE() << "the bind wrote another user's entry";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), 50) << e.what();  // insufficientAccessRights
        }
        EXPECT_NE(telephoneNumber(other), number);
    }
};

SaslBind kerberos(const std::string& mechanism, const std::string& securityProperties = {}) {
    SaslBind bind{mechanism, "", "", "", ""};
    bind.securityProperties = securityProperties;
    return bind;
}

// docs/testing.md's example, run as it is shown.
TEST_F(SambaKerberosTest, TheDocumentedGssapiBindActsAsTheUser) {
    Testing::SambaDomain& domain = SambaTest::domain();
    // [docs:samba-kerberos]
    setenv("KRB5_CONFIG", domain.get_Krb5Config().c_str(), 1);  // before the process's first Kerberos call
    domain.AddUser("grace", "Grace-Passw0rd-1");
    setenv("KRB5CCNAME", domain.Kinit("grace", "Grace-Passw0rd-1").c_str(), 1);
    SaslBind kerberos{"GSSAPI", "", "", "", ""};
    kerberos.securityProperties = "maxssf=0";  // no SASL security layer inside TLS, as AD wants
    ConnectionOptions options;
    options.servers = {domain.get_LdapsUri()};
    options.tls.caFile = domain.get_CaFile();
    options.bind = kerberos;  // to ldap:// leave securityProperties empty: Samba signs and seals there
    Client client;
    client.Connect(options);
    // [docs-end]
    client.Modify(domain.UserDn("grace"), {Modification::Replace("telephoneNumber", {"+1 555 0100"})});
    EXPECT_EQ(telephoneNumber("grace"), "+1 555 0100");
}

TEST_F(SambaKerberosTest, GssapiAndSpnegoBindWithATicketFromKinit) {
    const std::string user = uniqueName("krb");
    const std::string other = uniqueName("krbother");
    domain().AddUser(user, kSambaUserPassword);
    domain().AddUser(other, kSambaUserPassword);
    ::setenv("KRB5CCNAME", domain().Kinit(user, kSambaUserPassword).c_str(), 1);
    for (const std::string mechanism : {"GSSAPI", "GSS-SPNEGO"}) {
        SCOPED_TRACE(mechanism);
        // Over ldap:// with SASL's security layer, over LDAPS without one.
        expectBoundAs(kerberos(mechanism), domain().get_LdapUri(), user, other);
        expectBoundAs(kerberos(mechanism, "maxssf=0"), domain().get_LdapsUri(), user, other);
    }
}

TEST_F(SambaKerberosTest, GssapiBindsWithAKeytabAlone) {
    const std::string user = uniqueName("keytab");
    const std::string other = uniqueName("ktother");
    domain().AddUser(user, kSambaUserPassword);
    domain().AddUser(other, kSambaUserPassword);
    // No ticket yet: MIT Kerberos gets one with the client keytab's key and keeps it in this empty cache.
    ::setenv("KRB5_CLIENT_KTNAME", domain().ExportKeytab(user + "@" + domain().get_Realm()).c_str(), 1);
    ::setenv("KRB5CCNAME", ("FILE:" + domain().get_Directory() + "/" + uniqueName("empty-ccache")).c_str(), 1);
    expectBoundAs(kerberos("GSSAPI", "maxssf=0"), domain().get_LdapsUri(), user, other);
}

// AD takes a password change only over a protected connection: a GSSAPI bind with SASL's security layer over
// ldap:// is one. (Samba takes a connection that is only signed as well, where AD wants it sealed.)
TEST_F(SambaKerberosTest, PasswordChangeOverASealedKerberosConnection) {
    const std::string user = uniqueName("sealed");
    const std::string dn = domain().AddUser(user, kSambaUserPassword);
    ::setenv("KRB5CCNAME", domain().Kinit(user, kSambaUserPassword).c_str(), 1);
    Client sealed;
    sealed.Connect(sambaOptions(kerberos("GSSAPI", "minssf=56"), domain().get_LdapUri()));
    sealed.Modify(dn, ActiveDirectoryPasswordChange(kSambaUserPassword, "Sealed-Passw0rd-5"));
    EXPECT_NO_THROW(Client().Connect(sambaOptions(SimpleBind{dn, "Sealed-Passw0rd-5"})));
    try {
        Client().Connect(sambaOptions(SimpleBind{dn, kSambaUserPassword}));
        ADD_FAILURE() << "the old password still binds";
    } catch (const LdapNetworkLibraryException& e) {
        ASSERT_TRUE(e.get_ActiveDirectoryDiagnostic()) << e.what();
        EXPECT_EQ(e.get_ActiveDirectoryDiagnostic()->bindReason, ActiveDirectoryBindReason::WrongPassword);
    }
}

TEST_F(SambaKerberosTest, WithoutATicketTheBindIsRefusedBeforeTheServerDecides) {
    ::setenv("KRB5CCNAME", ("FILE:" + domain().get_Directory() + "/" + uniqueName("no-ccache")).c_str(), 1);
    try {
        Client().Connect(sambaOptions(kerberos("GSSAPI"), domain().get_LdapUri()));
        ADD_FAILURE() << "GSSAPI bound without a ticket";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), -2) << e.what();  // LDAP_LOCAL_ERROR: GSSAPI found no credentials
    }
}

}  // namespace
}  // namespace Varnel::Ldap
