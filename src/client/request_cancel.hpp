// Cancelling what a stream or a batch has in flight, from another thread (RFC 3909). The canceller sends on a
// second handle of the connection (ldap_dup), held only while the work runs: libldap is safe to use from two
// threads, the client's request chain (observer, tests' recorder) is not, so it goes through the production
// binding and nothing of the client's. The owner's thread reads the outcome: cancelled requests end with code
// 118, and nothing more is sent once a cancel was asked for.
#pragma once

#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

class CancelTarget {
public:
    CancelTarget() noexcept : m_api(defaultLdapApi()) {}
    CancelTarget(const CancelTarget&) = delete;
    CancelTarget& operator=(const CancelTarget&) = delete;
    ~CancelTarget() { (void)close(); }

    /// Work begins on `ld`: a cancel asked for from now on reaches it.
    void open(LDAP* ld) noexcept {
        const std::lock_guard lock(m_mutex);
        if (m_handle == nullptr) m_handle = m_api->ldap_dup(ld);
    }
    /// Request `msgid` was sent and waits for its answer; when a cancel was asked for already, it is cancelled.
    void running(int msgid) noexcept {
        const std::lock_guard lock(m_mutex);
        m_running.push_back(msgid);
        if (m_requested) send(msgid);
    }
    /// Request `msgid` has its answer.
    void finished(int msgid) noexcept {
        const std::lock_guard lock(m_mutex);
        std::erase(m_running, msgid);
    }
    /// The answer to the cancel request `msgid` was read (by a reader of any answer): no one waits for it.
    void answered(int msgid) noexcept {
        const std::lock_guard lock(m_mutex);
        std::erase(m_cancels, msgid);
    }
    /// The work has ended: the second handle goes (the last handle of a connection closes it). Returns the
    /// message ids of the cancel requests sent, whose answers are the owner's to read.
    std::vector<int> close() noexcept {
        const std::lock_guard lock(m_mutex);
        if (m_handle != nullptr) (void)m_api->ldap_unbind(m_handle);
        m_handle = nullptr;
        m_running.clear();
        return std::exchange(m_cancels, {});
    }
    /// Asks for the work to stop: every request running is cancelled, nothing more is to be sent. False when
    /// no work runs, or a cancel was asked for already.
    bool cancel() noexcept {
        const std::lock_guard lock(m_mutex);
        if (m_handle == nullptr || m_requested) return false;
        m_requested = true;
        for (const int msgid : m_running) send(msgid);
        return true;
    }
    /// A cancel was asked for.
    [[nodiscard]] bool requested() const noexcept {
        const std::lock_guard lock(m_mutex);
        return m_requested;
    }
    /// Forgets a cancel asked for, for the next run of the same work (a batch filled again).
    void rearm() noexcept {
        const std::lock_guard lock(m_mutex);
        m_requested = false;
    }

private:
    void send(int msgid) noexcept {
        int sent = -1;
        try {
            m_cancels.reserve(m_cancels.size() + 1);
        } catch (...) {
            return;  // out of memory: the request runs to its end
        }
        if (m_api->ldap_cancel(m_handle, msgid, nullptr, nullptr, &sent) == LDAP_SUCCESS) m_cancels.push_back(sent);
    }

    std::shared_ptr<LdapApi> m_api;
    mutable std::mutex m_mutex;
    LDAP* m_handle = nullptr;
    std::vector<int> m_running;
    std::vector<int> m_cancels;
    bool m_requested = false;
};

/// Reads and drops the answers of the cancel requests `msgids` on `ld`, each within `api`'s operation timeout,
/// so that they do not wait on the connection. Never throws.
void dropCancelAnswers(LdapApi& api, LDAP* ld, const std::vector<int>& msgids) noexcept;

}  // namespace Varnel::Ldap
