// Active Directory's values without a server: GUIDs and SIDs between their bytes and text forms (against
// published examples), compared and hashed, and refused when malformed; the codes of AD's diagnostic messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <unordered_set>
#include <vector>

#include <varnel/ldap/active_directory.hpp>
#include <varnel/ldap/exceptions.hpp>

namespace Varnel::Ldap {
namespace {

// Takes ints so that hex literals and characters can be mixed in one list; each becomes one byte.
ByteArray bytes(std::initializer_list<int> list) {
    ByteArray out;
    for (const int b : list) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

TEST(ActiveDirectoryTest, GuidBytesAndTextInAdsOrder) {
    // The first three groups of the text are the stored bytes reversed (00 11 22 33 gives
    // 33221100, 44 55 gives 5544). The last two groups keep stored order, and ToBytes restores the
    // original array.
    const ByteArray stored =
        bytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
    const ObjectGuid guid = ObjectGuid::FromBytes(stored);
    EXPECT_EQ(guid.ToString(), "33221100-5544-7766-8899-aabbccddeeff");
    EXPECT_EQ(guid.ToBracedString(), "{33221100-5544-7766-8899-AABBCCDDEEFF}");
    EXPECT_EQ(guid.ToBytes(), stored);
    // Parse takes both the plain lower-case form and the braced upper-case form.
    for (const char* text : {"33221100-5544-7766-8899-aabbccddeeff", "{33221100-5544-7766-8899-AABBCCDDEEFF}"}) {
        EXPECT_EQ(ObjectGuid::Parse(text), guid) << text;
    }
    EXPECT_EQ(ObjectGuid().ToString(), "00000000-0000-0000-0000-000000000000");
    // The filter value is the stored bytes in stored order, not text order. Bytes the filter does
    // not leave as they are appear as backslash and two hex digits.
    EXPECT_EQ(guid.ToFilter().ToString(), "(objectGUID=\\00\\11\"3DUfw\\88\\99\\AA\\BB\\CC\\DD\\EE\\FF)");
    EXPECT_NE(ObjectGuid(), guid);
    // Parsing the text back gives an equal GUID with an equal hash, so the set keeps just guid and
    // the zero GUID.
    const std::unordered_set<ObjectGuid> set{guid, ObjectGuid::Parse(guid.ToString()), ObjectGuid()};
    EXPECT_EQ(set.size(), 2U);

    // The rejected texts are: empty, one digit short, a non-hex digit, a wrong separator, an
    // unclosed brace, and misplaced hyphens.
    for (const char* bad : {"", "33221100-5544-7766-8899-aabbccddeef", "33221100-5544-7766-8899-aabbccddeefg",
                            "33221100+5544-7766-8899-aabbccddeeff", "{33221100-5544-7766-8899-aabbccddeeff",
                            "3322110055447766-8899-aabbccddeeff00"}) {
        EXPECT_THROW((void)ObjectGuid::Parse(bad), ArgumentException) << bad;
    }
    // FromBytes takes exactly 16 bytes.
    EXPECT_THROW((void)ObjectGuid::FromBytes(ByteArray(15)), ArgumentException);
    EXPECT_THROW((void)ObjectGuid::FromBytes(ByteArray(17)), ArgumentException);
}

TEST(ActiveDirectoryTest, SidBytesAndText) {
    struct Case {
        const char* text;
        ByteArray stored;
    };
    // The stored layout is a revision byte (1), the count of subauthorities, a six-byte big-endian
    // identifier authority, then each subauthority as four little-endian bytes. For example, 512
    // is stored as 00 02 00 00. An authority too large for 32 bits is written in hex in the text.
    const std::vector<Case> cases = {
        // A domain's Domain Admins group, the example of Microsoft's documentation of the binary form.
        {"S-1-5-21-1004336348-1177238915-682003330-512",
         bytes({0x01, 0x05, 0,    0,    0,    0,    0,    0x05, 0x15, 0,    0,    0,    0xdc, 0xf4,
                0xdc, 0x3b, 0x83, 0x3d, 0x2b, 0x46, 0x82, 0x8b, 0xa6, 0x28, 0x00, 0x02, 0,    0})},
        {"S-1-1-0", bytes({0x01, 0x01, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0})},  // Everyone
        {"S-1-5", bytes({0x01, 0x00, 0, 0, 0, 0, 0, 0x05})},
        {"S-1-0x123456789ABC-7", bytes({0x01, 0x01, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x07, 0, 0, 0})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const SecurityIdentifier sid = SecurityIdentifier::Parse(c.text);
        // Each case is checked both ways: text to bytes, and bytes to text. Equality and hash must
        // agree between the two paths.
        EXPECT_EQ(sid.ToBytes(), c.stored);
        EXPECT_EQ(SecurityIdentifier::FromBytes(c.stored).ToString(), c.text);
        EXPECT_EQ(SecurityIdentifier::FromBytes(c.stored), sid);
        EXPECT_EQ(std::hash<SecurityIdentifier>{}(SecurityIdentifier::FromBytes(c.stored)),
                  std::hash<SecurityIdentifier>{}(sid));
    }
    const SecurityIdentifier admins = SecurityIdentifier::Parse("S-1-5-21-1004336348-1177238915-682003330-512");
    // S-1-5-21-... has authority 5 and five subauthorities: 21 and the four after it. The RID is
    // the last one.
    EXPECT_EQ(admins.get_IdentifierAuthority(), 5U);
    EXPECT_EQ(admins.get_SubAuthorities().size(), 5U);
    EXPECT_EQ(admins.get_Rid(), 512U);
    EXPECT_EQ(SecurityIdentifier::Parse("S-1-1-0").ToFilter().ToString(),
              "(objectSid=\\01\\01\\00\\00\\00\\00\\00\\01\\00\\00\\00\\00)");
    // With no subauthority there is no RID.
    EXPECT_FALSE(SecurityIdentifier::Parse("S-1-5").get_Rid());
    // Ordering compares subauthorities as numbers.
    EXPECT_LT(SecurityIdentifier::Parse("S-1-5-21-1"), SecurityIdentifier::Parse("S-1-5-21-2"));

    // The rejected texts include a wrong revision and empty or non-numeric parts. 4294967296 is
    // 2^32 and overflows a subauthority; 281474976710656 is 2^48 and overflows the six-byte
    // authority. The last text has 16 subauthorities.
    for (const char* bad : {"", "S-1", "S-2-5-21", "X-1-5", "S-1-5-", "S-1-5-x", "S-1--5", "S-1-5-4294967296",
                            "S-1-281474976710656", "S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16"}) {
        EXPECT_THROW((void)SecurityIdentifier::Parse(bad), ArgumentException) << bad;
    }
    // The rejected bytes are: none at all, revision 2, a count of one with no subauthority bytes
    // after it, and a count of 16.
    for (const ByteArray& bad : {ByteArray{}, bytes({0x02, 0x00, 0, 0, 0, 0, 0, 0x05}),
                                 bytes({0x01, 0x01, 0, 0, 0, 0, 0, 0x05}), bytes({0x01, 0x10, 0, 0, 0, 0, 0, 0x05})}) {
        EXPECT_THROW((void)SecurityIdentifier::FromBytes(bad), ArgumentException);
    }
}

TEST(ActiveDirectoryTest, DiagnosticMessagesReadIntoReasons) {
    struct Case {
        const char* message;
        std::uint32_t code;
        std::optional<std::uint32_t> data;
        std::optional<ActiveDirectoryBindReason> reason;
    };
    // The code is the leading hex number and data is the hex after "data ". A data value with no
    // known reason (999) still parses, with no bindReason.
    const std::vector<Case> cases = {
        {"80090308: LdapErr: DSID-0C09041C, comment: AcceptSecurityContext error, data 52e, v4563", 0x80090308, 0x52e,
         ActiveDirectoryBindReason::WrongPassword},
        {"80090308: LdapErr: DSID-0C0903A9, comment: AcceptSecurityContext error, data 775, v1db1", 0x80090308, 0x775,
         ActiveDirectoryBindReason::AccountLockedOut},
        {"80090308: LdapErr: DSID-0C09041C, comment: AcceptSecurityContext error, data 773", 0x80090308, 0x773,
         ActiveDirectoryBindReason::PasswordMustChange},
        {"80090308: LdapErr: DSID-0C09041C, comment: AcceptSecurityContext error, data 999, v4563", 0x80090308, 0x999,
         std::nullopt},
        {"0000052D: Constraint violation - check_password_restrictions: the password is too short. It should be "
         "equal or longer than 7 characters!",
         0x52d, std::nullopt, std::nullopt},
        {"00000056: Constraint violation - The old password specified doesn't match!", 0x56, std::nullopt,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const auto diagnostic = ActiveDirectoryDiagnostic::Parse(c.message);
        // ASSERT, not EXPECT, because the lines after it dereference the result.
        ASSERT_TRUE(diagnostic);
        EXPECT_EQ(diagnostic->code, c.code);
        EXPECT_EQ(diagnostic->data, c.data);
        EXPECT_EQ(diagnostic->bindReason, c.reason);
    }
    // Text without a leading hex code followed by a colon is not a diagnostic.
    for (const char* other : {"", "Invalid credentials", "0000052D Constraint violation", "xyz00056: text"}) {
        EXPECT_FALSE(ActiveDirectoryDiagnostic::Parse(other)) << other;
    }
    EXPECT_EQ(ToString(ActiveDirectoryBindReason::AccountDisabled), "account disabled");

    // A refusal carries it: from the server's diagnostic message, on the exception and in ResultDetails.
    ResultDetails details;
    // ResultDetails and the exception read the diagnostic from diagnosticMessage. Without a
    // message, as in the last check, there is none.
    details.diagnosticMessage = cases[0].message;
    EXPECT_EQ(details.get_ActiveDirectoryDiagnostic()->bindReason, ActiveDirectoryBindReason::WrongPassword);
    const LdapNetworkLibraryException e("Invalid credentials", 49, details);
    ASSERT_TRUE(e.get_ActiveDirectoryDiagnostic());
    EXPECT_EQ(e.get_ActiveDirectoryDiagnostic()->data, 0x52eU);
    EXPECT_FALSE(
        LdapNetworkLibraryException("Invalid credentials", 49, ResultDetails{}).get_ActiveDirectoryDiagnostic());
}

TEST(ActiveDirectoryTest, PasswordsAreQuotedUtf16) {
    // The value is surrounded by double quotes and each UTF-16 unit is written low byte first.
    EXPECT_EQ(EncodeActiveDirectoryPassword("Pa1!"), bytes({'"', 0, 'P', 0, 'a', 0, '1', 0, '!', 0, '"', 0}));
    // Outside the BMP: a surrogate pair.
    EXPECT_EQ(EncodeActiveDirectoryPassword("\xC5\x81\xF0\x9F\x94\x91"),
              bytes({'"', 0, 0x41, 0x01, 0x3d, 0xd8, 0x11, 0xdd, '"', 0}));
    // A change is a delete of the old unicodePwd value followed by an add of the new one, in that
    // order.
    const auto change = ActiveDirectoryPasswordChange("old", "new");
    ASSERT_EQ(change.size(), 2U);
    EXPECT_EQ(change[0].kind, ModificationKind::Delete);
    EXPECT_EQ(change[1].kind, ModificationKind::Add);
    EXPECT_EQ(change[0].attribute, "unicodePwd");
    EXPECT_EQ(std::get<ByteArray>(change[1].values.at(0)), EncodeActiveDirectoryPassword("new"));
    // A reset is a single replace carrying only the new value.
    const Modification reset = ActiveDirectoryPasswordReset("new");
    EXPECT_EQ(reset.kind, ModificationKind::Replace);
    EXPECT_EQ(std::get<ByteArray>(reset.values.at(0)), EncodeActiveDirectoryPassword("new"));
    // A lone UTF-8 lead byte is an incomplete sequence and is refused.
    EXPECT_ANY_THROW((void)EncodeActiveDirectoryPassword("\xC5"));  // not UTF-8
}

}  // namespace
}  // namespace Varnel::Ldap
