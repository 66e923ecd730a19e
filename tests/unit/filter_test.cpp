// Filter and EscapeFilterValue: the text each builder writes (RFC 4515's own examples among them), the escaping
// rule held against libldap's, attribute names and operands refused, and the nesting bound.
#include <gtest/gtest.h>
#include <ldap.h>

#include <optional>
#include <string>
#include <type_traits>
#include <varnel/ldap/exceptions.hpp>
#include <varnel/ldap/filter.hpp>
#include <vector>

#include "foundation/filter_depth.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::string_literals;

// Whatever the builders produce converts to the filter text Client::Search and SearchStream take.
static_assert(std::is_convertible_v<Filter, std::optional<std::string>>);
// A Filter converts implicitly to std::optional<std::string> and to std::string, from a const
// reference as well as from a temporary, so a built filter can be passed wherever filter text is
// taken.
static_assert(std::is_convertible_v<const Filter&, std::optional<std::string>>);
static_assert(std::is_convertible_v<Filter, std::string>);

// libldapEscaped runs libldap's own escaper so EscapeFilterValue is compared with it byte for
// byte; the input berval points into value (the const_cast only fits the field type), and the
// output buffer comes from libldap, so it is copied out before ldap_memfree releases it.
std::string libldapEscaped(const std::string& value) {
    berval in{static_cast<ber_len_t>(value.size()), const_cast<char*>(value.data())};
    berval out{};
    EXPECT_EQ(ldap_bv2escaped_filter_value(&in, &out), 0);
    std::string text(out.bv_val, out.bv_len);
    ldap_memfree(out.bv_val);
    return text;
}

TEST(FilterTest, EscapingIsLibldapsRuleForEveryByte) {
    // Each of the 256 byte values is placed between two plain letters, so every byte is checked in
    // the middle of a value.
    for (int b = 0; b < 256; ++b) {
        const std::string value = "a"s + static_cast<char>(b) + "z";
        SCOPED_TRACE(b);
        EXPECT_EQ(EscapeFilterValue(value), libldapEscaped(value));
    }
    // The samples are the empty value, an injection attempt, text that already looks escaped and
    // must be escaped again, multi-byte UTF-8, invalid UTF-8 and a long run of asterisks.
    const std::string samples[] = {"",
                                   "Jane Doe)(userPassword=*",
                                   "\\2A",
                                   "\xC5\x81ukasz M\xC3\xBCller",
                                   "\xFF\xFE broken \xC3",
                                   std::string(10000, '*')};
    for (const auto& value : samples) EXPECT_EQ(EscapeFilterValue(value), libldapEscaped(value));
    // '*' becomes \2A, '(' becomes \28, ')' becomes \29, a backslash becomes \5C and a zero byte
    // becomes \00, all in upper-case hex; every other byte stays as it is.
    EXPECT_EQ(EscapeFilterValue("a*b(c)d\\e\0f"s), "a\\2Ab\\28c\\29d\\5Ce\\00f");
}

