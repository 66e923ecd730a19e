// The LDAPMod array a list of changes becomes, without a server: operations, values in place or encoded,
// the integers an increment reads, and the refusals made before anything could be sent.
#include "connection/modification_request.hpp"

#include <gtest/gtest.h>
#include <ldap.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "connection/options.hpp"

namespace Varnel::Ldap {
namespace {

std::optional<std::int64_t> parse(const std::string& text) {
    // Hands the text's bytes to the parser as a span of octets.
    return parseLdapInteger({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

TEST(ModificationRequestTest, IntegersAreReadOnlyInTheirLdapForm) {
    EXPECT_EQ(parse("0"), 0);
    EXPECT_EQ(parse("42"), 42);
    EXPECT_EQ(parse("-17"), -17);
    EXPECT_EQ(parse("9223372036854775807"), std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(parse("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    // Refused in turn: empty, a lone sign, negative zero, leading zeros, a plus sign, spaces, an
    // exponent, one past the int64 maximum, and hex.
    for (const char* bad : {"", "-", "-0", "007", "+5", " 5", "5 ", "1e3", "9223372036854775808", "0x10"}) {
        EXPECT_EQ(parse(bad), std::nullopt) << '"' << bad << '"';
    }
}

TEST(ModificationRequestTest, BuildsOneRecordPerChangeWithBytesInPlaceAndTextEncoded) {
    Options options;
    options.SetEncoding(Encoding::ForName("ISO-8859-1"));
    const ByteArray photo{0x00, 0xFF, 0x10};
    // The literal is split so that "e" is not read as part of the \x9f hex escape. The text is
    // encoded to Latin-1, while the ByteArray passes through unchanged.
    const std::vector<Modification> changes{
        Modification::Add("description", {"Gr\xc3\xbc\xc3\x9f"
                                          "e",
                                          photo}),
        Modification::Delete("mail"),
        Modification::Replace("title", {}),
        Modification::Increment("uidNumber", -3),
    };
    ModificationRequest request(changes, options);
    LDAPMod** mods = request.get();
    ASSERT_NE(mods, nullptr);
    const int ops[] = {LDAP_MOD_ADD, LDAP_MOD_DELETE, LDAP_MOD_REPLACE, LDAP_MOD_INCREMENT};
    for (int i = 0; i < 4; ++i) {
        ASSERT_NE(mods[i], nullptr);
        // Every record carries LDAP_MOD_BVALUES, even those with no values.
        EXPECT_EQ(mods[i]->mod_op, ops[i] | LDAP_MOD_BVALUES);
        EXPECT_EQ(std::string(mods[i]->mod_type), changes[static_cast<std::size_t>(i)].attribute);
    }
    EXPECT_EQ(mods[4], nullptr);
    berval** added = mods[0]->mod_bvalues;
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(std::string(added[0]->bv_val, added[0]->bv_len),
              "Gr\xfc\xdf"
              "e");  // Latin-1
    const ByteArray& held = std::get<ByteArray>(changes[0].values[1]);
    // The berval points into the caller's ByteArray, so `changes` must outlive the request.
    EXPECT_EQ(added[1]->bv_val, reinterpret_cast<const char*>(held.data()));  // the caller's bytes, not a copy
    EXPECT_EQ(added[1]->bv_len, 3u);
    EXPECT_EQ(added[2], nullptr);
    // A delete with no values leaves the value block null, which removes the whole attribute.
    EXPECT_EQ(mods[1]->mod_bvalues, nullptr);  // the whole attribute
    EXPECT_EQ(mods[2]->mod_bvalues, nullptr);
    // The increment amount goes as its decimal text, here "-3".
    EXPECT_EQ(std::string(mods[3]->mod_bvalues[0]->bv_val, mods[3]->mod_bvalues[0]->bv_len), "-3");
    EXPECT_EQ(request.increment(3), -3);
}

TEST(ModificationRequestTest, TextTheEncodingCannotRepresentIsRefused) {
    Options options;
    options.SetEncoding(Encoding::ForName("ISO-8859-1"));
    const std::vector<Modification> euro{Modification::Add("description", {"\xe2\x82\xac"})};
    // Construction throws, so no array exists to be sent.
    EXPECT_THROW(ModificationRequest(euro, options), ArgumentException) << "the euro sign has no Latin-1 form";
}

}  // namespace
}  // namespace Varnel::Ldap
