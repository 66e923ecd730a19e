// DistinguishedName and RelativeDistinguishedName without a server: RFC 4514's examples and every DN of the
// OpenLDAP test data read, written and read back; equality across spellings; parent, child and descendant;
// escaping of every byte; the written form held against libldap's; malformed texts refused.
#include <gtest/gtest.h>
#include <ldap.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <unordered_set>
#include <varnel/ldap/dn.hpp>
#include <varnel/ldap/exceptions.hpp>
#include <vector>

#include "foundation/dn_parts.hpp"
#include "recording_ldap_api.hpp"
#include "test_data.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::string_literals;
using Pairs = std::vector<AttributeTypeAndValue>;

// Field by field, bytes exact: what the parser made of the text.
std::string describe(const DistinguishedName& dn) {
    std::string out;
    for (const auto& rdn : dn.get_Rdns()) {
        out += "[";
        for (const auto& pair : rdn.get_Pairs()) {
            out += "{" + pair.type + (pair.ber ? "#" : "=") + pair.value + "}";
        }
        out += "]";
    }
    return out;
}

TEST(DnTest, Rfc4514ExamplesAreReadWrittenAndReadBack) {
    const struct {
        std::string text;
        std::string parts;    // describe() of the parsed DN
        std::string written;  // ToString()
    } cases[] = {
        {"CN=Steve Kille,O=Isode Limited,C=GB", "[{CN=Steve Kille}][{O=Isode Limited}][{C=GB}]",
         "CN=Steve Kille, O=Isode Limited, C=GB"},
        {"OU=Sales+CN=J.  Smith,DC=example,DC=net", "[{OU=Sales}{CN=J.  Smith}][{DC=example}][{DC=net}]",
         "OU=Sales+CN=J.  Smith, DC=example, DC=net"},
        {"CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net",
         "[{CN=James \"Jim\" Smith, III}][{DC=example}][{DC=net}]",
         "CN=James \\22Jim\\22 Smith\\2C III, DC=example, DC=net"},
        {"CN=Before\\0dAfter,DC=example,DC=net", "[{CN=Before\rAfter}][{DC=example}][{DC=net}]",
         "CN=Before\\0DAfter, DC=example, DC=net"},
        {"1.3.6.1.4.1.1466.0=#04024869", "[{1.3.6.1.4.1.1466.0#\x04\x02Hi}]", "1.3.6.1.4.1.1466.0=#04024869"},
        {"CN=Lu\\C4\\8Di\\C4\\87", "[{CN=Lu\xC4\x8Di\xC4\x87}]", "CN=Lu\xC4\x8Di\xC4\x87"},
        // Spaces around the separators, escapes of both kinds, a value that needs escapes at its edges.
        {" cn = a b , dc = x ", "[{cn=a b}][{dc=x}]", "cn=a b, dc=x"},
        {"cn=\\ lead\\20+sn=\\#1,dc=x", "[{cn= lead }{sn=#1}][{dc=x}]", "cn=\\20lead\\20+sn=\\231, dc=x"},
        {"cn=a\\00b\\3Dc\\+d\\;e\\<f\\>", "[{cn=a\0b=c+d;e<f>}]"s, "cn=a\\00b\\3Dc\\2Bd\\3Be\\3Cf\\3E"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto dn = DistinguishedName::Parse(c.text);
        EXPECT_EQ(describe(dn), c.parts);
        EXPECT_EQ(dn.ToString(), c.written);
        EXPECT_EQ(DistinguishedName(c.text), dn);
        const auto again = DistinguishedName::Parse(dn.ToString());
        EXPECT_EQ(describe(again), c.parts);
        EXPECT_EQ(again, dn);
        EXPECT_EQ(again.Hash(), dn.Hash());
        EXPECT_EQ(dn.IsEmpty(), c.text.empty());
    }
    EXPECT_TRUE(DistinguishedName().IsEmpty());
    EXPECT_EQ(DistinguishedName().ToString(), "");
    EXPECT_EQ(DistinguishedName(), DistinguishedName::Parse(""));
}

TEST(DnTest, EqualityIgnoresCaseSpacingAndEscapingButNotContent) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"CN=Steve Kille,O=Isode Limited,C=GB", "cn=steve kille, o=ISODE LIMITED, c=gb", true},
        {"CN=Steve Kille,O=Isode Limited,C=GB", "2.5.4.3=Steve Kille,2.5.4.10=Isode Limited,2.5.4.6=GB", true},
        {"CN=Steve Kille,O=Isode Limited,C=GB", "commonName = Steve   Kille ,organizationName=Isode Limited,c=GB",
         true},
        {"OU=Sales+CN=J.  Smith,DC=example,DC=net", "cn=J. Smith+ou=sales,dc=EXAMPLE,domainComponent=net", true},
        {"CN=James \\\"Jim\\\" Smith\\, III,DC=example,DC=net", "cn=james \\22jim\\22 smith\\2c iii,dc=example,dc=net",
         true},
        {"CN=Lu\\C4\\8Di\\C4\\87", "cn=LU\xC4\x8CI\xC4\x86", true},
        {"cn=Stra\xC3\x9F"
         "e",
         "CN=STRASSE", true},
        {"cn=\\20x\\20", "cn=x", true},
        {"uid=jdoe,dc=x", "userid=JDOE,DC=X", true},
        {"cn=a,dc=x", "cn=a,dc=y", false},
        {"cn=a,dc=x", "sn=a,dc=x", false},
        {"cn=a,dc=x", "cn=a", false},
        {"cn=a+sn=b,dc=x", "cn=a,dc=x", false},
        {"cn=a+sn=b", "cn=a+sn=c", false},
        {"cn=ab", "cn=a b", false},
        {"cn=a\\,dc\\=x", "cn=a,dc=x", false},
        {"cn=#04024869", "cn=Hi", false},
        {"cn=#04024869", "CN=#04024869", true},
        {"cn=#04024869", "cn=#04024868", false},
        {"cn=Lu\\C4\\8Di\\C4\\87", "cn=Lucic", false},
        {"", "dc=com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        const DistinguishedName a(c.a);
        const DistinguishedName b(c.b);
        EXPECT_EQ(a == b, c.equal);
        EXPECT_EQ(b == a, c.equal);
        EXPECT_EQ(a != b, !c.equal);
        if (c.equal) {
            EXPECT_EQ(std::hash<DistinguishedName>{}(a), std::hash<DistinguishedName>{}(b));
        }
    }
    EXPECT_EQ(Rdn::Parse("OU=Sales+CN=J. Smith"), Rdn({{"cn", "j. smith"}, {"ou", "SALES"}}));
    EXPECT_FALSE(Rdn::Parse("cn=a") == Rdn::Parse("cn=a+sn=a"));
}