TEST(FilterTest, EachBuilderWritesItsRfc4515Text) {
    const Filter a = Filter::Equal("cn", "a");
    const Filter b = Filter::Equal("cn", "b");
    const Filter c = Filter::Equal("cn", "c");
    const std::vector<std::string> anyParts{"of", "mich"};
    // The empty middle part checks that Substrings leaves empty any parts out: the expected text
    // has *x*y* with no doubled '*'.
    const std::string_view anyViews[] = {"x", "", "y"};
    const struct {
        Filter filter;
        std::string text;
    } cases[] = {
        // RFC 4515, section 4, as this builder writes them (upper-case hex, ":dn" in lower case).
        {Filter::Equal("cn", "Babs Jensen"), "(cn=Babs Jensen)"},
        {Filter::Not(Filter::Equal("cn", "Tim Howes")), "(!(cn=Tim Howes))"},
        {Filter::And({Filter::Equal("objectClass", "Person"),
                      Filter::Or({Filter::Equal("sn", "Jensen"), Filter::Substrings("cn", "Babs J", {}, "")})}),
         "(&(objectClass=Person)(|(sn=Jensen)(cn=Babs J*)))"},
        {Filter::Substrings("o", "univ", anyParts, ""), "(o=univ*of*mich*)"},
        {Filter::Equal("seeAlso", ""), "(seeAlso=)"},
        {Filter::Extensible("cn", "caseExactMatch", "Fred Flintstone"), "(cn:caseExactMatch:=Fred Flintstone)"},
        {Filter::Extensible("sn", "2.4.6.8.10", "Barney Rubble", true), "(sn:dn:2.4.6.8.10:=Barney Rubble)"},
        {Filter::Extensible("o", "", "Ace Industry", true), "(o:dn:=Ace Industry)"},
        {Filter::Extensible("", "1.2.3", "Wilma Flintstone"), "(:1.2.3:=Wilma Flintstone)"},
        {Filter::Extensible("", "2.4.6.8.10", "Dino", true), "(:dn:2.4.6.8.10:=Dino)"},
        {Filter::Equal("o", "Parens R Us (for all your parenthetical needs)"),
         "(o=Parens R Us \\28for all your parenthetical needs\\29)"},
        {Filter::Substrings("cn", "", {"*"}, ""), "(cn=*\\2A*)"},
        {Filter::Equal("filename", "C:\\MyFile"), "(filename=C:\\5CMyFile)"},
        {Filter::Equal("bin", "\0\0\0\x04"s), "(bin=\\00\\00\\00\\04)"},
        {Filter::Equal("sn", "Lu\xC4\x8Di\xC4\x87"), "(sn=Lu\\C4\\8Di\\C4\\87)"},
        {Filter::Equal("1.3.6.1.4.1.1466.0", "\x04\x02Hi"), "(1.3.6.1.4.1.1466.0=\\04\\02Hi)"},
        // The other item kinds, options on the attribute.
        {Filter::Present("objectClass"), "(objectClass=*)"},
        {Filter::GreaterOrEqual("employeeNumber", "10"), "(employeeNumber>=10)"},
        {Filter::LessOrEqual("employeeNumber", "99"), "(employeeNumber<=99)"},
        {Filter::Approx("sn", "Smyth"), "(sn~=Smyth)"},
        {Filter::Equal("name;lang-en-US", "Billy Ray"), "(name;lang-en-US=Billy Ray)"},
        {Filter::Equal("2.5.4.3", "x*"), "(2.5.4.3=x\\2A)"},
        // Substrings: every part escaped, empty any parts left out, each kind of part alone.
        {Filter::Substrings("cn", "J*", anyViews, "(e)"), "(cn=J\\2A*x*y*\\28e\\29)"},
        {Filter::Substrings("cn", "", {"mid"}, ""), "(cn=*mid*)"},
        {Filter::Substrings("cn", "", {}, "end"), "(cn=*end)"},
        // Lists, and the operators that keep chains flat.
        {Filter::And({}), "(&)"},
        {Filter::Or({}), "(|)"},
        {Filter::And({a}), "(&(cn=a))"},
        {Filter::And({Filter::And({a, b})}), "(&(&(cn=a)(cn=b)))"},
        {a && b && c, "(&(cn=a)(cn=b)(cn=c))"},
        {a && (b && c), "(&(cn=a)(cn=b)(cn=c))"},
        {(a && b) && (b && c), "(&(cn=a)(cn=b)(cn=b)(cn=c))"},
        {a || b || c, "(|(cn=a)(cn=b)(cn=c))"},
        {(a && b) || c, "(|(&(cn=a)(cn=b))(cn=c))"},
        {a && (b || c), "(&(cn=a)(|(cn=b)(cn=c)))"},
        {a && Filter::And({}), "(&(cn=a))"},
        {!a, "(!(cn=a))"},
        {!!a, "(!(!(cn=a)))"},
        {!(a && b), "(!(&(cn=a)(cn=b)))"},
    };
    for (const auto& expected : cases) {
        // ToString and the std::string conversion must both yield the same text.
        EXPECT_EQ(expected.filter.ToString(), expected.text);
        EXPECT_EQ(std::string(expected.filter), expected.text);
    }
    // The operands keep their own text.
    EXPECT_EQ(a.ToString(), "(cn=a)");
    // Two filters built the same way compare equal, so equality goes by content.
    EXPECT_EQ(Filter::Equal("cn", "a"), a);
    EXPECT_FALSE(a == b);
}

