// What every request on a handle runs under, for the duration of the call it is made for: SIGPIPE blocked
// (SigpipeBlock) unless every write of the handle goes out without signals (writesWithoutSignals), and the
// handle's diagnostic text and matched DN cleared first. libldap keeps the server's
// texts of the last response on the handle and does not clear them when a later request fails on the client
// side (bad filter, server gone), so what the handle holds afterwards belongs to this request.
#pragma once

#include <ldap.h>

#include <optional>

#include "foundation/quiet_writes.hpp"
#include "foundation/sigpipe_block.hpp"

namespace Varnel::Ldap::libldap {

class RequestScope {
public:
    explicit RequestScope(LDAP* ld) noexcept : m_ld(ld) {
        if (!writesWithoutSignals(ld)) m_block.emplace();
        if (ld != nullptr) {
            ::ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr);
            ::ldap_set_option(ld, LDAP_OPT_MATCHED_DN, nullptr);
        }
    }
    RequestScope(const RequestScope&) = delete;
    RequestScope& operator=(const RequestScope&) = delete;
    operator LDAP*() const noexcept { return m_ld; }

private:
    std::optional<SigpipeBlock> m_block;
    LDAP* m_ld;
};

/// Used as the handle argument of every call that may write to the socket: the temporary lives until the
/// call has returned.
inline RequestScope startRequest(LDAP* ld) noexcept { return RequestScope(ld); }

}  // namespace Varnel::Ldap::libldap