TEST(DnTest, ParentChildAndDescendants) {
    const DistinguishedName person("cn=Jane Doe,ou=People,dc=example,dc=com");
    const DistinguishedName people("OU=people, DC=Example, DC=COM");
    const DistinguishedName suffix("dc=example,dc=com");
    EXPECT_EQ(person.Parent(), people);
    EXPECT_EQ(person.Parent().Parent(), suffix);
    EXPECT_TRUE(DistinguishedName("dc=com").Parent().IsEmpty());
    EXPECT_THROW((void)DistinguishedName().Parent(), InvalidOperationException);

    const auto child = people.Child(Rdn("cn", "Smith, Joe"));
    EXPECT_EQ(child.ToString(), "cn=Smith\\2C Joe, OU=people, DC=Example, DC=COM");
    EXPECT_EQ(child.Parent(), people);
    EXPECT_EQ(child.get_Rdns().front().get_Pairs().front().value, "Smith, Joe");
    EXPECT_EQ(DistinguishedName().Child(Rdn("dc", "com")), DistinguishedName("dc=com"));
    EXPECT_EQ(people.Child(Rdn::Parse("cn=jane doe")), person);

    const struct {
        DistinguishedName dn;
        DistinguishedName ancestor;
        bool below;
    } cases[] = {
        {person, people, true},
        {person, suffix, true},
        {person, DistinguishedName(), true},
        {person, person, false},  // not its own descendant
        {people, person, false},
        {person, DistinguishedName("ou=Groups,dc=example,dc=com"), false},
        {person, DistinguishedName("ou=People,dc=example,dc=org"), false},
        {person, DistinguishedName("dc=example"), false},  // the RDNs at the top must be the same
        {DistinguishedName(), DistinguishedName(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dn.ToString() + " below " + c.ancestor.ToString());
        EXPECT_EQ(c.dn.IsDescendantOf(c.ancestor), c.below);
    }
}

// Every byte, at the start, inside and at the end of a value, and values that need care: the value read back is
// the value written, and the written RDN is "cn=" and the escaped value.
TEST(DnTest, EveryValueSurvivesEscapingAndParsing) {
    std::vector<std::string> values{"",
                                    " ",
                                    "  ",
                                    "#",
                                    "a#",
                                    " a b ",
                                    "a,b+c=d",
                                    "\"q\"",
                                    "<>;",
                                    "\\",
                                    "\\2C",
                                    "Lu\xC4\x8Di\xC4\x87",
                                    "\xF0\x9F\x98\x80",
                                    "\xC3",
                                    "\xC0\xAF",
                                    "\xED\xA0\x80",
                                    "a\0b"s,
                                    "\r\n",
                                    std::string(5000, ',')};
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        values.push_back(std::string(1, c) + "x");
        values.push_back("x"s + c + "x");
        values.push_back("x"s + c);
    }
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        const std::string escaped = DistinguishedName::EscapeValue(value);
        const auto rdn = Rdn::Parse("cn=" + escaped);
        ASSERT_EQ(rdn.get_Pairs().size(), 1u);
        EXPECT_EQ(rdn.get_Pairs()[0].value, value);
        EXPECT_FALSE(rdn.get_Pairs()[0].ber);
        EXPECT_EQ(Rdn("cn", value).ToString(), "cn=" + escaped);
        // No control character, DEL or malformed UTF-8 is left in the text.
        for (const char c : escaped) {
            const auto byte = static_cast<unsigned char>(c);
            EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << static_cast<int>(byte);
        }
    }
    const Rdn ber({{"1.3.6.1.4.1.1466.0", "\x04\x02Hi", true}});
    EXPECT_EQ(ber.ToString(), "1.3.6.1.4.1.1466.0=#04024869");
    EXPECT_EQ(Rdn::Parse(ber.ToString()), ber);
}