TEST(FilterTest, NoNameOrOperandOutsideTheGrammarIsAccepted) {
    // Refused names include the empty name, injection text, characters outside the grammar, a
    // leading digit that is not a valid OID, empty or malformed options, an OID arc with a leading
    // zero, non-ASCII bytes and an embedded zero byte.
    const std::string badAttributes[] = {
        "",
        "cn)(uid=*",
        "cn=x",
        "cn*",
        "1cn",
        "c n",
        "cn;",
        "cn;;lang-en",
        "cn;lang_en",
        "-cn",
        "c\xC3\xA9",
        "1",
        "1.",
        ".1",
        "1..2",
        "1.02",
        "2.5.4.3;",
        "cn\0x"s,
        "Jane Doe)(userPassword=*",
    };
    for (const auto& attribute : badAttributes) {
        SCOPED_TRACE(attribute);
        EXPECT_THROW((void)Filter::Equal(attribute, "x"), ArgumentException);
        EXPECT_THROW((void)Filter::Present(attribute), ArgumentException);
        EXPECT_THROW((void)Filter::Substrings(attribute, "x", {}, ""), ArgumentException);
        EXPECT_THROW((void)Filter::GreaterOrEqual(attribute, "x"), ArgumentException);
        EXPECT_THROW((void)Filter::LessOrEqual(attribute, "x"), ArgumentException);
        EXPECT_THROW((void)Filter::Approx(attribute, "x"), ArgumentException);
        // Extensible is skipped for the empty name, because an extensible match may leave out the
        // attribute when a matching rule is given.
        if (!attribute.empty()) {
            EXPECT_THROW((void)Filter::Extensible(attribute, "", "x"), ArgumentException);
        }
    }
    // Names at the edges of the grammar are accepted.
    for (const char* attribute : {"a", "A-1", "0.0", "10.20.300", "userCertificate;binary", "cn;x;Y-2"}) {
        // Single letters, hyphens, multi-digit OID arcs, a zero arc and options in either case are
        // all inside the grammar.
        EXPECT_NO_THROW((void)Filter::Equal(attribute, "x")) << attribute;
    }
    // An extensible match with neither an attribute nor a rule is refused, even with ":dn".
    EXPECT_THROW((void)Filter::Extensible("", "", "x", true), ArgumentException);
    // The matching rule must be a bare name or OID: a space, an option or a ":dn" inside it is
    // refused.
    EXPECT_THROW((void)Filter::Extensible("cn", "case Exact", "x"), ArgumentException);
    EXPECT_THROW((void)Filter::Extensible("cn", "caseExactMatch;x", "x"), ArgumentException);
    EXPECT_THROW((void)Filter::Extensible("cn", ":dn", "x"), ArgumentException);
    // Substrings needs some non-empty part; empty any parts are dropped, so a list holding only
    // empty parts is refused as well.
    EXPECT_THROW((void)Filter::Substrings("cn", "", {}, ""), ArgumentException);
    EXPECT_THROW((void)Filter::Substrings("cn", "", {"", ""}, ""), ArgumentException);
    // The error text quotes the refused name, which lets a log show which input was bad.
    try {
        (void)Filter::Equal("cn)(uid=*", "x");
        FAIL() << "accepted";
    } catch (const ArgumentException& e) {
        EXPECT_NE(std::string(e.what()).find("\"cn)(uid=*\""), std::string::npos) << e.what();
    }
}

TEST(FilterTest, NestingStopsAtTheSearchLimit) {
    // Every way of nesting reaches the limit and no further; the text's depth is the one counted.
    Filter deepest = Filter::Present("cn");
    // Present is one level and each Not adds one, so c_maxFilterDepth - 1 Nots reach the limit
    // exactly; with a limit of 3, two Nots give (!(!(cn=*))), depth 3.
    for (std::size_t depth = 1; depth < c_maxFilterDepth; ++depth) deepest = !deepest;
    EXPECT_EQ(filterDepth(deepest.ToString()), c_maxFilterDepth);
    // Any further wrapping, whether by Not, And, Or, && or ||, throws ArgumentException when the
    // filter is built rather than at search time.
    EXPECT_THROW(!deepest, ArgumentException);
    EXPECT_THROW((void)Filter::Not(deepest), ArgumentException);
    EXPECT_THROW((void)Filter::And({deepest}), ArgumentException);
    EXPECT_THROW((void)Filter::Or({Filter::Present("sn"), deepest}), ArgumentException);
    EXPECT_THROW(Filter::Present("sn") && deepest, ArgumentException);
    EXPECT_THROW(deepest || Filter::Present("sn"), ArgumentException);
    // Joining a flat list of the same kind adds no level.
    Filter list = Filter::And({Filter::Present("sn")});
    // And({Present}) is already two levels, (&(sn=*)), and each nested And adds one, so the loop
    // also ends exactly at the limit.
    for (std::size_t depth = 2; depth < c_maxFilterDepth; ++depth) list = Filter::And({list});
    EXPECT_EQ(filterDepth(list.ToString()), c_maxFilterDepth);
    // && with an And on the left adds to that And's list and so adds no level, while || wraps it
    // in a new Or one level past the limit.
    EXPECT_NO_THROW(list && Filter::Present("sn"));
    EXPECT_THROW(list || Filter::Present("sn"), ArgumentException);
    // A long chain of operators stays at depth 2.
    Filter chain = Filter::Present("sn");
    // Every && appends to the one And list, so 20000 items keep the text at depth 2 and in the
    // order they were added, starting from uid=0.
    for (int i = 0; i < 20000; ++i) chain = std::move(chain) && Filter::Equal("uid", std::to_string(i));
    EXPECT_EQ(filterDepth(chain.ToString()), 2u);
    EXPECT_EQ(chain.ToString().substr(0, 20), "(&(sn=*)(uid=0)(uid=");
}

}  // namespace
}  // namespace Varnel::Ldap
