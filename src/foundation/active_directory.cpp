// Active Directory's GUID and SID values in their binary and text forms, and the codes of its diagnostic
// messages.
#include <varnel/ldap/active_directory.hpp>

#include <charconv>
#include <limits>

#include <varnel/ldap/encoding.hpp>
#include <varnel/ldap/exceptions.hpp>

#include "foundation/bytes.hpp"

namespace Varnel::Ldap {

namespace {

// Digit tables for guidText and SecurityIdentifier::ToString: lower case for ToString, upper case
// for the braced GUID and a hexadecimal SID authority.
constexpr char c_lower[] = "0123456789abcdef";
constexpr char c_upper[] = "0123456789ABCDEF";

// The text form lists the bytes in this order: the first three fields are stored little-endian.
constexpr std::array<std::size_t, 16> c_textOrder = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

// Puts a dash before text positions 4, 6, 8 and 10, giving 8-4-4-4-12 digits: 32 digits plus 4
// dashes, which is the 36 reserved. For stored bytes 01 02 03 04 at the front, the text begins
// "04030201-".
std::string guidText(const std::array<std::uint8_t, 16>& bytes, const char* digits) {
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
        const std::uint8_t byte = bytes[c_textOrder[i]];
        text += digits[byte >> 4U];
        text += digits[byte & 0x0fU];
    }
    return text;
}

// FNV-1a over bytes: stable and good enough for unordered containers.
std::size_t hashBytes(const std::uint8_t* data, std::size_t size) noexcept {
    // These are FNV-1a's 64-bit offset basis and prime. Where size_t is narrower, the cast keeps
    // only the low bits.
    std::uint64_t hash = 14695981039346656037ULL;
    for (std::size_t i = 0; i < size; ++i) {
        hash ^= data[i];
        hash *= 1099511628211ULL;
    }
    return static_cast<std::size_t>(hash);
}

// Succeeds only when the whole non-empty text is a number that fits T. For example, "12x" fails
// because `end` stops short, a leading '+' or space fails in from_chars, and a value too large for
// T fails with result_out_of_range.
template <class T>
bool parseNumber(std::string_view text, T& value, int base = 10) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return error == std::errc{} && end == text.data() + text.size();
}

// The authority has six bytes, so it can hold at most 2^48 - 1.
constexpr std::uint64_t c_maxAuthority = (std::uint64_t{1} << 48U) - 1;

}  // namespace

// ---- ObjectGuid ----------------------------------------------------------------------------------------------

ObjectGuid ObjectGuid::FromBytes(std::span<const std::uint8_t> bytes) {
    if (bytes.size() != 16) {
        throw ArgumentException("An objectGUID has 16 bytes, not " + std::to_string(bytes.size()) + ".");
    }
    ObjectGuid guid;
    std::copy(bytes.begin(), bytes.end(), guid.m_bytes.begin());
    return guid;
}

ObjectGuid ObjectGuid::Parse(std::string_view text) {
    const std::string_view original = text;
    // Braces are removed only when both are there and the length is 38. "{abc" keeps its brace and
    // then fails the length check.
    if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
    const auto refuse = [original] {
        throw ArgumentException("\"" + std::string(original) +
                                "\" is not a GUID (xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx, with or without braces).");
    };
    // With exactly 36 characters, the loop's reads at `at` and `at + 1` stay in range: 16 pairs
    // plus 4 dashes ends with `at` at 36.
    if (text.size() != 36) refuse();
    ObjectGuid guid;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            if (text[at] != '-') refuse();
            ++at;
        }
        const int high = hexValue(text[at]);
        const int low = hexValue(text[at + 1]);
        if (high < 0 || low < 0) refuse();
        // Each text pair is written back through the same c_textOrder that guidText reads with.
        // Parse followed by ToString therefore gives back the same digits in lower case.
        guid.m_bytes[c_textOrder[i]] = static_cast<std::uint8_t>(high * 16 + low);
        at += 2;
    }
    return guid;
}

// The bytes are in stored order, the three first fields little-endian, just as FromBytes took
// them.
ByteArray ObjectGuid::ToBytes() const { return {m_bytes.begin(), m_bytes.end()}; }

std::string ObjectGuid::ToString() const { return guidText(m_bytes, c_lower); }

std::string ObjectGuid::ToBracedString() const {
    std::string text = "{";
    text += guidText(m_bytes, c_upper);
    text += '}';
    return text;
}

// The filter value is the 16 stored bytes, not the text form.
Filter ObjectGuid::ToFilter(std::string_view attribute) const {
    return Filter::Equal(attribute, std::string_view(reinterpret_cast<const char*>(m_bytes.data()), m_bytes.size()));
}

std::size_t ObjectGuid::GetHashCode() const noexcept { return hashBytes(m_bytes.data(), m_bytes.size()); }

// ---- SecurityIdentifier --------------------------------------------------------------------------------------

