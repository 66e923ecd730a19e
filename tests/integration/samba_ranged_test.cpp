// A group of 1,600 members on a real Samba domain controller, read through a proxy that sends it in ranges of
// 1,500 as Active Directory does (Samba itself sends every value at once): the model holds every member, and
// keeps every one through each kind of change, as Samba itself shows it after each. And the "Active Directory"
// guide's example, run as its own program against the same domain.
//
// The domain lets simple binds through over plain LDAP ("ldap server require strong auth = no"): the proxy
// reads the messages it passes, which TLS would hide from it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/samba_domain.hpp>

#include "process.hpp"
#include "range_proxy.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;

constexpr int kMembers = 1600;
const std::string kUser = "reader";
const std::string kUserPassword = "Reader-Passw0rd-1";

std::string contactDn(const Testing::SambaDomain& domain, int i) {
    return "CN=c" + std::to_string(i) + ",OU=Contacts," + domain.get_BaseDn();
}
std::string groupDn(const Testing::SambaDomain& domain) { return "CN=Everyone,OU=Contacts," + domain.get_BaseDn(); }

Testing::SambaDomain& domain() {
    static Testing::SambaDomain* instance = [] {
        Testing::SambaDomainOptions options;
        // Samba lets the previous password bind for an hour after a change (as AD does for NTLM); the example's
        // second run shows that it no longer binds.
        options.configLines = {"ldap server require strong auth = no", "old password allowed period = 0"};
        options.users = {{kUser, kUserPassword, {}}};
        auto* made = new Testing::SambaDomain(options);  // lives to the end of the process
        const std::string base = made->get_BaseDn();
        std::string ldif = "dn: OU=Contacts," + base + "\nobjectClass: organizationalUnit\n\n";
        for (int i = 0; i < kMembers + 2; ++i) ldif += "dn: " + contactDn(*made, i) + "\nobjectClass: contact\n\n";
        ldif += "dn: " + groupDn(*made) + "\nobjectClass: group\nsAMAccountName: everyone\n";
        for (int i = 0; i < kMembers; ++i) ldif += "member: " + contactDn(*made, i) + "\n";
        made->Add(ldif);
        made->SambaTool({"domain", "passwordsettings", "set", "--min-pwd-age=0"});  // a new password may change at once
        return made;
    }();
    return *instance;
}

ConnectionOptions adminOptions(const std::string& uri) {
    ConnectionOptions options;
    options.servers = {uri};
    options.tls.caFile = domain().get_CaFile();
    options.bind = SimpleBind{domain().get_AdminDn(), domain().get_AdminPassword()};
    options.operationTimeout = 30s;
    return options;
}

std::set<std::string> lowered(std::vector<std::string> dns) {
    std::set<std::string> out;
    for (std::string& dn : dns) {
        std::transform(dn.begin(), dn.end(), dn.begin(), [](unsigned char c) { return std::tolower(c); });
        out.insert(dn);
    }
    return out;
}

std::set<std::string> members(Attribute& member) {
    std::vector<std::string> out;
    auto values = member.get_Values();
    for (std::int32_t i = 0; i < values->get_Count(); ++i) out.push_back(values->get_Item(i)->get_StringValue());
    return lowered(out);
}

// What Samba holds, read over LDAPS without the proxy (Samba sends every value at once).
std::set<std::string> membersOnServer() {
    Client direct;
    direct.Connect(adminOptions(domain().get_LdapsUri()));
    auto group = direct.Search(groupDn(domain()), "(objectClass=*)", Scope::Base, {"member"}, 30)->get_Item(0);
    return members(*group->get_Attributes()->get_Item("member"));
}

bool sambaCanRun() { return ::geteuid() == 0; }

class SambaRangedTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sambaCanRun()) GTEST_SKIP() << "Samba's domain controller needs root (ports 88, 389 and 636)";
    }
};

