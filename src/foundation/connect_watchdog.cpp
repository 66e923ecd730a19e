#include "foundation/connect_watchdog.hpp"

#include "foundation/request_scope.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <system_error>

namespace Varnel::Ldap {

ConnectWatchdog::ConnectWatchdog(const timeval& limit)
    : m_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(limit.tv_sec) +
                 std::chrono::microseconds(limit.tv_usec)),
      m_thread([this] { run(); }) {}

ConnectWatchdog::~ConnectWatchdog() {
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_finished = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

void ConnectWatchdog::watch(ber_socket_t fd) noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = fd;
}

void ConnectWatchdog::release() noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    m_fd = -1;
}

bool ConnectWatchdog::fired() noexcept {
    const std::lock_guard<std::mutex> lock(m_mutex);
    return m_fired;
}

void ConnectWatchdog::run() noexcept {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_wake.wait_until(lock, m_deadline, [this] { return m_finished; });
    if (m_finished || m_fd < 0) return;
    (void)::shutdown(m_fd, SHUT_RDWR);
    m_fired = true;
}

bool namesTlsServer(std::string_view uris) noexcept {
    constexpr std::string_view scheme = "ldaps://";
    return std::search(uris.begin(), uris.end(), scheme.begin(), scheme.end(),
                       [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }) != uris.end();
}

namespace libldap {

namespace {

// The handle's LDAP_OPT_NETWORK_TIMEOUT; absent when there is none (tv_sec < 0).
std::optional<timeval> networkTimeout(LDAP* ld) noexcept {
    timeval* timeout = nullptr;
    std::optional<timeval> limit;
    if (::ldap_get_option(ld, LDAP_OPT_NETWORK_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS && timeout != nullptr) {
        if (timeout->tv_sec >= 0) limit = *timeout;
        ::ldap_memfree(timeout);
    }
    return limit;
}

bool connectsWithTls(LDAP* ld) noexcept {
    char* uris = nullptr;
    if (::ldap_get_option(ld, LDAP_OPT_URI, &uris) != LDAP_OPT_SUCCESS || uris == nullptr) return false;
    const bool tls = namesTlsServer(uris);
    ::ldap_memfree(uris);
    return tls;
}

// libldap reports the socket once the TCP connection stands (lc_add) and before it closes it (lc_del), so the
// watchdog only ever shuts down this attempt's socket, and only while it is open. libldap calls these on the
// thread that runs ldap_connect: the watchdog of the attempt in progress there, if any.
thread_local ConnectWatchdog* t_watchdog = nullptr;

int watchConnection(LDAP* /*ld*/, Sockbuf* sb, LDAPURLDesc* /*server*/, struct sockaddr* /*address*/,
                    struct ldap_conncb* /*callback*/) {
    ber_socket_t fd = -1;
    if (t_watchdog != nullptr && ::ber_sockbuf_ctrl(sb, LBER_SB_OPT_GET_FD, &fd) > 0 && fd >= 0) {
        t_watchdog->watch(fd);
    }
    return 0;
}

void releaseConnection(LDAP* /*ld*/, Sockbuf* /*sb*/, struct ldap_conncb* /*callback*/) {
    if (t_watchdog != nullptr) t_watchdog->release();
}

// Holds nothing of any handle or call, so it stays valid whatever libldap keeps of it.
ldap_conncb watchdogCallback{&watchConnection, &releaseConnection, nullptr};

// An attempt the watchdog ended fails with LDAP_TIMEOUT, also when the handshake ended just as the deadline
// passed: its socket is shut down.
int timedOutIfFired(LDAP* ld, ConnectWatchdog& watchdog, int rc) noexcept {
    watchdog.release();
    if (!watchdog.fired()) return rc;
    rc = LDAP_TIMEOUT;
    (void)::ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
}

}  // namespace

int connectBounded(LDAP* ld) {
    const RequestScope request(ld);
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    const std::optional<timeval> limit = networkTimeout(ld);
    if (!limit || !connectsWithTls(ld)) return ::ldap_connect(ld);
    std::optional<ConnectWatchdog> watchdog;
    try {
        watchdog.emplace(*limit);
    } catch (const std::system_error&) {
        return ::ldap_connect(ld);  // no thread to be had: libldap's own bounds only
    }
    if (::ldap_set_option(ld, LDAP_OPT_CONNECT_CB, &watchdogCallback) != LDAP_OPT_SUCCESS) return ::ldap_connect(ld);
    t_watchdog = &*watchdog;
    const int rc = ::ldap_connect(ld);
    t_watchdog = nullptr;
    (void)::ldap_get_option(ld, LDAP_OPT_CONNECT_CB, &watchdogCallback);  // removes it from the handle
    return timedOutIfFired(ld, *watchdog, rc);
}

int startTlsBounded(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    const RequestScope request(ld);
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    const std::optional<timeval> limit = networkTimeout(ld);
    ber_socket_t fd = -1;
    if (!limit || ::ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) {
        return ::ldap_start_tls_s(ld, serverctrls, clientctrls);
    }
    std::optional<ConnectWatchdog> watchdog;
    try {
        watchdog.emplace(*limit);
    } catch (const std::system_error&) {
        return ::ldap_start_tls_s(ld, serverctrls, clientctrls);
    }
    watchdog->watch(fd);
    const int rc = ::ldap_start_tls_s(ld, serverctrls, clientctrls);
    return timedOutIfFired(ld, *watchdog, rc);
}

}  // namespace libldap

}  // namespace Varnel::Ldap
