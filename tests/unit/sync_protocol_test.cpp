// The values of content synchronisation without a server: the request control's bytes against BER written out
// by hand, the server's state, done and info values decoded (one of each as slapd sent it), and values that
// must not decode: wrong tags, lengths that overrun, a UUID of the wrong size, bytes after the end.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <varnel/ldap/exceptions.hpp>

#include "foundation/sync_protocol.hpp"

namespace Varnel::Ldap {
namespace {

// Each int is narrowed to char, so values such as 0xff fit the binary strings the decoders take.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// Copies the text's bytes into a ByteArray, the type cookies are compared as.
ByteArray array(std::string_view text) { return {text.begin(), text.end()}; }

// 16 bytes of an entryUUID as slapd sends it, and its text form.
const std::string kUuid =
    bytes({0xde, 0xf4, 0x74, 0xac, 0x8b, 0x7a, 0x10, 0x41, 0x8d, 0x61, 0xa1, 0x59, 0x21, 0x0f, 0x16, 0xa0});
const std::string kUuidText = "def474ac-8b7a-1041-8d61-a159210f16a0";

// The decoders take an LdapApi, and the library's default one serves here.
LdapApi& api() { return *defaultLdapApi(); }

// Mode alone gives a SEQUENCE of length 3 holding ENUMERATED mode. A cookie adds an OCTET STRING,
// 04 02 'a' 'b', raising the length to 7. A true reloadHint adds BOOLEAN 01 01 ff for 10 (0x0a),
// while a false one adds nothing. An empty cookie that is present still adds 04 00.
TEST(SyncProtocolTest, RequestValueIsTheBerTheServerExpects) {
    struct Case {
        int mode;
        std::optional<ByteArray> cookie;
        bool reloadHint;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {1, std::nullopt, false, bytes({0x30, 0x03, 0x0a, 0x01, 0x01})},
        {3, array("ab"), false, bytes({0x30, 0x07, 0x0a, 0x01, 0x03, 0x04, 0x02, 'a', 'b'})},
        {3, array("ab"), true, bytes({0x30, 0x0a, 0x0a, 0x01, 0x03, 0x04, 0x02, 'a', 'b', 0x01, 0x01, 0xff})},
        {1, ByteArray{}, false, bytes({0x30, 0x05, 0x0a, 0x01, 0x01, 0x04, 0x00})},  // an empty cookie is sent
    };
    for (const Case& c : cases) {
        const ByteArray value = encodeSyncRequest(c.mode, c.cookie, c.reloadHint);
        EXPECT_EQ(std::string(value.begin(), value.end()), c.expected) << c.mode << " " << c.reloadHint;
    }
}

TEST(SyncProtocolTest, StateDoneAndInfoValuesDecode) {
    // An add, as slapd sent it (no cookie), and a delete with a cookie.
    SyncStateValue state = decodeSyncState(api(), bytes({0x30, 0x15, 0x0a, 0x01, 0x01, 0x04, 0x10}) + kUuid);
    EXPECT_EQ(state.state, 1);
    EXPECT_EQ(state.entryUuid, kUuidText);
    EXPECT_FALSE(state.cookie);
    state =
        decodeSyncState(api(), bytes({0x30, 0x1a, 0x0a, 0x01, 0x03, 0x04, 0x10}) + kUuid + bytes({0x04, 0x03}) + "c=1");
    EXPECT_EQ(state.state, 3);
    EXPECT_EQ(state.cookie, array("c=1"));

    SyncDoneValue done = decodeSyncDone(api(), bytes({0x30, 0x08, 0x04, 0x03}) + "c=2" + bytes({0x01, 0x01, 0xff}));
    EXPECT_EQ(done.cookie, array("c=2"));
    EXPECT_TRUE(done.refreshDeletes);
    // An empty SEQUENCE decodes with no cookie and refreshDeletes false.
    done = decodeSyncDone(api(), bytes({0x30, 0x00}));
    EXPECT_FALSE(done.cookie);
    EXPECT_FALSE(done.refreshDeletes);  // its default

    // The info value is picked by its outer tag. 0x80 is the primitive newCookie, and 0xa1, 0xa2
    // and 0xa3 are the constructed refreshDelete, refreshPresent and syncIdSet.
    SyncInfoValue info = decodeSyncInfo(api(), bytes({0x80, 0x03}) + "c=3");
    EXPECT_EQ(info.kind, SyncInfoValue::Kind::newCookie);
    EXPECT_EQ(info.cookie, array("c=3"));
    info = decodeSyncInfo(api(), bytes({0xa1, 0x00}));
    EXPECT_EQ(info.kind, SyncInfoValue::Kind::refreshDelete);
    EXPECT_TRUE(info.refreshDone);  // its default
    info = decodeSyncInfo(api(), bytes({0xa2, 0x08, 0x04, 0x03}) + "c=4" + bytes({0x01, 0x01, 0x00}));
    EXPECT_EQ(info.kind, SyncInfoValue::Kind::refreshPresent);
    EXPECT_EQ(info.cookie, array("c=4"));
    EXPECT_FALSE(info.refreshDone);
    // 0x29 = 41: the BOOLEAN takes 3 bytes, the SET header 2, and the SET's 0x24 = 36 bytes hold
    // two 18-byte OCTET STRINGs.
    info = decodeSyncInfo(api(), bytes({0xa3, 0x29, 0x01, 0x01, 0xff, 0x31, 0x24, 0x04, 0x10}) + kUuid +
                                     bytes({0x04, 0x10}) + std::string(16, '\x01'));
    EXPECT_EQ(info.kind, SyncInfoValue::Kind::syncIdSet);
    EXPECT_TRUE(info.refreshDeletes);
    EXPECT_FALSE(info.cookie);
    // Sixteen 0x01 bytes give the text form as lowercase hex grouped 8-4-4-4-12.
    EXPECT_EQ(info.uuids, (std::vector<std::string>{kUuidText, "01010101-0101-0101-0101-010101010101"}));
}

// Every malformed value must throw LdapNetworkLibraryException.
TEST(SyncProtocolTest, MalformedValuesAreUndecodable) {
    const auto state = [](const std::string& value) { (void)decodeSyncState(api(), value); };
    const auto done = [](const std::string& value) { (void)decodeSyncDone(api(), value); };
    const auto info = [](const std::string& value) { (void)decodeSyncInfo(api(), value); };
    const std::string shortUuid = kUuid.substr(0, 15);
    EXPECT_THROW(state(""), LdapNetworkLibraryException);
    // The lengths here agree, so the refusal comes from the UUID holding 15 bytes instead of 16.
    EXPECT_THROW(state(bytes({0x30, 0x14, 0x0a, 0x01, 0x01, 0x04, 0x0f}) + shortUuid), LdapNetworkLibraryException);
    // A state of 7 is refused even though the encoding itself is well formed.
    EXPECT_THROW(state(bytes({0x30, 0x15, 0x0a, 0x01, 0x07, 0x04, 0x10}) + kUuid), LdapNetworkLibraryException);
    // The SEQUENCE declares 0x40 bytes, but only 21 follow.
    EXPECT_THROW(state(bytes({0x30, 0x40, 0x0a, 0x01, 0x01, 0x04, 0x10}) + kUuid), LdapNetworkLibraryException);
    // The value is complete, and the extra "x" after it is refused.
    EXPECT_THROW(state(bytes({0x30, 0x15, 0x0a, 0x01, 0x01, 0x04, 0x10}) + kUuid + "x"), LdapNetworkLibraryException);
    // 0x31 is a SET tag where a SEQUENCE is required.
    EXPECT_THROW(done(bytes({0x31, 0x00})), LdapNetworkLibraryException);
    // The SEQUENCE of length 3 holds only the BOOLEAN, and the 00 after it is refused.
    EXPECT_THROW(done(bytes({0x30, 0x03, 0x01, 0x01, 0xff, 0x00})), LdapNetworkLibraryException);
    // 0xa4 is none of the four info choices.
    EXPECT_THROW(info(bytes({0xa4, 0x00})), LdapNetworkLibraryException);
    // A syncIdSet whose SET holds a one-byte UUID.
    EXPECT_THROW(info(bytes({0xa3, 0x05, 0x31, 0x03, 0x04, 0x01, 0x00})), LdapNetworkLibraryException);
    // The newCookie declares 9 bytes, but only one follows.
    EXPECT_THROW(info(bytes({0x80, 0x09, 'a'})), LdapNetworkLibraryException);
    EXPECT_THROW(info(""), LdapNetworkLibraryException);
}

}  // namespace
}  // namespace Varnel::Ldap
