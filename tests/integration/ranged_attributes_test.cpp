// Attributes a server sends in ranges, as Active Directory sends one with more than 1,500 values: a proxy in
// front of a private slapd cuts them as AD does, and the model must hold every value, in collections, paged
// searches and streams, and through every write-through change; the server behind the proxy shows what it
// really holds. A scripted server answers further ranges wrongly: refused, never a wrong set or an endless loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/slapd.hpp>

#include "range_proxy.hpp"
#include "scripted_server.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;

const std::string kBase = "dc=example,dc=com";
const std::string kGroup = "cn=everyone,ou=groups,dc=example,dc=com";
constexpr int kMembers = 1600;
constexpr std::size_t kMaxValRange = 1500;  // Active Directory's default

std::string memberDn(int i) { return "uid=user" + std::to_string(i) + ",ou=people,dc=example,dc=com"; }

Testing::Slapd& server() {
    static Testing::Slapd* instance = [] {
        Testing::SlapdOptions options;
        options.tls = false;
        std::string group = "dn: " + kGroup + "\nobjectClass: groupOfNames\ncn: everyone\ndescription: all\n";
        for (int i = 0; i < kMembers; ++i) group += "member: " + memberDn(i) + "\n";
        options.ldif = {"dn: " + kBase +
                        "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: E\n\n"
                        "dn: ou=groups," +
                        kBase + "\nobjectClass: organizationalUnit\nou: groups\n\n" + group};
        return new Testing::Slapd(std::move(options));  // lives to the end of the process
    }();
    return *instance;
}

std::unique_ptr<Client> connect(const std::string& uri) {
    auto client = std::make_unique<Client>();
    ConnectionOptions options;
    options.servers = {uri};
    options.bind = SimpleBind{server().get_RootDn(), server().get_RootPassword()};
    options.operationTimeout = 10s;
    client->Connect(options);
    return client;
}

std::vector<std::string> texts(Attribute& attribute) {
    std::vector<std::string> out;
    auto values = attribute.get_Values();
    for (std::int32_t i = 0; i < values->get_Count(); ++i) out.push_back(values->get_Item(i)->get_StringValue());
    return out;
}

std::vector<std::string> membersOnServer() {
    auto direct = connect(server().get_Uri());
    auto found = direct->Search(kGroup, "(objectClass=*)", Scope::Base, {"member"}, 10);
    return texts(*found->get_Item(0)->get_Attributes()->get_Item("member"));
}

class RangedAttributesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test starts from the group's first members, whatever an earlier one changed.
        std::vector<ModificationValue> members;
        for (int i = 0; i < kMembers; ++i) members.emplace_back(memberDn(i));
        auto direct = connect(server().get_Uri());
        direct->Search(kGroup, "(objectClass=*)", Scope::Base, {"cn"}, 10)
            ->get_Item(0)
            ->Modify(
                std::vector{Modification::Replace("member", members), Modification::Replace("description", {"all"})});
        expected.clear();
        for (int i = 0; i < kMembers; ++i) expected.push_back(memberDn(i));
    }

    /// `member` and the server both hold exactly `expected`, in any order.
    void expectMembers(Attribute& member) {
        std::vector<std::string> held = texts(member);
        std::vector<std::string> onServer = membersOnServer();
        std::sort(held.begin(), held.end());
        std::sort(onServer.begin(), onServer.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(held, expected);
        EXPECT_EQ(onServer, expected);
    }

    TestSupport::RangeProxy proxy{"127.0.0.1", server().get_Port(), kMaxValRange};
    std::vector<std::string> expected;
};

