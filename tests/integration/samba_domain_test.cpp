// Against a real Samba Active Directory domain (Testing::SambaDomain): simple binds by every name AD takes, over
// LDAPS and StartTLS with the CA given in code; objectGUID and objectSid read through the library as samba-tool
// shows them, and found again by their filters; the reasons Samba gives for refused binds, as the library names
// them; password changes and resets with AD's unicodePwd, and the Windows error of a refused one.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "samba_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using namespace TestSupport;

// The value samba-tool shows for the user's `attribute` ("objectGUID: <text>").
std::string shownBySambaTool(const std::string& user, const std::string& attribute) {
    const std::string out = sambaDomain().SambaTool({"user", "show", user, "--attributes=" + attribute});
    const std::string key = attribute + ": ";
    const auto at = out.find(key);
    if (at == std::string::npos) return "(not shown: " + out + ")";
    return out.substr(at + key.size(), out.find('\n', at) - at - key.size());
}

// The AD diagnostic of a refused Connect; absent when it bound or the refusal carries none.
std::optional<ActiveDirectoryDiagnostic> refusal(const ConnectionOptions& options, std::string& message) {
    try {
        Client().Connect(options);
        message = "bound";
    } catch (const LdapNetworkLibraryException& e) {
        message = e.what();
        return e.get_ActiveDirectoryDiagnostic();
    }
    return std::nullopt;
}

class SambaDomainTest : public SambaTest {};

// Without the programs nothing is provisioned, and one message names every missing program and the packages.
TEST(SambaDomainOptionsTest, MissingProgramsAreNamedWithTheirPackages) {
    Testing::SambaDomainOptions options;
    options.programDirectories = {"/nonexistent/varnel"};
    try {
        Testing::SambaDomain domain(options);
        ADD_FAILURE() << "a domain started without its programs";
    } catch (const Testing::SambaDomainException& e) {
        const std::string message = e.what();
        for (const std::string part : {"samba, samba-tool", "kinit", "openssl", "samba-common-bin", "krb5-user",
                                       "ldb-tools", "ldap-utils", "apt-get install"}) {
            EXPECT_NE(message.find(part), std::string::npos) << part << " not in: " << message;
        }
    }
}

// docs/testing.md's example, run as it is shown.
TEST_F(SambaDomainTest, TheDocumentedUserBindsOverLdaps) {
    Testing::SambaDomain& domain = SambaTest::domain();
    // [docs:samba-domain]
    const std::string dn = domain.AddUser("ada", "Ada-Passw0rd-1");  // samba-tool user create
    ConnectionOptions options;
    options.servers = {domain.get_LdapsUri()};  // ldaps://127.X.Y.Z: a certificate for that address
    options.tls.caFile = domain.get_CaFile();
    options.bind = SimpleBind{"ada@" + domain.get_Realm(), "Ada-Passw0rd-1"};  // or the DN, or EXAMPLE\ada
    Client client;
    client.Connect(options);
    // [docs-end]
    EXPECT_EQ(firstValue(client, dn, "sAMAccountName"), "ada");
}

// What the options make at provisioning is there, and what Add and Modify write later too, as samba-tool and
// the server's computed memberOf show.
TEST_F(SambaDomainTest, UsersAndLdifOfTheOptionsAndLaterChangesAreInTheDomain) {
    Testing::SambaDomain& domain = SambaTest::domain();
    const std::string user = domain.UserDn(kProvisionedUser);
    const std::string group = "CN=" + kProvisionedGroup + ",CN=Users," + domain.get_BaseDn();
    Client client;
    client.Connect(sambaOptions(SimpleBind{kProvisionedUser + "@" + domain.get_Realm(), kSambaUserPassword}));
    EXPECT_EQ(firstValue(client, user, "givenName"), "Provisioned");
    EXPECT_EQ(firstValue(client, user, "memberOf"), group);
    EXPECT_EQ(firstValue(client, kLoadedGroup, "sAMAccountName"), "Analysts");

    const std::string unit = "OU=" + uniqueName("added") + "," + domain.get_BaseDn();
    domain.Add("dn: " + unit + "\nobjectClass: organizationalUnit\ndescription: added\n");
    domain.Modify("dn: " + unit + "\nchangetype: modify\nreplace: description\ndescription: modified\n");
    EXPECT_EQ(firstValue(client, unit, "description"), "modified");
    const std::string shown = domain.SambaTool({"group", "listmembers", kProvisionedGroup});
    EXPECT_NE(shown.find(kProvisionedUser), std::string::npos) << shown;
}