SecurityIdentifier SecurityIdentifier::FromBytes(std::span<const std::uint8_t> bytes) {
    // Revision (1), the count of sub-authorities, six bytes of authority, then four bytes per sub-authority.
    if (bytes.size() < 8 || bytes[0] != 1 || bytes[1] > 15 || bytes.size() != 8 + std::size_t{bytes[1]} * 4) {
        throw ArgumentException(
            "The bytes are not a security identifier (revision 1, at most 15 sub-authorities, "
            "8 bytes and 4 per sub-authority).");
    }
    SecurityIdentifier sid;
    // The six authority bytes are read big-endian and each sub-authority little-endian. For
    // example, 01 05 00 00 00 00 00 05 15 00 00 00 … gives revision 1, five sub-authorities,
    // authority 5 and a first sub-authority of 0x15 = 21, so the text starts "S-1-5-21".
    for (std::size_t i = 2; i < 8; ++i) sid.m_authority = (sid.m_authority << 8U) | bytes[i];
    sid.m_count = bytes[1];
    for (std::size_t n = 0; n < sid.m_count; ++n) {
        const std::size_t at = 8 + n * 4;
        sid.m_subAuthorities[n] = std::uint32_t{bytes[at]} | (std::uint32_t{bytes[at + 1]} << 8U) |
                                  (std::uint32_t{bytes[at + 2]} << 16U) | (std::uint32_t{bytes[at + 3]} << 24U);
    }
    return sid;
}

SecurityIdentifier SecurityIdentifier::Parse(std::string_view text) {
    const std::string_view original = text;
    const auto refuse = [original] {
        throw ArgumentException("\"" + std::string(original) + "\" is not a security identifier (S-1-5-21-...).");
    };
    // "S-1" alone (3 characters) is refused here. Shorter malformed texts fail when the parts are
    // parsed.
    if (text.size() < 4 || (text[0] != 'S' && text[0] != 's') || text[1] != '-') refuse();
    text.remove_prefix(2);
    std::vector<std::string_view> parts;
    // The text is split at every dash. An empty part, as in "S-1--5", then fails parseNumber,
    // because parseNumber refuses empty text.
    for (std::size_t dash = text.find('-'); dash != std::string_view::npos; dash = text.find('-')) {
        parts.push_back(text.substr(0, dash));
        text.remove_prefix(dash + 1);
    }
    parts.push_back(text);
    unsigned revision = 0;
    // Revision and authority plus 0 to 15 sub-authorities make 2 to 17 parts, the same bound
    // FromBytes keeps.
    if (parts.size() < 2 || parts.size() > 17 || !parseNumber(parts[0], revision) || revision != 1) refuse();
    SecurityIdentifier sid;
    const std::string_view authority = parts[1];
    // A "0x" authority is accepted because ToString writes authorities past 32 bits that way.
    // Either form must stay within 48 bits.
    const bool hex = authority.size() > 2 && authority[0] == '0' && (authority[1] == 'x' || authority[1] == 'X');
    if (!(hex ? parseNumber(authority.substr(2), sid.m_authority, 16) : parseNumber(authority, sid.m_authority)) ||
        sid.m_authority > c_maxAuthority) {
        refuse();
    }
    // parts.size() is at most 17, so the count is at most 15 and fits the byte.
    sid.m_count = static_cast<std::uint8_t>(parts.size() - 2);
    for (std::size_t n = 0; n < sid.m_count; ++n) {
        if (!parseNumber(parts[n + 2], sid.m_subAuthorities[n])) refuse();
    }
    return sid;
}

ByteArray SecurityIdentifier::ToBytes() const {
    // The two bytes are revision 1 and the count. Then come six authority bytes big-endian (shift
    // 40 down to 0) and each sub-authority little-endian, the exact inverse of FromBytes.
    ByteArray bytes{1, m_count};
    for (int shift = 40; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(m_authority >> shift));
    for (std::size_t n = 0; n < m_count; ++n) {
        for (unsigned shift = 0; shift < 32; shift += 8) {
            bytes.push_back(static_cast<std::uint8_t>(m_subAuthorities[n] >> shift));
        }
    }
    return bytes;
}

std::string SecurityIdentifier::ToString() const {
    std::string text = "S-1-";
    // Past 32 bits, all twelve nibbles are written, shift 44 down to 0, with leading zeros. For
    // example, authority 2^32 gives "S-1-0x000100000000".
    if (m_authority > std::numeric_limits<std::uint32_t>::max()) {
        // Windows writes an authority past 32 bits as its six bytes in hexadecimal.
        text += "0x";
        for (int shift = 44; shift >= 0; shift -= 4)
            text += c_upper[(m_authority >> static_cast<unsigned>(shift)) & 0x0fU];
    } else {
        text += std::to_string(m_authority);
    }
    for (std::size_t n = 0; n < m_count; ++n) {
        text += '-';
        text += std::to_string(m_subAuthorities[n]);
    }
    return text;
}

