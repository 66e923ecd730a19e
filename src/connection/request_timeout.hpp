// The handle's request timeout (LDAP_OPT_TIMEOUT) set for the length of one call, then put back.
#pragma once

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

class RequestTimeout {
public:
    RequestTimeout(LdapApi& api, LDAP* ld, const timeval& limit) : m_api(api), m_ld(ld) {
        timeval* before = nullptr;
        if (api.ldap_get_option(ld, LDAP_OPT_TIMEOUT, &before) == LDAP_OPT_SUCCESS && before != nullptr) {
            m_before = *before;
            api.ldap_memfree(before);
        }
        (void)api.ldap_set_option(ld, LDAP_OPT_TIMEOUT, &limit);
    }
    RequestTimeout(const RequestTimeout&) = delete;
    RequestTimeout& operator=(const RequestTimeout&) = delete;
    ~RequestTimeout() { (void)m_api.ldap_set_option(m_ld, LDAP_OPT_TIMEOUT, &m_before); }

private:
    LdapApi& m_api;
    LDAP* m_ld;
    timeval m_before{-1, 0};  // libldap's "no limit"
};

}  // namespace Varnel::Ldap
