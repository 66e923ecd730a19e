#include "foundation/dn_parts.hpp"

#include <unicode/utf8.h>

#include <cstdint>

#include "foundation/ldap_api.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

class ParsedDn {
public:
    ParsedDn(LdapApi& api, const std::string& text, unsigned format) noexcept : m_api(&api) {
        m_rc = api.ldap_str2dn(text.c_str(), &m_dn, format);
        if (m_rc != LDAP_SUCCESS) m_dn = nullptr;
    }
    ParsedDn(const ParsedDn&) = delete;
    ParsedDn& operator=(const ParsedDn&) = delete;
    ~ParsedDn() {
        if (m_dn != nullptr) m_api->ldap_dnfree(m_dn);
    }
    int rc() const noexcept { return m_rc; }
    LDAPDN get() const noexcept { return m_dn; }

private:
    LdapApi* m_api;
    LDAPDN m_dn = nullptr;
    int m_rc = LDAP_SUCCESS;
};

std::string textOf(const berval& bv) { return bv.bv_val ? std::string(bv.bv_val, bv.bv_len) : std::string(); }

std::vector<NamingValue> pairsOf(LDAPRDN rdn) {
    std::vector<NamingValue> pairs;
    for (LDAPAVA** ava = rdn; *ava != nullptr; ++ava) {
        pairs.push_back(NamingValue{textOf((*ava)->la_attr), textOf((*ava)->la_value),
                                    ((*ava)->la_flags & LDAP_AVA_BINARY) != 0});
    }
    return pairs;
}

constexpr char c_upperHex[] = "0123456789ABCDEF";
constexpr char c_lowerHex[] = "0123456789abcdef";

void appendHexEscape(std::string& out, unsigned char byte) {
    out += '\\';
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
    rdns.clear();
    if (parsed.get() != nullptr) {
        for (LDAPRDN* rdn = parsed.get(); *rdn != nullptr; ++rdn) rdns.push_back(pairsOf(*rdn));
    }
    return LDAP_SUCCESS;
}

std::optional<DnParts> parseDn(LdapApi& api, const std::string& dn) {
    const ParsedDn parsed(api, dn, LDAP_DN_FORMAT_LDAP);
    if (parsed.get() == nullptr || parsed.get()[0] == nullptr) return std::nullopt;
    DnParts parts;
    for (LDAPRDN* rdn = parsed.get(); *rdn != nullptr; ++rdn) {
        std::vector<NamingValue> pairs = pairsOf(*rdn);
        std::string text;
        appendRdn(text, pairs);
        parts.rdns.push_back(std::move(text));
        if (rdn == parsed.get()) parts.naming = std::move(pairs);
    }
    return parts;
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
        out += pair.type;
        out += '=';
        if (pair.ber) {
            out += '#';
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