Filter SecurityIdentifier::ToFilter(std::string_view attribute) const {
    const ByteArray bytes = ToBytes();
    return Filter::Equal(attribute, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<std::uint32_t> SecurityIdentifier::get_Rid() const noexcept {
    // The RID is the last sub-authority. "S-1-5", with no sub-authorities, has none.
    if (m_count == 0) return std::nullopt;
    return m_subAuthorities[m_count - 1U];
}

std::size_t SecurityIdentifier::GetHashCode() const noexcept {
    // The hash is taken over the binary form, so a SID parsed from a hex authority and one parsed
    // from a decimal authority with the same value hash alike.
    const ByteArray bytes = ToBytes();
    return hashBytes(bytes.data(), bytes.size());
}

// ---- passwords ----------------------------------------------------------------------------------------------

ByteArray EncodeActiveDirectoryPassword(std::string_view password) {
    // The value is the password inside double quotes, encoded UTF-16LE. For example, "abc" becomes
    // five characters, or 10 bytes.
    std::string quoted;
    quoted.reserve(password.size() + 2);
    quoted += '"';
    quoted += password;
    quoted += '"';
    return Encoding::ForName("UTF-16LE").GetBytes(quoted);
}

// The delete of the old value comes before the add of the new one, so both go to the server as one
// modify in that order.
std::vector<Modification> ActiveDirectoryPasswordChange(std::string_view oldPassword, std::string_view newPassword) {
    return {Modification::Delete("unicodePwd", {EncodeActiveDirectoryPassword(oldPassword)}),
            Modification::Add("unicodePwd", {EncodeActiveDirectoryPassword(newPassword)})};
}

Modification ActiveDirectoryPasswordReset(std::string_view newPassword) {
    return Modification::Replace("unicodePwd", {EncodeActiveDirectoryPassword(newPassword)});
}

// ---- reasons -------------------------------------------------------------------------------------------------

std::string_view ToString(ActiveDirectoryBindReason reason) noexcept {
    // Each listed reason returns its own text. A value outside the listed ones falls through to
    // "unknown reason".
    switch (reason) {
        case ActiveDirectoryBindReason::NoSuchUser:
            return "no such user";
        case ActiveDirectoryBindReason::WrongPassword:
            return "wrong password";
        case ActiveDirectoryBindReason::LogonHoursRestricted:
            return "not permitted to log on at this time";
        case ActiveDirectoryBindReason::WorkstationRestricted:
            return "not permitted to log on at this workstation";
        case ActiveDirectoryBindReason::PasswordExpired:
            return "password expired";
        case ActiveDirectoryBindReason::AccountDisabled:
            return "account disabled";
        case ActiveDirectoryBindReason::AccountExpired:
            return "account expired";
        case ActiveDirectoryBindReason::PasswordMustChange:
            return "password must be changed";
        case ActiveDirectoryBindReason::AccountLockedOut:
            return "account locked out";
    }
    return "unknown reason";
}

std::optional<ActiveDirectoryDiagnostic> ActiveDirectoryDiagnostic::Parse(std::string_view message) {
    ActiveDirectoryDiagnostic diagnostic;
    // The message must start with exactly 8 hex digits and a ':'. For example, "80090308: LdapErr:
    // ..., data 52e, v4563" gives code 0x80090308. Anything else is not taken as an Active
    // Directory diagnostic.
    if (message.size() < 9 || message[8] != ':' || !parseNumber(message.substr(0, 8), diagnostic.code, 16)) {
        return std::nullopt;
    }
    // ", data 52e," or ", data 52e" at the end.
    static constexpr std::string_view c_data = "data ";
    // Each "data " is tried in turn. One that follows a character other than a space is skipped,
    // so "xdata 5" is not read. The value ends at the next comma or space; "52e" reads as 0x52e =
    // 1326.
    for (std::size_t at = message.find(c_data); at != std::string_view::npos; at = message.find(c_data, at + 1)) {
        if (at > 0 && message[at - 1] != ' ') continue;
        std::string_view rest = message.substr(at + c_data.size());
        rest = rest.substr(0, rest.find_first_of(", "));
        std::uint32_t data = 0;
        if (!parseNumber(rest, data, 16)) continue;
        diagnostic.data = data;
        // The number is kept as `data` either way. bindReason is set only when it equals one of
        // the listed reasons.
        switch (static_cast<ActiveDirectoryBindReason>(data)) {
            case ActiveDirectoryBindReason::NoSuchUser:
            case ActiveDirectoryBindReason::WrongPassword:
            case ActiveDirectoryBindReason::LogonHoursRestricted:
            case ActiveDirectoryBindReason::WorkstationRestricted:
            case ActiveDirectoryBindReason::PasswordExpired:
            case ActiveDirectoryBindReason::AccountDisabled:
            case ActiveDirectoryBindReason::AccountExpired:
            case ActiveDirectoryBindReason::PasswordMustChange:
            case ActiveDirectoryBindReason::AccountLockedOut:
                diagnostic.bindReason = static_cast<ActiveDirectoryBindReason>(data);
                break;
        }
        // Only the first "data " whose value parses is used.
        break;
    }
    // A message with a valid code but no readable data still yields a diagnostic, with `data` and
    // bindReason left as they were.
    return diagnostic;
}

}  // namespace Varnel::Ldap
