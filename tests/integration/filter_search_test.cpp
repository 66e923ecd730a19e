// Filters built with Filter against the test server: hostile values match exactly the entries that hold them
// literally, each builder finds what the server finds for its text, a Filter goes into every Search form and
// SearchStream as it is, and a filter nested past the limit never reaches the connection.
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::string_literals;
using TestSupport::bytesOf;
using TestSupport::dnSet;
using TestSupport::parseLdif;

using DnSet = std::set<std::string>;

std::string encodeBase64(std::string_view bytes) {
    static constexpr char c_digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16U) |
                                (std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8U) |
                                std::uint32_t{static_cast<std::uint8_t>(bytes[i + 2])};
        for (int shift = 18; shift >= 0; shift -= 6) out += c_digits[(n >> shift) & 0x3F];
    }
    if (i < bytes.size()) {
        std::uint32_t n = std::uint32_t{static_cast<std::uint8_t>(bytes[i])} << 16U;
        if (i + 1 < bytes.size()) n |= std::uint32_t{static_cast<std::uint8_t>(bytes[i + 1])} << 8U;
        out += c_digits[(n >> 18) & 0x3F];
        out += c_digits[(n >> 12) & 0x3F];
        out += i + 1 < bytes.size() ? c_digits[(n >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

class FilterSearchTest : public TestSupport::DirectoryTest {
protected:
    DnSet found(const Filter& filter) {
        DnSet dns;
        for (const auto& entry : client->Search(base, filter, Scope::SubTree, {"cn"})) dns.insert(entry->get_DN());
        return dns;
    }
    /// What the server finds for the filter's text, asked by ldapsearch.
    DnSet serverFinds(const std::string& filter) { return dnSet(parseLdif(server.ldapsearch(base, "sub", filter))); }
};

// Each value is put literally into a probe entry's cn and description (with ldapadd, base64-encoded); the
// same filter built from it finds that probe and nothing else, and the server agrees through ldapsearch.
TEST_F(FilterSearchTest, HostileValuesMatchExactlyTheEntriesHoldingThemLiterally) {
    std::string longValue;
    while (longValue.size() < 10000) longValue += "(*)\\ \xC3\xA9)(cn=*";
    const struct {
        const char* name;
        std::string value;
    } probes[] = {
        {"star", "*"},           {"parentheses", ")("},
        {"backslash", "\\"},     {"injection", "Jane Doe)(userPassword=*"},
        {"escape text", "\\2A"}, {"non-ASCII", "\xC5\x81ukasz \xC5\xBB\xC3\xB3\xC5\x82\xC4\x87 \xE2\x98\x83"},
        {"long", longValue},     {"NUL byte", "nul\0byte"s},
    };
    // Decoys: what a filter that lost its structure would find as well.
    const auto jane = addPerson("Jane Doe", base, "userPassword: secret\ndescription: Jane Doe\n");
    const auto star = addPerson("Star", base, "description: star\n");
    std::vector<std::string> probeDns;
    for (std::size_t i = 0; i < std::size(probes); ++i) {
        const std::string dn = "cn=probe-" + std::to_string(i) + "," + base;
        const std::string value = encodeBase64(probes[i].value);
        server.ldapadd("dn: " + dn + "\nobjectClass: inetOrgPerson\ncn: probe-" + std::to_string(i) +
                       "\ncn:: " + value + "\nsn: probe\ndescription:: " + value + "\n");
        // The server holds the literal bytes.
        EXPECT_EQ(serverValues(dn, "description"), std::vector<ByteArray>{bytesOf(probes[i].value)}) << probes[i].name;
        probeDns.push_back(dn);
    }
    for (std::size_t i = 0; i < std::size(probes); ++i) {
        for (const char* attribute : {"cn", "description"}) {
            SCOPED_TRACE(std::string(probes[i].name) + " in " + attribute);
            const Filter filter = Filter::Equal(attribute, probes[i].value);
            api->clear();
            EXPECT_EQ(found(filter), DnSet{probeDns[i]});
            EXPECT_EQ(api->callsTo("ldap_search_ext_s").at(0).filter, filter.ToString());
            EXPECT_EQ(serverFinds(filter.ToString()), DnSet{probeDns[i]});
        }
    }
    // Written into the text by hand, the star would have asked for every description.
    const auto naive = client->Search(base, "(description=" + probes[0].value + ")");
    EXPECT_EQ(naive->get_Count(), static_cast<int>(std::size(probes)) + 2);
    EXPECT_EQ(found(Filter::Equal("description", "Jane Doe")), DnSet{jane});
    EXPECT_EQ(found(Filter::Equal("cn", "star")), DnSet{star});

    // A NUL byte is escaped, not cut: no entry holds the value, and neither the probe of the text before the
    // NUL nor anything else is found.
    for (const char* attribute : {"cn", "description"}) {
        const Filter nul = Filter::Equal(attribute, "*\0*"s);
        EXPECT_EQ(nul.ToString(), std::string("(") + attribute + "=\\2A\\00\\2A)");
        EXPECT_EQ(found(nul), DnSet{}) << attribute;
        EXPECT_EQ(serverFinds(nul.ToString()), DnSet{}) << attribute;
    }
}

TEST_F(FilterSearchTest, EachBuilderFindsWhatTheServerFindsForItsText) {
    const auto ann = addPerson("Ann", base, "description: a (x) b\ndescription: Mixed\n");
    const auto bob = addPerson("Bob", base, "description: a x b\ndescription: mixed\n");
    const auto unit = addUnit("Sub", base);
    const auto cid = addPerson("Cid", unit, "description: Sub-person\n");
    const auto dan = "uid=dan," + base;
    server.ldapadd("dn: " + dan +
                   "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\ncn: Dan\nsn: Dan\nuid: dan\n"
                   "uidNumber: 20\ngidNumber: 1\nhomeDirectory: /home/dan\n");
    const auto eve = "uid=eve," + base;
    server.ldapadd("dn: " + eve +
                   "\nobjectClass: inetOrgPerson\nobjectClass: posixAccount\ncn: Eve\nsn: Eve\nuid: eve\n"
                   "uidNumber: 5\ngidNumber: 1\nhomeDirectory: /home/eve\n");
    const struct {
        Filter filter;
        DnSet expected;
    } cases[] = {
        {Filter::Substrings("description", "", {"(x)"}, ""), {ann}},
        {Filter::Substrings("description", "a ", {}, " b"), {ann, bob}},
        {Filter::Substrings("cn", "", {}, "n") && Filter::Present("description"), {ann}},
        {Filter::Equal("description", "mixed"), {ann, bob}},
        {Filter::Extensible("description", "caseExactMatch", "Mixed"), {ann}},
        {Filter::Extensible("", "caseIgnoreMatch", "sub", true), {unit, cid}},
        {Filter::GreaterOrEqual("uidNumber", "10"), {dan}},
        {Filter::LessOrEqual("uidNumber", "10"), {eve}},
        {Filter::Present("uidNumber") && !Filter::Equal("uid", "dan"), {eve}},
        {Filter::Equal("cn", "Ann") || Filter::Equal("cn", "Cid") || Filter::Equal("ou", "Sub"), {ann, cid, unit}},
        {Filter::And({}), {base, ann, bob, unit, cid, dan, eve}},
        {Filter::Or({}), {}},
        {!Filter::Or({}), {base, ann, bob, unit, cid, dan, eve}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter.ToString());
        EXPECT_EQ(found(c.filter), c.expected);
        EXPECT_EQ(serverFinds(c.filter.ToString()), c.expected);
    }
}

TEST_F(FilterSearchTest, AFilterGoesIntoEverySearchFormAndTheStream) {
    const auto ann = addPerson("Ann", base);
    addPerson("Bob", base);
    const Filter filter = Filter::Equal("cn", "Ann") && Filter::Equal("objectClass", "inetOrgPerson");
    SearchOptions options;
    options.attributes = {"cn"};
    const std::vector<std::pair<const char*, std::function<std::vector<std::string>()>>> forms{
        {"(base, filter)", [&] { return TestSupport::dnsOf(*client->Search(base, filter)); }},
        {"(base, filter, scope)", [&] { return TestSupport::dnsOf(*client->Search(base, filter, Scope::SubTree)); }},
        {"(..., attributes)",
         [&] { return TestSupport::dnsOf(*client->Search(base, filter, Scope::SubTree, {"cn"})); }},
        {"(..., timeout)",
         [&] { return TestSupport::dnsOf(*client->Search(base, filter, Scope::SubTree, {"cn"}, 5)); }},
        {"(..., ignoreSizeLimitError)",
         [&] { return TestSupport::dnsOf(*client->Search(base, filter, Scope::SubTree, {"cn"}, 5, true)); }},
        {"(base, filter, options)", [&] { return TestSupport::dnsOf(*client->Search(base, filter, options)); }},
        {"temporary",
         [&] {
             return TestSupport::dnsOf(*client->Search(
                 base, Filter::Equal("cn", "Ann") && Filter::Equal("objectClass", "inetOrgPerson"), options));
         }},
        {"stream",
         [&] {
             std::vector<std::string> dns;
             for (const auto& entry : client->SearchStream(base, filter, options)) dns.push_back(entry->get_DN());
             return dns;
         }},
    };
    for (const auto& [name, search] : forms) {
        SCOPED_TRACE(name);
        api->clear();
        EXPECT_EQ(search(), std::vector<std::string>{ann});
        std::vector<std::string> sent;
        for (const auto& call : api->calls()) {
            if (call.filter) sent.push_back(*call.filter);
        }
        EXPECT_EQ(sent, std::vector<std::string>{filter.ToString()});
    }
}

// Built up to the limit, a filter is sent; one level more is refused while it is built, so no call of any kind
// reaches the connection.
TEST_F(FilterSearchTest, AFilterNestedPastTheLimitNeverReachesTheConnection) {
    const auto ann = addPerson("Ann", base);
    Filter deepest = Filter::Equal("cn", "Ann");
    for (int depth = 1; depth < 1000; ++depth) deepest = !deepest;
    const auto sent = [&] {
        auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
        auto own = TestSupport::rootClient(recording);  // its own connection: the server may close it
        recording->clear();
        try {
            (void)own->Search(base, deepest);  // only the request sent counts
        } catch (const LdapNetworkLibraryException&) {
            // The server may refuse a deep filter as it likes.
        }
        return recording->callsTo("ldap_search_ext_s");
    }();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].filter, deepest.ToString());
    for (const int local : {LDAP_FILTER_ERROR, LDAP_ENCODING_ERROR, LDAP_NO_MEMORY, LDAP_PARAM_ERROR}) {
        EXPECT_NE(sent[0].result, local);
    }

    api->clear();
    const auto attempts = {
        std::function<void()>([&] { (void)client->Search(base, !deepest); }),
        std::function<void()>([&] { (void)client->Search(base, Filter::Present("cn") && deepest); }),
        std::function<void()>([&] { (void)client->SearchStream(base, Filter::Or({deepest})); }),
    };
    for (const auto& attempt : attempts) {
        if (auto e = TestSupport::expectThrowsExactly<ArgumentException>(attempt)) {
            EXPECT_STREQ(e->what(), "The filter is nested more than 1000 levels deep.");
        }
    }
    EXPECT_TRUE(api->calls().empty()) << api->calls().front().function;
    // The client searches on as before.
    EXPECT_EQ(TestSupport::dnsOf(*client->Search(base, Filter::Equal("cn", "Ann"))), std::vector<std::string>{ann});
}

}  // namespace
}  // namespace Varnel::Ldap
