#include "foundation/dn_parts.hpp"

#include "foundation/ldap_api.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

class ParsedDn {
public:
    ParsedDn(LdapApi& api, const std::string& text) noexcept : m_api(&api) {
        if (api.ldap_str2dn(text.c_str(), &m_dn, LDAP_DN_FORMAT_LDAP) != LDAP_SUCCESS) m_dn = nullptr;
    }
    ParsedDn(const ParsedDn&) = delete;
    ParsedDn& operator=(const ParsedDn&) = delete;
    ~ParsedDn() {
        if (m_dn != nullptr) m_api->ldap_dnfree(m_dn);
    }
    LDAPDN get() const noexcept { return m_dn; }

private:
    LdapApi* m_api;
    LDAPDN m_dn = nullptr;
};

std::string textOf(const berval& bv) { return bv.bv_val ? std::string(bv.bv_val, bv.bv_len) : std::string(); }

}  // namespace

std::optional<DnParts> parseDn(LdapApi& api, const std::string& dn) {
    const ParsedDn parsed(api, dn);
    if (parsed.get() == nullptr || parsed.get()[0] == nullptr) return std::nullopt;
    DnParts parts;
    for (LDAPRDN* rdn = parsed.get(); *rdn != nullptr; ++rdn) {
        char* text = nullptr;
        if (api.ldap_rdn2str(*rdn, &text, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PRETTY) != LDAP_SUCCESS) return std::nullopt;
        const LdapString owner(api, text);
        parts.rdns.emplace_back(text ? text : "");
    }
    for (LDAPAVA** ava = parsed.get()[0]; *ava != nullptr; ++ava) {
        parts.naming.push_back(NamingValue{textOf((*ava)->la_attr), textOf((*ava)->la_value)});
    }
    return parts;
}

}  // namespace Varnel::Ldap
