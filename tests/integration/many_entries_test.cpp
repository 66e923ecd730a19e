// The fixture's many entries and the ordinary user's size limit: ou=many holds its 10,500 generated entries,
// the user gets them all through the simple paged results control and stops at 1,000 without it, and the
// root DN has no limit. What the paged and streaming search tests build on.
#include <gtest/gtest.h>

#include <ldap.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

// Before main, so the entries are loaded before the server starts.
const bool kManyEntries = SlapdServer::withManyEntries();

constexpr const char* kPeople = "(objectClass=inetOrgPerson)";

class ManyEntriesTest : public ::testing::Test {
protected:
    SlapdServer& server = SlapdServer::instance();

    std::set<std::string> everyDn() const {
        std::set<std::string> dns;
        for (int i = 1; i <= server.manyEntryCount(); ++i) dns.insert(server.manyEntryDn(i));
        return dns;
    }

    // ldapsearch for DNs only as the ordinary user, without paging.
    TestSupport::ProcessResult unpagedAsUser(const std::string& filter) {
        return TestSupport::runProcess({"ldapsearch", "-x", "-H", server.uri(), "-D", server.userDn(), "-w",
                                        server.userPassword(), "-LLL", "-o", "ldif-wrap=no", "-b", server.manySubtree(),
                                        "-s", "sub", filter, "1.1"});
    }
};

std::vector<std::string> dnLines(const std::string& ldif) {
    std::vector<std::string> dns;
    std::size_t at = 0;
    while ((at = ldif.find("dn: ", at)) != std::string::npos) {
        if (at == 0 || ldif[at - 1] == '\n') dns.push_back(ldif.substr(at + 4, ldif.find('\n', at) - at - 4));
        at += 4;
    }
    return dns;
}

TEST_F(ManyEntriesTest, PagingGivesTheUserEveryEntryInOneOrderForEveryone) {
    ASSERT_TRUE(kManyEntries);
    ASSERT_TRUE(server.hasManyEntries());

    const auto asUser = server.pagedSearchDns(server.manySubtree(), kPeople, SlapdServer::Identity::User);
    EXPECT_EQ(asUser.size(), 10500u);
    EXPECT_EQ(std::set<std::string>(asUser.begin(), asUser.end()), everyDn());
    // The same order whoever asks, and the order of an unpaged search by the root DN.
    EXPECT_EQ(server.pagedSearchDns(server.manySubtree(), kPeople, SlapdServer::Identity::Root), asUser);
    EXPECT_EQ(dnLines(server.ldapsearch(server.manySubtree(), "sub", kPeople, {"1.1"})), asUser);

    // A filter narrows it; a missing base gives nothing.
    const auto some = server.pagedSearchDns(server.manySubtree(), "(cn=person-0001*)", SlapdServer::Identity::User);
    std::set<std::string> expected;
    for (int i = 10; i <= 19; ++i) expected.insert(server.manyEntryDn(i));
    EXPECT_EQ(std::set<std::string>(some.begin(), some.end()), expected);
    EXPECT_TRUE(server.pagedSearchDns("ou=missing," + server.suffix(), kPeople, SlapdServer::Identity::User).empty());
}