TEST_F(SambaDomainTest, SimpleBindsByUpnDnAndDownLevelNameOverLdapsAndStartTls) {
    Testing::SambaDomain& domain = SambaTest::domain();
    const std::string user = uniqueName("bind");
    const std::string dn = domain.AddUser(user, kSambaUserPassword);
    const std::vector<std::string> names = {user + "@" + domain.get_Realm(), dn,
                                            domain.get_NetbiosDomain() + "\\" + user};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        for (const TlsMode mode : {TlsMode::ByScheme, TlsMode::StartTls}) {
            ConnectionOptions options = sambaOptions(SimpleBind{name, kSambaUserPassword},
                                                     mode == TlsMode::StartTls ? domain.get_LdapUri() : "");
            options.tls.mode = mode;
            Client client;
            client.Connect(options);
            // Bound as the user: Samba lets an authenticated user read the entry's account name.
            EXPECT_EQ(firstValue(client, dn, "sAMAccountName"), user);
        }
        std::string message;
        const auto wrong = refusal(sambaOptions(SimpleBind{name, "Not-The-Passw0rd"}), message);
        ASSERT_TRUE(wrong) << message;
        EXPECT_EQ(wrong->bindReason, ActiveDirectoryBindReason::WrongPassword) << message;
    }
    // In the clear Samba refuses a simple bind (strongerAuthRequired), as AD does when it requires signing.
    try {
        Client().Connect(sambaOptions(SimpleBind{dn, kSambaUserPassword}, domain.get_LdapUri()));
        ADD_FAILURE() << "a simple bind in the clear was accepted";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), 8) << e.what();
    }
}

TEST_F(SambaDomainTest, ObjectGuidAndSidReadAsSambaShowsThemAndFindTheUser) {
    Testing::SambaDomain& domain = SambaTest::domain();
    const std::string user = uniqueName("ids");
    const std::string dn = domain.AddUser(user, kSambaUserPassword);
    Client client;
    client.Connect(sambaAdminOptions());
    auto entry = client.Search(dn, "(objectClass=*)", Scope::Base, {"objectGUID", "objectSid"})->get_Item(0);
    const ObjectGuid guid = ObjectGuid::FromBytes(
        entry->get_Attributes()->get_Item("objectGUID")->get_Values()->get_Item(0)->get_BinaryValue());
    const SecurityIdentifier sid = SecurityIdentifier::FromBytes(
        entry->get_Attributes()->get_Item("objectSid")->get_Values()->get_Item(0)->get_BinaryValue());
    EXPECT_EQ(guid.ToString(), shownBySambaTool(user, "objectGUID"));
    EXPECT_EQ(sid.ToString(), shownBySambaTool(user, "objectSid"));
    EXPECT_EQ(sid.get_IdentifierAuthority(), 5U);
    EXPECT_GE(sid.get_Rid().value_or(0), 1000U);  // a user's RID, after the well-known ones

    for (const std::string& filter : {guid.ToFilter().ToString(), sid.ToFilter().ToString()}) {
        SCOPED_TRACE(filter);
        auto found = client.Search(domain.get_BaseDn(), filter, Scope::SubTree, {"sAMAccountName"});
        ASSERT_EQ(found->get_Count(), 1);
        EXPECT_EQ(found->get_Item(0)
                      ->get_Attributes()
                      ->get_Item("sAMAccountName")
                      ->get_Values()
                      ->get_Item(0)
                      ->get_StringValue(),
                  user);
    }
    // The Administrator's well-known RID, read the same way.
    auto admin = client.Search(domain.get_AdminDn(), "(objectClass=*)", Scope::Base, {"objectSid"})->get_Item(0);
    EXPECT_EQ(SecurityIdentifier::FromBytes(
                  admin->get_Attributes()->get_Item("objectSid")->get_Values()->get_Item(0)->get_BinaryValue())
                  .get_Rid(),
              500U);
}