// For printable text the written form is libldap's own LDAPv3 form, which the library has always written
// (Entry::get_DN after a Move or Rename); only control characters and malformed UTF-8 are escaped beyond it.
TEST(DnTest, PrintableValuesAreWrittenAsLibldapWritesThem) {
    const auto libldap = [](const std::string& value) {
        LDAPAVA ava{};
        ava.la_attr = berval{2, const_cast<char*>("cn")};
        ava.la_value = berval{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
        ava.la_flags = LDAP_AVA_STRING;
        LDAPAVA* rdn[] = {&ava, nullptr};
        char* text = nullptr;
        EXPECT_EQ(ldap_rdn2str(rdn, &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY), LDAP_SUCCESS) << value;
        std::string out = text ? text : "";
        ldap_memfree(text);
        return out;
    };
    std::vector<std::string> values{"Bj\xC3\xB6rn", "\xE2\x80\x83spaced\xC2\xA0", "\xF0\x9F\x98\x80 #1", ""};
    for (char c = 0x20; c < 0x7F; ++c) {
        values.push_back(std::string(1, c) + "b");
        values.push_back("a"s + c + "b");
        values.push_back("a"s + c);
    }
    for (const auto& value : values) {
        std::string ours;
        appendRdn(ours, std::vector<NamingValue>{{"cn", value}});
        EXPECT_EQ(ours, libldap(value)) << value;
    }
}

// The DNs of OpenLDAP's test data: entries, and the DNs that member, uniqueMember, owner and seeAlso values
// point at. Each is read, written and read back; each reference names an entry of the file; the file is one
// tree below its suffix; spelt in upper case, every DN is the same DN.
TEST(DnTest, TheOpenLdapTestDataFormsOneTree) {
    std::vector<std::string> lines;
    {
        std::istringstream in(TestSupport::readFile(TestSupport::testdataPath("openldap/test.ldif")));
        std::string line;
        while (std::getline(in, line)) {
            if (!line.empty() && line[0] == ' ' && !lines.empty()) {
                lines.back() += line.substr(1);
            } else {
                lines.push_back(line);
            }
        }
    }
    std::vector<std::string> entries;
    std::vector<std::string> references;
    for (const auto& line : lines) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        const std::string name = line.substr(0, colon);
        if (name == "dn") entries.push_back(line.substr(colon + 2));
        if (name == "member" || name == "uniqueMember" || name == "owner" || name == "seeAlso") {
            references.push_back(line.substr(colon + 2));
        }
    }
    ASSERT_EQ(entries.size(), 19u);
    ASSERT_GT(references.size(), 30u);

    const DistinguishedName suffix("dc=example,dc=com");
    std::unordered_set<DistinguishedName> tree;
    for (const auto& text : entries) tree.insert(DistinguishedName(text));
    EXPECT_EQ(tree.size(), entries.size());
    for (const auto& text : entries) {
        SCOPED_TRACE(text);
        const DistinguishedName dn(text);
        std::string spaced = text;
        for (std::size_t at = spaced.find(','); at != std::string::npos; at = spaced.find(',', at + 2)) {
            spaced.insert(at + 1, " ");
        }
        EXPECT_EQ(dn.ToString(), spaced);
        EXPECT_EQ(DistinguishedName(dn.ToString()), dn);
        if (dn == suffix) continue;
        EXPECT_TRUE(dn.IsDescendantOf(suffix));
        EXPECT_TRUE(tree.count(dn.Parent()) == 1 || dn.Parent() == suffix);
    }
    for (const auto& text : references) {
        SCOPED_TRACE(text);
        std::string upper = text;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(tree.count(DistinguishedName(text)), 1u);
        EXPECT_EQ(tree.count(DistinguishedName(upper)), 1u);
    }
}