TEST_F(ManyEntriesTest, WithoutPagingTheUserStopsAtTheLimitAndTheRootDnDoesNot) {
    const auto user = unpagedAsUser(kPeople);
    EXPECT_EQ(user.exitCode, LDAP_SIZELIMIT_EXCEEDED) << user.err;
    EXPECT_NE(user.err.find("Size limit exceeded"), std::string::npos) << user.err;
    const auto dns = dnLines(user.out);
    EXPECT_EQ(dns.size(), static_cast<std::size_t>(server.userSizeLimit()));
    const auto every = everyDn();
    for (const auto& dn : dns) EXPECT_TRUE(every.count(dn)) << dn;

    // Up to the limit nothing is refused.
    const auto within = unpagedAsUser("(|(cn=person-00*)(cn=person-010*))");  // 00001 ... 01099: 1,099 entries
    EXPECT_EQ(within.exitCode, LDAP_SIZELIMIT_EXCEEDED);
    const auto exact = unpagedAsUser("(cn=person-00*)");  // 00001 ... 00999
    EXPECT_EQ(exact.exitCode, 0) << exact.err;
    EXPECT_EQ(dnLines(exact.out).size(), 999u);

    // The library's unpaged search sees the same limit as the user, and none as the root DN.
    Client client;
    client.Connect(server.host(), server.port(), server.userDn(), server.userPassword());
    try {
        (void)client.Search(server.manySubtree(), kPeople, Scope::SubTree, StringList{"cn"});
        ADD_FAILURE() << "the user's unpaged search was not stopped";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), LDAP_SIZELIMIT_EXCEEDED);
    }
    EXPECT_EQ(client.Search(server.manySubtree(), kPeople, Scope::SubTree, StringList{"cn"}, 0, true)->get_Count(),
              server.userSizeLimit());
    client.Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    EXPECT_EQ(client.Search(server.manySubtree(), kPeople, Scope::SubTree, StringList{"cn"})->get_Count(), 10500);
}

// The generated values as the server returns them: non-ASCII text intact, the multi-valued attributes with
// their counts.
TEST_F(ManyEntriesTest, EntriesHoldTheGeneratedValues) {
    Client client;
    client.Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    const auto values = [](const std::shared_ptr<Entry>& entry, const std::string& name) {
        std::vector<std::string> texts;
        if (const auto attribute = entry->get_Attributes()->get_Item(name)) {
            for (const auto& value : attribute->get_Values()) texts.push_back(value->get_StringValue());
        }
        return texts;
    };
    using Texts = std::vector<std::string>;
    {
        const auto entries = client.Search(server.manyEntryDn(20), kPeople, Scope::Base);
        ASSERT_EQ(entries->get_Count(), 1);
        const auto entry = (*entries)[0];
        EXPECT_EQ(values(entry, "cn"), Texts{"person-00020"});
        EXPECT_EQ(values(entry, "sn"), Texts{"Hughes"});
        EXPECT_EQ(values(entry, "givenName"), Texts{"Eve"});
        EXPECT_EQ(values(entry, "mail"), (Texts{"person-00020@example.com", "p00020@mail.example.net"}));
        EXPECT_EQ(values(entry, "telephoneNumber"), (Texts{"+1 555 010 00020", "+1 555 011 00020"}));
        EXPECT_EQ(values(entry, "description"), Texts{"Entry 20, Büro Zürich, Straße 5"});
    }
    {
        const auto entries = client.Search(server.manyEntryDn(10399), kPeople, Scope::Base);
        ASSERT_EQ(entries->get_Count(), 1);
        const auto entry = (*entries)[0];
        EXPECT_EQ(values(entry, "sn"), Texts{"Łukowski"});
        EXPECT_EQ(values(entry, "givenName"), Texts{"Małgorzata"});
        EXPECT_EQ(values(entry, "mail"), Texts{"person-10399@example.com"});
        EXPECT_EQ(values(entry, "telephoneNumber"), Texts{"+1 555 010 10399"});
        EXPECT_EQ(values(entry, "description"), Texts{});
    }
    // Over the whole subtree: every value of the multi-valued attributes arrived.
    std::map<std::string, int> counts;
    int nonAscii = 0;
    for (const auto& entry : client.Search(server.manySubtree(), kPeople, Scope::SubTree)) {
        for (const auto& name : {"mail", "telephoneNumber", "description", "sn"}) {
            for (const auto& text : values(entry, name)) {
                ++counts[name];
                for (const char c : text) {
                    if (static_cast<unsigned char>(c) >= 0x80) {
                        ++nonAscii;
                        break;
                    }
                }
            }
        }
    }
    EXPECT_EQ(counts["mail"], 10500 + 5250);
    EXPECT_EQ(counts["telephoneNumber"], 10500);
    EXPECT_EQ(counts["description"], 1050);
    EXPECT_EQ(counts["sn"], 10500);
    EXPECT_EQ(nonAscii, 1050 + 4773);  // every description, and the five non-ASCII surnames of eleven
}

}  // namespace
}  // namespace Varnel::Ldap