TEST_F(SambaRangedTest, AGroupOf1600KeepsEveryMemberThroughEveryChange) {
    TestSupport::RangeProxy proxy(domain().get_Address(), 389, 1500);
    Client client;
    client.Connect(adminOptions(proxy.uri()));
    std::set<std::string> expected = membersOnServer();
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kMembers));

    auto group = client.Search(groupDn(domain()), "(objectClass=*)", Scope::Base, {"member", "cn"}, 30)->get_Item(0);
    auto member = group->get_Attributes()->get_Item("member");
    ASSERT_NE(member, nullptr);
    EXPECT_EQ(proxy.rangeSearches(), 1);  // the rest asked for once: member;range=1500-*
    EXPECT_EQ(members(*member), expected);

    const auto lower = [](std::string dn) { return *lowered({std::move(dn)}).begin(); };
    struct Change {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Change> changes = {
        {"a member added",
         [&] {
             member->get_Values()->Add(contactDn(domain(), kMembers));
             expected.insert(lower(contactDn(domain(), kMembers)));
         }},
        {"a member past the first range deleted",
         [&] {
             auto value = member->get_Values()->get_Item(1550);
             expected.erase(lower(value->get_StringValue()));
             value->Delete();
         }},
        {"a member replaced by another",
         [&] {
             auto value = member->get_Values()->get_Item(2);
             expected.erase(lower(value->get_StringValue()));
             value->set_StringValue(contactDn(domain(), kMembers + 1));
             expected.insert(lower(contactDn(domain(), kMembers + 1)));
         }},
        {"another attribute changed",
         [&] { group->Modify(std::vector{Modification::Replace("description", {"all contacts"})}); }},
        {"a member deleted through the entry",
         [&] {
             group->Modify(std::vector{Modification::Delete("member", {contactDn(domain(), 7)})});
             expected.erase(lower(contactDn(domain(), 7)));
         }},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        change.make();
        EXPECT_EQ(members(*member), expected);
        EXPECT_EQ(membersOnServer(), expected);
    }
    // Read again through the proxy: every member, in ranges again.
    auto again = client.Search(groupDn(domain()), "(objectClass=*)", Scope::Base)->get_Item(0);
    EXPECT_EQ(members(*again->get_Attributes()->get_Item("member")), expected);
    EXPECT_EQ(proxy.rangeSearches(), 2);
}

// The guide's example as it is shown: over LDAPS with the domain's CA, a user's UPN and password.
TEST_F(SambaRangedTest, TheActiveDirectoryGuidesExampleRuns) {
    const std::string upn = kUser + "@" + domain().get_Realm();
    const std::string userDn = "CN=" + kUser + ",CN=Users," + domain().get_BaseDn();
    const std::string guid = domain().SambaTool({"user", "show", kUser, "--attributes=objectGUID"});
    const std::string sid = domain().SambaTool({"user", "show", kUser, "--attributes=objectSid"});
    const auto shown = [](const std::string& out, const std::string& key) {
        const auto at = out.find(key + ": ");
        return at == std::string::npos ? out
                                       : out.substr(at + key.size() + 2, out.find('\n', at) - at - key.size() - 2);
    };
    const auto run = [&](const std::string& password, const std::string& newPassword) {
        const std::vector<std::string> command{VARNEL_README_ACTIVE_DIRECTORY,
                                               domain().get_LdapsUri(),
                                               domain().get_CaFile(),
                                               upn,
                                               password,
                                               domain().get_BaseDn(),
                                               groupDn(domain()),
                                               newPassword};
        return TestSupport::runProcess(command);
    };
    const auto first = run(kUserPassword, "Reader-Passw0rd-2");
    ASSERT_TRUE(first.ok()) << first.out << first.err;
    const std::string rid = shown(sid, "objectSid").substr(shown(sid, "objectSid").rfind('-') + 1);
    EXPECT_EQ(first.out, "members: " + std::to_string(membersOnServer().size()) +
                             "\nguid: " + shown(guid, "objectGUID") + "\nsid: " + shown(sid, "objectSid") +
                             "\nrid: " + rid + "\nfound by guid: " + userDn + "\npassword changed\n");
    // The old password no longer binds: AD's reason, named.
    const auto second = run(kUserPassword, "Reader-Passw0rd-3");
    EXPECT_EQ(second.out, "bind refused: wrong password\n");
    // A new password the policy refuses (too short): the Windows error, named by the example.
    const auto third = run("Reader-Passw0rd-2", "short");
    EXPECT_TRUE(third.out.ends_with("\nrefused by the password policy\n")) << third.out << third.err;
}

}  // namespace
}  // namespace Varnel::Ldap
