/*
 * Converts between DN text and pairs. ParsedDn owns what ldap_str2dn builds and frees it; readDn
 * and parseDn copy its RDNs into NamingValue vectors before it goes. appendRdn and appendDnValue
 * write pairs back in the RFC 4514 form with escapes. isOneBerElement checks that a #hex value is
 * a single BER element of exactly its own length.
 */
#include "foundation/dn_parts.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "foundation/ldap_api.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

// Owns the LDAPDN that one ldap_str2dn call builds and frees it through the same LdapApi; it
// cannot be copied, so nothing frees it twice.
class ParsedDn {
public:
    // libldap's parser takes time that grows with the square of the number of RDNs: a longer text is
    // refused before it gets there.
    ParsedDn(LdapApi& api, const std::string& text, unsigned format) noexcept : m_api(&api) {
        if (text.size() > DistinguishedName::MaxTextSize) {
            m_rc = LDAP_DECODING_ERROR;
            return;
        }
        m_rc = api.ldap_str2dn(text.c_str(), &m_dn, format);
        // On failure the pointer is set back to null, so the destructor frees only what a
        // successful parse built.
        if (m_rc != LDAP_SUCCESS) m_dn = nullptr;
    }
    ParsedDn(const ParsedDn&) = delete;
    ParsedDn& operator=(const ParsedDn&) = delete;
    ~ParsedDn() {
        if (m_dn != nullptr) m_api->ldap_dnfree(m_dn);
    }
    [[nodiscard]] int rc() const noexcept { return m_rc; }
    [[nodiscard]] LDAPDN get() const noexcept { return m_dn; }

private:
    LdapApi* m_api;
    LDAPDN m_dn = nullptr;
    int m_rc = LDAP_SUCCESS;
};

std::string textOf(const berval& bv) { return bv.bv_val ? std::string(bv.bv_val, bv.bv_len) : std::string(); }

std::vector<NamingValue> pairsOf(LDAPRDN rdn) {
    std::vector<NamingValue> pairs;
    // The AVA array ends with a null pointer; a pair counts as BER when libldap flagged its value
    // LDAP_AVA_BINARY.
    for (LDAPAVA** ava = rdn; *ava != nullptr; ++ava) {
        pairs.push_back(
            NamingValue{textOf((*ava)->la_attr), textOf((*ava)->la_value), ((*ava)->la_flags & LDAP_AVA_BINARY) != 0});
    }
    return pairs;
}

constexpr char c_upperHex[] = "0123456789ABCDEF";
constexpr char c_lowerHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, unsigned char byte) {
    out += '\\';
    // The high nibble comes first, then the low one: byte 0x2C writes "\2C".
    out += c_upperHex[byte >> 4];
    out += c_upperHex[byte & 0x0F];
}

constexpr bool isSpecial(char c) noexcept {
    switch (c) {
        case ',':
        case '+':
        case '"':
        case '\\':
        case '<':
        case '>':
        case ';':
        case '=':
            return true;
        default:
            return false;
    }
}

}  // namespace

int readDn(LdapApi& api, const std::string& dn, unsigned format, std::vector<std::vector<NamingValue>>& rdns) {
    const ParsedDn parsed(api, dn, format);
    if (parsed.rc() != LDAP_SUCCESS) return parsed.rc();
    // rdns is cleared only after a successful parse, so on failure the caller's vector is left as
    // it was. The root DN "" gives no LDAPDN and so no RDN.
    rdns.clear();
    if (parsed.get() != nullptr) {
        for (LDAPRDN* rdn = parsed.get(); *rdn != nullptr; ++rdn) rdns.push_back(pairsOf(*rdn));
    }
    return LDAP_SUCCESS;
}

