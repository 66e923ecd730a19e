/*
 * Encodes the sync request control value and decodes the state control, the done control and the
 * info message with BerReader, which fails the decode on any mismatch. Each decoder opens the
 * value's sequence, reads the required fields, reads an optional one only while the sequence has
 * bytes left and the next tag is its type, then closes both the sequence and the value. The info
 * message takes its shape from its first tag.
 */
#include "foundation/sync_protocol.hpp"

#include <lber.h>

#include "foundation/ber_reader.hpp"
#include "foundation/ber_writer.hpp"

namespace Varnel::Ldap {

namespace {

// The tags of RFC 4533's values: syncInfoValue's choices are context tags 0 (primitive) to 3 (constructed).
constexpr ber_tag_t c_tagNewCookie = 0x80;
constexpr ber_tag_t c_tagRefreshDelete = 0xa1;
constexpr ber_tag_t c_tagRefreshPresent = 0xa2;
constexpr ber_tag_t c_tagSyncIdSet = 0xa3;
constexpr std::size_t c_uuidSize = 16;

ByteArray bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// An entryUUID must be exactly 16 bytes; any other length fails the decode.
std::string readUuid(BerReader& ber) {
    const std::string_view bytes = ber.octets();
    if (bytes.size() != c_uuidSize) ber.fail();
    return uuidText(bytes);
}

// `end` is the remaining count at the sequence's close, so remaining() > end means fields are
// left; a field of another type stays unread.
std::optional<ByteArray> optionalCookie(BerReader& ber, ber_len_t end) {
    if (ber.remaining() > end && ber.peek() == LBER_OCTETSTRING) return bytesOf(ber.octets());
    return std::nullopt;
}

// `absent` is the value the field takes when it is not sent.
bool optionalBoolean(BerReader& ber, ber_len_t end, bool absent) {
    if (ber.remaining() > end && ber.peek() == LBER_BOOLEAN) return ber.boolean();
    return absent;
}

}  // namespace

ByteArray encodeSyncRequest(int mode, const std::optional<ByteArray>& cookie, bool reloadHint) {
    BerWriter ber;
    ber.begin().enumerated(mode);
    if (cookie) ber.octets(std::string_view(reinterpret_cast<const char*>(cookie->data()), cookie->size()));
    if (reloadHint) ber.boolean(true);  // sent only when set: it defaults to false
    return ber.end().bytes();
}

std::string uuidText(std::string_view bytes) {
    static constexpr char c_digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2 + 4);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping: 16 bytes become 32
        // digits and 4 dashes.
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        const auto byte = static_cast<unsigned char>(bytes[i]);
        text += c_digits[byte >> 4U];
        text += c_digits[byte & 0x0fU];
    }
    return text;
}

SyncStateValue decodeSyncState(LdapApi& api, std::string_view value) {
    BerReader ber(api, value, "a sync state control");
    SyncStateValue state;
    const ber_len_t end = ber.open(LBER_SEQUENCE);
    state.state = ber.enumerated();
    if (state.state < 0 || state.state > 3) ber.fail();
    state.entryUuid = readUuid(ber);
    state.cookie = optionalCookie(ber, end);
    ber.close(end);
    // Closing at 0 remaining requires the whole value to be read, not only the sequence.
    ber.close(0);
    return state;
}

SyncDoneValue decodeSyncDone(LdapApi& api, std::string_view value) {
    BerReader ber(api, value, "a sync done control");
    SyncDoneValue done;
    const ber_len_t end = ber.open(LBER_SEQUENCE);
    done.cookie = optionalCookie(ber, end);
    done.refreshDeletes = optionalBoolean(ber, end, false);
    ber.close(end);
    ber.close(0);
    return done;
}

SyncInfoValue decodeSyncInfo(LdapApi& api, std::string_view value) {
    BerReader ber(api, value, "a sync info message");
    SyncInfoValue info;
    const ber_tag_t tag = ber.peek();
    // newCookie is a bare primitive string with no sequence around it, so it is read whole and
    // returns early.
    if (tag == c_tagNewCookie) {
        info.cookie = bytesOf(ber.octets(c_tagNewCookie));
        ber.close(0);
        return info;
    }
    if (tag != c_tagRefreshDelete && tag != c_tagRefreshPresent && tag != c_tagSyncIdSet) ber.fail();
    const ber_len_t end = ber.open(tag);
    info.cookie = optionalCookie(ber, end);
    if (tag == c_tagSyncIdSet) {
        info.kind = SyncInfoValue::Kind::syncIdSet;
        info.refreshDeletes = optionalBoolean(ber, end, false);
        const ber_len_t setEnd = ber.open(LBER_SET);
        while (ber.remaining() > setEnd) info.uuids.push_back(readUuid(ber));
        ber.close(setEnd);
    } else {
        info.kind =
            tag == c_tagRefreshDelete ? SyncInfoValue::Kind::refreshDelete : SyncInfoValue::Kind::refreshPresent;
        // When absent, refreshDone is true, unlike refreshDeletes above, which is false.
        info.refreshDone = optionalBoolean(ber, end, true);
    }
    ber.close(end);
    ber.close(0);
    return info;
}

}  // namespace Varnel::Ldap
