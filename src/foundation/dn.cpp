/*
 * Reads DN text in the LDAPv3 syntax through libldap and keeps it as RDNs, the first RDN being the
 * most specific one. RDNs and DNs are compared by keys rather than by their text. readLdapv3 is
 * the way text comes in: it refuses oversized text and NUL before libldap sees it, lets readDn
 * parse it, then checks every #hex value. A pair's key maps known type names to their OID and
 * folds the value's spaces and case, unless the value is BER. An RDN's key sorts its pairs' keys,
 * so operator== and Hash agree and ignore pair order.
 */
#include <varnel/ldap/dn.hpp>
#include <varnel/ldap/exceptions.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

#include "foundation/attribute_syntax.hpp"
#include "foundation/dn_parts.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_api.hpp"
#include "foundation/name_key.hpp"

namespace Varnel::Ldap {

namespace {

// The attribute type names RFC 4514 (section 3) lists, and their long forms, with their OIDs: a DN may
// name a type either way.
constexpr std::array<std::pair<std::string_view, std::string_view>, 18> c_knownTypes{{
    {"cn", "2.5.4.3"},
    {"commonname", "2.5.4.3"},
    {"l", "2.5.4.7"},
    {"localityname", "2.5.4.7"},
    {"st", "2.5.4.8"},
    {"stateorprovincename", "2.5.4.8"},
    {"o", "2.5.4.10"},
    {"organizationname", "2.5.4.10"},
    {"ou", "2.5.4.11"},
    {"organizationalunitname", "2.5.4.11"},
    {"c", "2.5.4.6"},
    {"countryname", "2.5.4.6"},
    {"street", "2.5.4.9"},
    {"streetaddress", "2.5.4.9"},
    {"dc", "0.9.2342.19200300.100.1.25"},
    {"domaincomponent", "0.9.2342.19200300.100.1.25"},
    {"uid", "0.9.2342.19200300.100.1.1"},
    {"userid", "0.9.2342.19200300.100.1.1"},
}};

std::string typeKey(std::string_view type) {
    std::string key = foldName(type);
    for (const auto& [name, oid] : c_knownTypes) {
        if (key == name) return std::string(oid);
    }
    return key;
}

// Leading and trailing spaces dropped and inner runs of spaces made one, then case-folded: the value as the
// case-ignoring matching rules of the common naming attributes compare it.
std::string valueKey(std::string_view value) {
    std::string spaced;
    spaced.reserve(value.size());
    bool pendingSpace = false;
    for (const char c : value) {
        if (c == ' ') {
            // A space becomes pending only after some text, so leading spaces vanish. A pending
            // space is written only before the next other character, so trailing ones vanish too:
            // "  a   b " gives "a b".
            pendingSpace = !spaced.empty();
            continue;
        }
        if (pendingSpace) spaced += ' ';
        pendingSpace = false;
        spaced += c;
    }
    return foldName(spaced);
}

// Unambiguous whatever the bytes: a type never holds a NUL, and the value is counted.
std::string pairKey(const AttributeTypeAndValue& pair) {
    // A BER value is compared byte for byte, as it stands.
    std::string value = pair.ber ? pair.value : valueKey(pair.value);
    std::string key = typeKey(pair.type);
    key += '\0';
    key += pair.ber ? '#' : '=';
    key += std::to_string(value.size());
    key += ':';
    key += value;
    return key;
}

bool isSeparator(char c) noexcept { return c == ',' || c == ';' || c == '+'; }

// For a text libldap has read: each #hex value's digits are followed by nothing but spaces up to the next
// separator. libldap stops the value at the first character that is not a hex digit and drops the rest
// ("cn=#04024869 a" reads as "cn=#04024869"), so the value read would not be the one written.
bool hexValuesEndAtSeparators(std::string_view text) noexcept {
    std::size_t i = 0;
    const std::size_t n = text.size();
    // Each pass starts at a type: it finds the '=' that ends it, then skips that pair's value up
    // to the separator after it.
    while (i < n) {
        const std::size_t equals = text.find('=', i);  // a type holds no '=' and no escape
        if (equals == std::string_view::npos) return true;
        i = equals + 1;
        while (i < n && text[i] == ' ') ++i;
        if (i < n && text[i] == '#') {
            ++i;
            while (i < n && std::isxdigit(static_cast<unsigned char>(text[i])) != 0) ++i;
            while (i < n && text[i] == ' ') ++i;
            // After the digits and spaces, only the end of the text or a separator may follow; ++i
            // then steps past that separator, or past the end, which ends the loop.
            if (i < n && !isSeparator(text[i])) return false;
            ++i;
            continue;
        }
        while (i < n && !isSeparator(text[i])) i += text[i] == '\\' ? 2U : 1U;
        ++i;
    }
    return true;
}

std::vector<std::vector<AttributeTypeAndValue>> readLdapv3(std::string_view text) {
    // The size and NUL checks come before libldap: the text reaches it as a C string, which a NUL
    // would cut short.
    if (text.size() > DistinguishedName::MaxTextSize) {
        throw ArgumentException("The DN text is " + std::to_string(text.size()) + " bytes long; DN texts longer than " +
                                std::to_string(DistinguishedName::MaxTextSize) + " bytes are not read.");
    }
    if (text.find('\0') != std::string_view::npos) {
        throw ArgumentException("The DN holds a NUL character; a DN writes it \\00.");
    }
    std::vector<std::vector<AttributeTypeAndValue>> rdns;
    LdapApi& api = *defaultLdapApi();
    // libldap's own parse comes first, so text that is no DN at all gets libldap's reason; the BER
    // and trailing-text checks below only see what it accepted.
    const int rc = readDn(api, std::string(text), LDAP_DN_FORMAT_LDAPV3, rdns);
    if (rc != LDAP_SUCCESS) {
        throw ArgumentException("The text " + quoted(text, 200) +
                                " is not a distinguished name in the LDAPv3 syntax (RFC 4514: type=value pairs "
                                "joined by ',', special characters in values escaped with '\\'); libldap: " +
                                api.ldap_err2string(rc) + ".");
    }
    const auto berRefused = [&](const std::string& why) {
        return ArgumentException("The text " + quoted(text, 200) +
                                 " is not a distinguished name in the LDAPv3 syntax: " + why + ".");
    };
    for (const auto& pairs : rdns) {
        for (const AttributeTypeAndValue& pair : pairs) {
            if (pair.ber && !isOneBerElement(pair.value)) {
                throw berRefused("the #hex value of " + quoted(pair.type) +
                                 " is not one BER element (tag, length and as many content bytes as the length "
                                 "says)");
            }
        }
    }
    if (!hexValuesEndAtSeparators(text)) throw berRefused("a #hex value is followed by more than spaces");
    return rdns;
}

}  // namespace

// ---- RelativeDistinguishedName

RelativeDistinguishedName::RelativeDistinguishedName(std::vector<AttributeTypeAndValue> pairs)
    : m_pairs(std::move(pairs)) {
    if (m_pairs.empty()) throw ArgumentException("An RDN needs at least one attribute type and value.");
    for (const AttributeTypeAndValue& pair : m_pairs) {
        if (!isOid(pair.type)) {
            throw ArgumentException("The RDN type " + quoted(pair.type) +
                                    " is not an attribute type name or numeric OID.");
        }
        if (pair.ber && !isOneBerElement(pair.value)) {
            throw ArgumentException("The BER value of the RDN type " + quoted(pair.type) +
                                    " is not one BER element (tag, length and as many content bytes as the length "
                                    "says).");
        }
    }
}

RelativeDistinguishedName::RelativeDistinguishedName(std::string_view type, std::string_view value)
    : RelativeDistinguishedName(std::vector<AttributeTypeAndValue>{{std::string(type), std::string(value)}}) {}

RelativeDistinguishedName RelativeDistinguishedName::Parse(std::string_view text) {
    auto rdns = readLdapv3(text);
    // The root DN "" reads as no RDN and "cn=a,dc=b" as two: both are refused here.
    if (rdns.size() != 1) {
        throw ArgumentException("The text " + quoted(text, 200) + " is not one RDN: it holds " +
                                std::to_string(rdns.size()) + ".");
    }
    // readLdapv3 has already checked each BER value, so the pairs are handed on with the Trusted
    // tag.
    return RelativeDistinguishedName(std::move(rdns.front()), Trusted{});
}

std::string RelativeDistinguishedName::ToString() const {
    std::string text;
    appendRdn(text, m_pairs);
    return text;
}

std::string RelativeDistinguishedName::key() const {
    if (m_pairs.size() == 1) return pairKey(m_pairs.front());
    std::vector<std::string> keys;
    keys.reserve(m_pairs.size());
    for (const AttributeTypeAndValue& pair : m_pairs) keys.push_back(pairKey(pair));
    // Sorting makes the key independent of the order of the pairs: "cn=A+sn=B" and "sn=B+CN=a"
    // give the same key.
    std::sort(keys.begin(), keys.end());
    std::string key;
    for (const std::string& k : keys) key += k;
    return key;
}

bool operator==(const RelativeDistinguishedName& a, const RelativeDistinguishedName& b) {
    // The count is compared first, which is cheap, then the keys.
    return a.m_pairs.size() == b.m_pairs.size() && a.key() == b.key();
}

// ---- DistinguishedName

DistinguishedName::DistinguishedName(std::string_view text) : DistinguishedName(Parse(text)) {}

DistinguishedName DistinguishedName::Parse(std::string_view text) {
    auto rdns = readLdapv3(text);
    std::vector<RelativeDistinguishedName> parsed;
    parsed.reserve(rdns.size());
    // Each RDN is built with the Trusted tag, as in RelativeDistinguishedName::Parse; the root DN
    // "" gives a DN with no RDN.
    for (auto& pairs : rdns) parsed.push_back(RelativeDistinguishedName(std::move(pairs), Rdn::Trusted{}));
    return DistinguishedName(std::move(parsed));
}

DistinguishedName DistinguishedName::Parent() const {
    if (m_rdns.empty()) throw InvalidOperationException("The root DN has no parent.");
    // The first RDN is the most specific one, so the parent drops it: the parent of "cn=a, dc=x"
    // is "dc=x", and the parent of "dc=x" is the root DN.
    return DistinguishedName(std::vector<RelativeDistinguishedName>(m_rdns.begin() + 1, m_rdns.end()));
}

DistinguishedName DistinguishedName::Child(const RelativeDistinguishedName& rdn) const {
    std::vector<RelativeDistinguishedName> rdns;
    rdns.reserve(m_rdns.size() + 1);
    // The new RDN goes in front, as the most specific one.
    rdns.push_back(rdn);
    rdns.insert(rdns.end(), m_rdns.begin(), m_rdns.end());
    return DistinguishedName(std::move(rdns));
}

bool DistinguishedName::IsDescendantOf(const DistinguishedName& ancestor) const {
    // Only strictly deeper DNs qualify, so a DN is not its own descendant; with the root DN as
    // ancestor, this holds for every other DN.
    if (m_rdns.size() <= ancestor.m_rdns.size()) return false;
    // The ancestor's RDNs must equal the last ones of this DN, compared by key: "cn=a, dc=x" lies
    // under "DC=X".
    return std::equal(ancestor.m_rdns.begin(), ancestor.m_rdns.end(),
                      m_rdns.end() - static_cast<std::ptrdiff_t>(ancestor.m_rdns.size()));
}

std::string DistinguishedName::ToString() const {
    std::string text;
    for (const RelativeDistinguishedName& rdn : m_rdns) {
        // RDNs are joined by c_rdnSeparator in stored order, the most specific first; the root DN
        // gives "".
        if (!text.empty()) text += c_rdnSeparator;
        appendRdn(text, rdn.get_Pairs());
    }
    return text;
}

std::string DistinguishedName::EscapeValue(std::string_view value) {
    std::string text;
    appendDnValue(text, value);
    return text;
}

std::size_t DistinguishedName::Hash() const {
    std::size_t hash = m_rdns.size();
    for (const RelativeDistinguishedName& rdn : m_rdns) {
        // Starting from the RDN count, each RDN's key is mixed into the running value in order. It
        // is the same key operator== compares by, so equal DNs hash equal.
        hash ^= std::hash<std::string>{}(rdn.key()) + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2);
    }
    return hash;
}

// Vector equality compares the counts, then each RDN with the RDN operator==, that is, by key.
bool operator==(const DistinguishedName& a, const DistinguishedName& b) { return a.m_rdns == b.m_rdns; }

}  // namespace Varnel::Ldap