TEST_F(RangedAttributesTest, EveryValueArrivesUnderTheAttributesOwnName) {
    auto client = connect(proxy.uri());
    struct Way {
        const char* name;
        std::function<std::shared_ptr<Entry>()> read;
    };
    const std::vector<Way> ways = {
        {"all attributes", [&] { return client->Search(kGroup, "(objectClass=*)", Scope::Base)->get_Item(0); }},
        {"member asked for",
         [&] {
             return client->Search(kGroup, "(objectClass=*)", Scope::Base, {"member", "cn"}, 10)->get_Item(0);
         }},
        {"paged",
         [&] {
             SearchOptions options;
             options.pageSize = 1;
             return client->Search("ou=groups," + kBase, "(cn=everyone)", options)->get_Item(0);
         }},
        {"streamed",
         [&] {
             std::shared_ptr<Entry> first;
             for (const std::shared_ptr<Entry>& entry : client->SearchStream("ou=groups," + kBase, "(cn=everyone)")) {
                 if (!first) first = entry;
             }
             return first;
         }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const int before = proxy.rangedEntries();
        std::shared_ptr<Entry> group = way.read();
        ASSERT_NE(group, nullptr);
        // Read in place from the message, the attribute comes whole too, under its own name.
        std::vector<std::string> viewed;
        for (const AttributeView& attribute : group->get_AttributeViews()) {
            EXPECT_EQ(attribute.name.find(";range="), std::string_view::npos) << attribute.name;
            if (attribute.name != "member") continue;
            for (const std::span<const std::uint8_t> bytes : attribute.values)
                viewed.emplace_back(bytes.begin(), bytes.end());
        }
        EXPECT_EQ(viewed, expected);
        EXPECT_EQ(proxy.rangedEntries(), before + 2);
        auto attributes = group->get_Attributes();     // the rest of the values is asked for again
        EXPECT_EQ(proxy.rangedEntries(), before + 3);  // the entry, then the range that follows, twice
        auto member = attributes->get_Item("member");
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(member->get_Name(), "member");
        EXPECT_EQ(texts(*member), expected);
        EXPECT_FALSE(attributes->Exists("member;range=0-1499"));
        EXPECT_EQ(attributes->get_Item("cn")->get_Values()->get_Item(0)->get_StringValue(), "everyone");
    }
}

TEST_F(RangedAttributesTest, ChangesKeepEveryMember) {
    auto client = connect(proxy.uri());
    auto group = client->Search(kGroup, "(objectClass=*)", Scope::Base)->get_Item(0);
    auto member = group->get_Attributes()->get_Item("member");
    ASSERT_NE(member, nullptr);

    // A value added, one deleted, one changed: each sends exactly that change.
    member->get_Values()->Add(memberDn(kMembers));
    expected.push_back(memberDn(kMembers));
    member->get_Values()->get_Item(1550)->Delete();
    expected.erase(expected.begin() + 1550);
    member->get_Values()->get_Item(3)->set_StringValue(memberDn(kMembers + 1));
    expected.erase(expected.begin() + 3);
    expected.push_back(memberDn(kMembers + 1));
    // A change of another attribute leaves the members as they are.
    group->Modify(std::vector{Modification::Replace("description", {"changed"})});

    expectMembers(*member);
}

TEST_F(RangedAttributesTest, AnAttributeReadBackAfterAChangeComesWhole) {
    auto client = connect(proxy.uri());
    auto group = client->Search(kGroup, "(objectClass=*)", Scope::Base)->get_Item(0);
    auto member = group->get_Attributes()->get_Item("member");
    ASSERT_NE(member, nullptr);
    // The server takes this DN for member 5's (DN matching ignores the space); the model cannot tell which value
    // went, so it reads the attribute back, and the answer comes in ranges.
    const int before = proxy.rangeSearches();
    group->Modify(std::vector{Modification::Delete("member", {"uid=user5, ou=people,dc=example,dc=com"})});
    expected.erase(expected.begin() + 5);
    EXPECT_EQ(proxy.rangeSearches(), before + 1);
    expectMembers(*member);
}

TEST_F(RangedAttributesTest, ARangeTheCallerAsksForStaysAsSent) {
    auto client = connect(proxy.uri());
    const int before = proxy.rangeSearches();
    auto group = client->Search(kGroup, "(objectClass=*)", Scope::Base, {"member;range=100-199"}, 10)->get_Item(0);
    auto attributes = group->get_Attributes();
    EXPECT_FALSE(attributes->Exists("member"));
    auto part = attributes->get_Item("member;range=100-199");
    ASSERT_NE(part, nullptr);
    EXPECT_EQ(texts(*part), std::vector<std::string>(expected.begin() + 100, expected.begin() + 200));
    EXPECT_EQ(proxy.rangeSearches(), before + 1);  // the caller's own, nothing more
}

// A server whose further ranges do not follow on from the first: refused as undecodable, never taken for
// the attribute's values nor asked for again and again.
TEST(RangedAttributesHostileTest, RangesThatDoNotFollowOnAreRefused) {
    using namespace TestSupport;
    const std::string dn = "CN=G,DC=example,DC=com";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::vector<std::string>>> further;  // the answer to each range search
    };
    const std::vector<Case> cases = {
        {"a gap", {{"member;range=5-*", {"c"}}}},
        {"the same range again", {{"member;range=0-1", {"a", "b"}}}},
        {"an empty range that is not the last", {{"member;range=2-3", {}}}},
        {"a malformed range", {{"member;range=2-x", {"c"}}}},
        {"the range twice in one answer", {{"member;range=2-*", {"c"}}, {"member;range=2-*", {"d"}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer scripted([&](Session& session, const ScriptedRequest& request) {
            if (request.is(Op::Search) && request.name == dn) {
                const bool further = request.attributes.size() == 1 && request.attributes[0] != "cn";
                std::vector<std::pair<std::string, std::vector<std::string>>> attributes =
                    further ? c.further
                            : std::vector<std::pair<std::string, std::vector<std::string>>>{
                                  {"cn", {"G"}}, {"member;range=0-1", {"a", "b"}}};
                session.send(searchEntry(request.messageId, dn, attributes));
                return session.send(searchDone(request.messageId));
            }
            answerPlainly(session, request);
        });
        Client client;
        ConnectionOptions options;
        options.servers = {scripted.uri()};
        options.operationTimeout = 2s;
        client.Connect(options);
        auto group = client.Search(dn, "(objectClass=*)", Scope::Base)->get_Item(0);
        try {
            (void)group->get_Attributes();
            FAIL() << "ranges that do not follow on were taken";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), -4);
        }
        // One entry search and one range search: never asked for again.
        const auto requests = scripted.requests();
        EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                                [](const ScriptedRequest& r) { return r.is(Op::Search); }),
                  2);
    }
}

}  // namespace
}  // namespace Varnel::Ldap
