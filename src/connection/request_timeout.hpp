// Timeouts as libldap takes them, and the handle's request timeout (LDAP_OPT_TIMEOUT) set for the length of
// one call, then put back.
#pragma once

#include <chrono>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

/// A duration as libldap's timeouts take it; zero or less is libldap's "no limit".
inline timeval timevalOf(std::chrono::milliseconds d) noexcept {
    if (d <= std::chrono::milliseconds::zero()) return timeval{-1, 0};
    return timeval{static_cast<time_t>(d.count() / 1000), static_cast<suseconds_t>((d.count() % 1000) * 1000)};
}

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