TEST(DnTest, MalformedTextsAndPairsAreRefused) {
    const std::string malformed[] = {
        "cn",     "cn=a,,dc=b", "=a",    "cn=a+", "c_n=a",  "cn=\\ZZ",       "cn=x;dc=y", "cn=\"quoted\"",
        "cn=a\\", "cn=#zz",     "cn=x,", ",cn=x", "cn=a<b", "OID.2.5.4.3=x", "cn=a\0b"s,  "cn=a,dc=x\0"s,
    };
    for (const auto& text : malformed) {
        SCOPED_TRACE(text);
        try {
            (void)DistinguishedName::Parse(text);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentException& e) {
            const std::string message = e.what();
            if (text.find('\0') == std::string::npos) {
                EXPECT_NE(message.find("\"" + text + "\""), std::string::npos) << message;
                EXPECT_NE(message.find("Decoding error"), std::string::npos) << message;
            } else {
                EXPECT_NE(message.find("NUL"), std::string::npos) << message;
            }
        }
        EXPECT_THROW(DistinguishedName{std::string_view(text)}, ArgumentException);
        EXPECT_THROW((void)Rdn::Parse(text), ArgumentException);
    }
    EXPECT_THROW((void)Rdn::Parse(""), ArgumentException);
    EXPECT_THROW((void)Rdn::Parse("cn=a,dc=b"), ArgumentException);
    EXPECT_THROW(Rdn(Pairs{}), ArgumentException);
    EXPECT_THROW(Rdn("", "x"), ArgumentException);
    EXPECT_THROW(Rdn("c n", "x"), ArgumentException);
    EXPECT_THROW(Rdn("cn;lang-en", "x"), ArgumentException);
    EXPECT_THROW(Rdn("cn=x,dc", "y"), ArgumentException);
    EXPECT_THROW(Rdn(Pairs{{"cn", "a"}, {"sn+", "b"}}), ArgumentException);
    EXPECT_THROW(Rdn(Pairs{{"cn", "", true}}), ArgumentException);
}

