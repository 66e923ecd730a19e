// Cancelling a stream's search from another thread (RFC 3909). The canceller sends on a second handle of the
// stream's connection (ldap_dup), held only while the search runs: libldap is safe to use from two threads,
// the client's request chain (observer, tests' recorder) is not, so it goes through the production binding
// and nothing of the client's. The stream's own thread reads the outcome: the search ends with code 118.
#pragma once

#include <memory>
#include <mutex>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

class CancelTarget {
public:
    CancelTarget() noexcept : m_api(defaultLdapApi()) {}
    CancelTarget(const CancelTarget&) = delete;
    CancelTarget& operator=(const CancelTarget&) = delete;
    ~CancelTarget() { close(); }

    /// The search now runs as request `msgid` on `ld` (each page is a request of its own).
    void open(LDAP* ld, int msgid) noexcept {
        const std::lock_guard lock(m_mutex);
        if (m_handle == nullptr) m_handle = m_api->ldap_dup(ld);
        m_msgid = msgid;
    }
    /// The search no longer runs: a cancel asked for from now on sends nothing. Returns the message id of the
    /// cancel request sent, if one was (its answer is the caller's to read), else -1.
    int close() noexcept {
        const std::lock_guard lock(m_mutex);
        if (m_handle != nullptr) (void)m_api->ldap_unbind(m_handle);  // the last handle closes the connection
        m_handle = nullptr;
        m_msgid = -1;
        return std::exchange(m_cancelMsgid, -1);
    }
    /// Sends the cancel request for the running search; false when none runs or it could not be sent.
    bool cancel() noexcept {
        const std::lock_guard lock(m_mutex);
        if (m_handle == nullptr || m_msgid < 0 || m_cancelMsgid >= 0) return false;
        int sent = -1;
        if (m_api->ldap_cancel(m_handle, m_msgid, nullptr, nullptr, &sent) != LDAP_SUCCESS) return false;
        m_cancelMsgid = sent;
        m_requested = true;
        return true;
    }
    /// A cancel was sent for this stream.
    [[nodiscard]] bool requested() const noexcept {
        const std::lock_guard lock(m_mutex);
        return m_requested;
    }

private:
    std::shared_ptr<LdapApi> m_api;
    mutable std::mutex m_mutex;
    LDAP* m_handle = nullptr;
    int m_msgid = -1;
    int m_cancelMsgid = -1;
    bool m_requested = false;
};

}  // namespace Varnel::Ldap