// Every reason Samba gives, each from a user put into that state the way an administrator would. Samba has no
// 525 (no such user): an unknown name is refused with 52e, as a wrong password.
TEST_F(SambaDomainTest, RefusedBindsCarryTheReasonSambaGives) {
    Testing::SambaDomain& domain = SambaTest::domain();
    struct Case {
        std::string stem;
        std::vector<std::string> createOptions;
        std::function<void(const std::string& user, const std::string& dn)> prepare;
        ActiveDirectoryBindReason reason;
    };
    const std::vector<Case> cases = {
        {"wrongpw", {}, nullptr, ActiveDirectoryBindReason::WrongPassword},
        {"disabled",
         {},
         [&](const std::string& user, const std::string&) {
             domain.SambaTool({"user", "disable", user});
         },
         ActiveDirectoryBindReason::AccountDisabled},
        {"expired",
         {},
         [&](const std::string& user, const std::string&) {
             domain.SambaTool({"user", "setexpiry", user, "--days=0"});
         },
         ActiveDirectoryBindReason::AccountExpired},
        {"mustchange", {"--must-change-at-next-login"}, nullptr, ActiveDirectoryBindReason::PasswordMustChange},
        {"locked",
         {},
         [&](const std::string&, const std::string& dn) {
             for (int i = 0; i < 3; ++i) {
                 std::string ignored;
                 (void)refusal(sambaOptions(SimpleBind{dn, "Not-The-Passw0rd"}), ignored);
             }
         },
         ActiveDirectoryBindReason::AccountLockedOut},
        {"pwexpired",
         {},
         [&](const std::string&, const std::string& dn) { domain.AgePassword(dn, 50); },
         ActiveDirectoryBindReason::PasswordExpired},
        {"hours",
         {},
         [&](const std::string&, const std::string& dn) {
             // 21 bytes of zero: no hour of the week allowed.
             domain.Modify("dn: " + dn + "\nchangetype: modify\nreplace: logonHours\nlogonHours:: " +
                           "AAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
         },
         ActiveDirectoryBindReason::LogonHoursRestricted},
        {"workstation",
         {},
         [&](const std::string&, const std::string& dn) {
             domain.Modify("dn: " + dn +
                           "\nchangetype: modify\nreplace: userWorkstations\nuserWorkstations: ELSEWHERE\n");
         },
         ActiveDirectoryBindReason::WorkstationRestricted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stem);
        const std::string user = uniqueName(c.stem);
        const std::string dn = domain.AddUser(user, kSambaUserPassword, c.createOptions);
        if (c.prepare) c.prepare(user, dn);
        const std::string password =
            c.reason == ActiveDirectoryBindReason::WrongPassword ? "Not-The-Passw0rd" : kSambaUserPassword;
        for (const std::string& name : {dn, user + "@" + domain.get_Realm()}) {
            std::string message;
            const auto diagnostic = refusal(sambaOptions(SimpleBind{name, password}), message);
            ASSERT_TRUE(diagnostic) << message;
            EXPECT_EQ(diagnostic->code, 0x80090308U) << message;
            EXPECT_EQ(diagnostic->bindReason, c.reason) << message;
        }
        // The same reason on the answer of a password check on an open connection.
        Client service;
        service.Connect(sambaAdminOptions());
        const AuthenticationResult login = service.Authenticate(dn, password, {});
        EXPECT_FALSE(login.authenticated);
        ASSERT_TRUE(login.get_ActiveDirectoryDiagnostic());
        EXPECT_EQ(login.get_ActiveDirectoryDiagnostic()->bindReason, c.reason);
    }
    std::string message;
    const auto unknown =
        refusal(sambaOptions(SimpleBind{"nobody-here@" + domain.get_Realm(), kSambaUserPassword}), message);
    ASSERT_TRUE(unknown) << message;
    EXPECT_EQ(unknown->bindReason, ActiveDirectoryBindReason::WrongPassword) << message;
}

TEST_F(SambaDomainTest, PasswordChangeAndResetTakeEffectAndPolicyRefusalsCarryTheWindowsError) {
    Testing::SambaDomain& domain = SambaTest::domain();
    const std::string user = uniqueName("change");
    const std::string dn = domain.AddUser(user, kSambaUserPassword);
    const std::string changed = "Changed-Passw0rd-2";
    {
        Client self;
        self.Connect(sambaOptions(SimpleBind{dn, kSambaUserPassword}));
        self.Modify(dn, ActiveDirectoryPasswordChange(kSambaUserPassword, changed));
        // Refused by the policy: too short, and one of the history.
        for (const std::string& refused : {std::string("Sh0rt!"), kSambaUserPassword}) {
            SCOPED_TRACE(refused);
            try {
                self.Modify(dn, ActiveDirectoryPasswordChange(changed, refused));
                ADD_FAILURE() << "the policy let the password through";
            } catch (const LdapNetworkLibraryException& e) {
                EXPECT_EQ(e.get_ResultCode(), 19) << e.what();  // constraintViolation
                ASSERT_TRUE(e.get_ActiveDirectoryDiagnostic()) << e.what();
                EXPECT_EQ(e.get_ActiveDirectoryDiagnostic()->code, 0x52DU) << e.what();
            }
        }
        // A wrong old password: AD's ERROR_INVALID_PASSWORD.
        try {
            self.Modify(dn, ActiveDirectoryPasswordChange("Not-The-Passw0rd", "Another-Passw0rd-3"));
            ADD_FAILURE() << "a change with a wrong old password went through";
        } catch (const LdapNetworkLibraryException& e) {
            ASSERT_TRUE(e.get_ActiveDirectoryDiagnostic()) << e.what();
            EXPECT_EQ(e.get_ActiveDirectoryDiagnostic()->code, 0x56U) << e.what();
        }
    }
    std::string message;
    EXPECT_NO_THROW(Client().Connect(sambaOptions(SimpleBind{dn, changed})));
    const auto old = refusal(sambaOptions(SimpleBind{dn, kSambaUserPassword}), message);
    ASSERT_TRUE(old) << message;
    EXPECT_EQ(old->bindReason, ActiveDirectoryBindReason::WrongPassword);

    const std::string reset = "Reset-Passw0rd-4";
    Client admin;
    admin.Connect(sambaAdminOptions());
    admin.Modify(dn, {ActiveDirectoryPasswordReset(reset)});
    EXPECT_NO_THROW(Client().Connect(sambaOptions(SimpleBind{dn, reset})));
    const auto before = refusal(sambaOptions(SimpleBind{dn, changed}), message);
    ASSERT_TRUE(before) << message;
    EXPECT_EQ(before->bindReason, ActiveDirectoryBindReason::WrongPassword);
    // A reset the policy refuses is refused with the same Windows error.
    try {
        admin.Modify(dn, {ActiveDirectoryPasswordReset("short")});
        ADD_FAILURE() << "the policy let a reset to a short password through";
    } catch (const LdapNetworkLibraryException& e) {
        ASSERT_TRUE(e.get_ActiveDirectoryDiagnostic()) << e.what();
        EXPECT_EQ(e.get_ActiveDirectoryDiagnostic()->code, 0x52DU) << e.what();
    }
}

}  // namespace
}  // namespace Varnel::Ldap