// libldap reads "#" followed by anything as a BER value and stops it at the first character that is not a hex
// digit: an empty value, or a value cut short with the rest of the text dropped, would be taken silently.
TEST(DnTest, HexValuesAreExactlyOneBerElement) {
    const struct {
        std::string text;
        std::string parts;  // describe() of the parsed DN; empty: refused
    } cases[] = {
        {"cn=#04024869", "[{cn#\x04\x02Hi}]"},
        {"cn=#0400", "[{cn#\x04\x00}]"s},                          // an empty OCTET STRING is a whole element
        {"cn=#048102abcd", "[{cn#\x04\x81\x02\xab\xcd}]"},         // long-form length
        {"cn=#04820002abcd", "[{cn#\x04\x82\x00\x02\xab\xcd}]"s},  // long form with a leading zero octet
        {"cn=#04890000000000000000024869", "[{cn#\x04\x89\0\0\0\0\0\0\0\0\x02Hi}]"s},  // nine length octets
        {"cn=#1f810102abcd", "[{cn#\x1f\x81\x01\x02\xab\xcd}]"},                       // high tag number
        {"cn=#3003020101", "[{cn#\x30\x03\x02\x01\x01}]"},                             // constructed
        {"cn=#04024869 ,dc=x", "[{cn#\x04\x02Hi}][{dc=x}]"},
        {"cn=#04024869+sn=x", "[{cn#\x04\x02Hi}{sn=x}]"},
        {"cn = #04024869 ", "[{cn#\x04\x02Hi}]"},
        {"cn=x,dc=#04024869", "[{cn=x}][{dc#\x04\x02Hi}]"},
        {"cn=a\\#b\\,c=#zz,dc=x", "[{cn=a#b,c=#zz}][{dc=x}]"},  // escaped: no hex value at all
        // Empty.
        {"cn=# a", ""},
        {"cn=# ", ""},
        {"cn=#,dc=x", ""},
        {"cn=#+sn=x", ""},
        // Sizes that do not match.
        {"cn=#04", ""},
        {"cn=#0402", ""},
        {"cn=#040248", ""},
        {"cn=#04024869aa", ""},
        {"cn=#04810248", ""},
        {"cn=#0483ffffff48", ""},
        {"cn=#04890000000000000000034869", ""},  // nine length octets, saying 3
        // Forms a DN value does not take: indefinite length, the reserved length octet, a broken high tag.
        {"cn=#308004000000", ""},
        {"cn=#04ff", ""},
        {"cn=#1f800102abcd", ""},
        {"cn=#1f81", ""},
        // Text after the hex digits, which libldap drops.
        {"cn=#04024869 a", ""},
        {"cn=#04024869 a,dc=x", ""},
        {"cn=x,dc=#04024869 y", ""},
        {"cn=#04024869 a+sn=x", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (!c.parts.empty()) {
            const auto dn = DistinguishedName::Parse(c.text);
            EXPECT_EQ(describe(dn), c.parts);
            EXPECT_EQ(DistinguishedName::Parse(dn.ToString()), dn);
            EXPECT_EQ(describe(DistinguishedName::Parse(dn.ToString())), c.parts);
            continue;
        }
        try {
            (void)DistinguishedName::Parse(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentException& e) {
            EXPECT_NE(std::string(e.what()).find("\"" + c.text + "\""), std::string::npos) << e.what();
        }
        if (c.text.find(',') == std::string::npos) {
            EXPECT_THROW((void)Rdn::Parse(c.text), ArgumentException);
        }
    }
    // Built from pairs, the same rule.
    const struct {
        std::string ber;
        bool whole;
    } pairs[] = {
        {"\x04\x02Hi", true},
        {"\x04\x00"s, true},
        {"\x30\x03\x02\x01\x01", true},
        {"", false},
        {"\x04", false},
        {"\x04\x02H", false},
        {"\x04\x02Hi!", false},
        {"\x04\x80"s, false},
        {"\x1f", false},
        {"\x1f\x81", false},
        {"\x04\x81", false},
        {"\x04\x84\x7f\xff\xff\xff"s, false},
    };
    for (const auto& p : pairs) {
        SCOPED_TRACE(::testing::PrintToString(p.ber));
        EXPECT_EQ(isOneBerElement(p.ber), p.whole);
        if (p.whole) {
            const Rdn rdn(Pairs{{"cn", p.ber, true}});
            EXPECT_EQ(Rdn::Parse(rdn.ToString()), rdn);
        } else {
            EXPECT_THROW(Rdn(Pairs{{"cn", p.ber, true}}), ArgumentException);
        }
    }
}

// libldap's parser takes time that grows with the square of the number of RDNs: text past the limit is
// refused before it is parsed, text up to it is read.
TEST(DnTest, DnTextIsReadUpToItsLimitAndRefusedPastIt) {
    const auto dnOfSize = [](std::size_t size) {
        std::string text = "a=b";
        while (text.size() + 4 <= size) text += ",a=b";
        return text + std::string(size - text.size(), ' ');  // trailing spaces: libldap allows them
    };
    constexpr std::size_t limit = DistinguishedName::MaxTextSize;
    const std::string atLimit = dnOfSize(limit);
    ASSERT_EQ(atLimit.size(), limit);
    const auto started = std::chrono::steady_clock::now();
    const DistinguishedName dn = DistinguishedName::Parse(atLimit);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(dn.get_Rdns().size(), (limit + 1) / 4);
    EXPECT_LT(took, std::chrono::milliseconds(500)) << "the largest text read is read quickly";

    const std::string overLimit = dnOfSize(limit + 1);
    const std::string huge = dnOfSize(800'000);  // 200,000 RDNs: seconds in libldap's parser
    for (const std::string* text : {&overLimit, &huge}) {
        SCOPED_TRACE(text->size());
        try {
            (void)DistinguishedName::Parse(*text);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentException& e) {
            EXPECT_NE(std::string(e.what()).find(std::to_string(limit)), std::string::npos) << e.what();
        }
        EXPECT_THROW(DistinguishedName{std::string_view(*text)}, ArgumentException);
        EXPECT_THROW((void)Rdn::Parse(*text), ArgumentException);
    }
    EXPECT_THROW((void)Rdn::Parse("cn=" + std::string(limit, 'x')), ArgumentException);
    EXPECT_EQ(Rdn::Parse("cn=" + std::string(limit - 3, 'x')).get_Pairs().at(0).value.size(), limit - 3);

    // The library's other readers of DN text (an entry's DN, a new RDN) stop at the same size, before libldap.
    TestSupport::RecordingLdapApi api;
    EXPECT_TRUE(parseDn(api, atLimit).has_value());
    EXPECT_EQ(api.count("ldap_str2dn"), 1u);
    EXPECT_FALSE(parseDn(api, overLimit).has_value());
    std::vector<std::vector<AttributeTypeAndValue>> rdns;
    EXPECT_EQ(readDn(api, huge, LDAP_DN_FORMAT_LDAPV3, rdns), LDAP_DECODING_ERROR);
    EXPECT_EQ(api.count("ldap_str2dn"), 1u) << "texts past the limit never reach libldap";
}

}  // namespace
}  // namespace Varnel::Ldap