std::optional<DnParts> parseDn(LdapApi& api, const std::string& dn) {
    const ParsedDn parsed(api, dn, LDAP_DN_FORMAT_LDAP);
    // A failed parse leaves a null LDAPDN, so both a failure and a DN without RDNs give nothing.
    if (parsed.get() == nullptr || parsed.get()[0] == nullptr) return std::nullopt;
    DnParts parts;
    for (LDAPRDN* rdn = parsed.get(); *rdn != nullptr; ++rdn) {
        std::vector<NamingValue> pairs = pairsOf(*rdn);
        std::string text;
        appendRdn(text, pairs);
        parts.rdns.push_back(std::move(text));
        // Only the first RDN's pairs are kept as the naming pairs; they are moved only after
        // appendRdn has read them.
        if (rdn == parsed.get()) parts.naming = std::move(pairs);
    }
    return parts;
}

// X.690: identifier octets (a high tag number continues while bit 8 is set, and its first octet is not
// 0x80), length octets (short form, or 0x81-0xFE and that many octets of length), then the contents. The
// indefinite form (0x80) is refused: a DN's BER value is one self-contained element of known size.
bool isOneBerElement(std::string_view bytes) noexcept {
    const auto* b = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    if (n == 0) return false;
    // Low five bits all set mark a high tag number, whose octets follow until one without bit 8.
    if ((b[i++] & 0x1F) == 0x1F) {
        if (i >= n || b[i] == 0x80) return false;
        while (i < n && (b[i] & 0x80) != 0) ++i;
        if (i >= n) return false;
        ++i;
    }
    if (i >= n) return false;
    const std::uint8_t first = b[i++];
    std::size_t length = first;
    if (first >= 0x80) {
        if (first == 0x80 || first == 0xFF) return false;
        const std::size_t octets = first & 0x7F;
        if (octets > n - i) return false;
        length = 0;
        for (std::size_t k = 0; k < octets; ++k) {
            // Before each shift, a length above n / 256 would come out above n after it, so the
            // element cannot fit; the loop stops before the length can overflow.
            if (length > (n >> 8)) return false;  // already more than the bytes there are
            length = (length << 8) | b[i++];
        }
    }
    // The length must cover exactly the bytes left: 04 02 48 69 is one element, 04 02 48 69 00 is
    // not.
    return length == n - i;
}

void appendDnValue(std::string& out, std::string_view value) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(value.data());
    const auto length = static_cast<std::int64_t>(value.size());
    out.reserve(out.size() + value.size());
    for (std::int64_t i = 0; i < length;) {
        const std::int64_t start = i;
        const auto byte = bytes[i];
        if (byte < 0x80) {
            ++i;
            // Only the first and last byte can be an edge space: " a b " writes "\20a b\20".
            const bool edgeSpace = byte == ' ' && (start == 0 || i == length);
            if (byte < 0x20 || byte == 0x7F || isSpecial(static_cast<char>(byte)) || edgeSpace ||
                (byte == '#' && start == 0)) {
                appendHexEscape(out, byte);
            } else {
                out += static_cast<char>(byte);
            }
            continue;
        }
        UChar32 c;
        // U8_NEXT advances i past one sequence and sets c negative when it is ill-formed: a lone
        // 0xC3 at the end writes "\C3", while the pair C3 A9 is copied as it is.
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            // Not well-formed: each byte of the ill-formed sequence is written escaped.
            for (std::int64_t k = start; k < i; ++k) appendHexEscape(out, bytes[k]);
        } else {
            out.append(value.data() + start, static_cast<std::size_t>(i - start));
        }
    }
}

void appendRdn(std::string& out, std::span<const NamingValue> pairs) {
    bool first = true;
    for (const NamingValue& pair : pairs) {
        if (!first) out += '+';
        first = false;
        // The type is written as it stands, without escapes.
        out += pair.type;
        out += '=';
        if (pair.ber) {
            out += '#';
            // Bytes 04 01 41 write "#040141".
            for (const char c : pair.value) {
                const auto byte = static_cast<unsigned char>(c);
                out += c_lowerHex[byte >> 4];
                out += c_lowerHex[byte & 0x0F];
            }
        } else {
            appendDnValue(out, pair.value);
        }
    }
}

}  // namespace Varnel::Ldap
