// libldap bounds the TCP connect by the handle's network timeout, but reads the TLS handshake of an ldaps://
// server, and the one that follows a StartTLS, without limit: a server that takes the connection and never
// answers it would hold the caller forever. A watchdog thread ends such a handshake at the network timeout
// by shutting its socket down, and the attempt returns LDAP_TIMEOUT.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include <sys/time.h>

#include <lber.h>
#include <ldap.h>

namespace Varnel::Ldap {

/// Shuts down the socket it watches once `limit` has passed since it was made, unless released or ended
/// before. The socket is only ever shut down while it is watched.
class ConnectWatchdog {
public:
    /// Starts the watchdog's thread; std::system_error when there is no thread to be had.
    explicit ConnectWatchdog(const timeval& limit);
    ConnectWatchdog(const ConnectWatchdog&) = delete;
    ConnectWatchdog& operator=(const ConnectWatchdog&) = delete;
    /// Ends the watch at once, deadline or not.
    ~ConnectWatchdog();

    void watch(ber_socket_t fd) noexcept;
    void release() noexcept;
    /// True once the deadline passed while a socket was watched, and it was shut down.
    bool fired() noexcept;

private:
    void run() noexcept;

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_deadline;
    ber_socket_t m_fd = -1;
    bool m_finished = false;
    bool m_fired = false;
    std::thread m_thread;  // last: it starts once everything it reads is made
};

/// True when a list of URIs (LDAP_OPT_URI) names an ldaps:// server, whose connection starts with a TLS
/// handshake; the scheme in any letter case.
bool namesTlsServer(std::string_view uris) noexcept;

namespace libldap {

/// ldap_connect, with the TLS handshake of an ldaps:// server ended at the handle's network timeout
/// (LDAP_TIMEOUT). Without a network timeout, or a thread for the watchdog, libldap's own bounds only.
int connectBounded(LDAP* ld);

/// ldap_start_tls_s: the server's answer is awaited within the handle's operation timeout, and the handshake
/// that follows is ended at the network timeout like an ldaps:// one (LDAP_TIMEOUT).
int startTlsBounded(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls);

}  // namespace libldap

}  // namespace Varnel::Ldap
