// libldap offers some classic calls (ldap_init, ldap_get_values_len, ldap_result2error among them) only as
// deprecated declarations; they are still part of its ABI, so they are used directly. The requests of the
// seam keep the classic synchronous signatures, but are sent with libldap's asynchronous calls and waited for
// here (see runRequest): libldap's synchronous calls leave a request that timed out outstanding on the
// connection. ldap_sslinit has no libldap counterpart and is rebuilt on ldap_initialize.
#define LDAP_DEPRECATED 1

#include "foundation/ldap_api.hpp"

#include "foundation/message_framing.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace Varnel::Ldap {

namespace {

// One host of a host list as a URI authority: IPv6 literals are bracketed; a host that names its own port
// keeps it.
std::string hostAuthority(std::string_view host, int port) {
    const std::string portText = std::to_string(port);
    const auto colons = std::count(host.begin(), host.end(), ':');
    std::string out;
    out.reserve(host.size() + portText.size() + 3);
    if (!host.empty() && host.front() == '[') {
        out.append(host);
        if (host.find("]:") == std::string_view::npos) out.append(":").append(portText);
    } else if (colons > 1) {  // a bare IPv6 literal
        out.append("[").append(host).append("]:").append(portText);
    } else {
        out.append(host);
        if (colons == 0) out.append(":").append(portText);
    }
    return out;
}

// libldap writes to the socket with plain write(): when the server has closed the connection (it does so
// when a request exceeds its size limit, while the request is still being written), the kernel raises
// SIGPIPE, whose default action ends the caller's process. While a request runs, SIGPIPE is blocked for the
// calling thread; a SIGPIPE that the request raised is consumed before unblocking, so the request only
// fails with libldap's result code. A SIGPIPE pending before the call is left for the caller, and a thread
// that blocks SIGPIPE itself is left alone. The process's signal disposition is never touched.
class SigpipeBlock {
public:
    SigpipeBlock() noexcept {
        ::sigemptyset(&m_pipe);
        ::sigaddset(&m_pipe, SIGPIPE);
        sigset_t before;
        if (::pthread_sigmask(SIG_BLOCK, &m_pipe, &before) != 0 || ::sigismember(&before, SIGPIPE) == 1) return;
        sigset_t pending;
        m_pendingBefore = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
        m_active = true;
    }
    SigpipeBlock(const SigpipeBlock&) = delete;
    SigpipeBlock& operator=(const SigpipeBlock&) = delete;
    ~SigpipeBlock() {
        if (!m_active) return;
        const int savedErrno = errno;
        if (!m_pendingBefore) {
            const timespec now{0, 0};
            while (::sigtimedwait(&m_pipe, nullptr, &now) < 0 && errno == EINTR) {
            }
        }
        ::pthread_sigmask(SIG_UNBLOCK, &m_pipe, nullptr);
        errno = savedErrno;
    }

private:
    sigset_t m_pipe;
    bool m_active = false;         // this object blocked SIGPIPE and unblocks it again
    bool m_pendingBefore = false;  // a SIGPIPE was pending before the request: not ours to consume
};

// One request on a handle, for the duration of the call it is passed to: SIGPIPE is blocked (SigpipeBlock),
// and the handle's diagnostic text and matched DN are cleared first. libldap keeps the server's texts of the last
// response on the handle and does not clear it when a later request fails on the client side (bad filter,
// server gone), so what the handle holds afterwards belongs to this request.
class Request {
public:
    explicit Request(LDAP* ld) noexcept : m_ld(ld) {
        if (ld != nullptr) {
            ::ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, nullptr);
            ::ldap_set_option(ld, LDAP_OPT_MATCHED_DN, nullptr);
        }
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    operator LDAP*() const noexcept { return m_ld; }

private:
    SigpipeBlock m_block;
    LDAP* m_ld;
};

// Used as the handle argument of every call that may write to the socket: the temporary lives until the
// call has returned.
Request startRequest(LDAP* ld) noexcept { return Request(ld); }

// ---- connecting: the TLS handshake bounded like the TCP connect ------------------------------------------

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

// True when the handle's servers include an ldaps:// one, whose connection starts with a TLS handshake.
bool connectsWithTls(LDAP* ld) noexcept {
    char* uris = nullptr;
    if (::ldap_get_option(ld, LDAP_OPT_URI, &uris) != LDAP_OPT_SUCCESS || uris == nullptr) return false;
    std::string text(uris);
    ::ldap_memfree(uris);
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text.find("ldaps://") != std::string::npos;
}

// Ends a connection attempt whose TLS handshake outlasts the network timeout: at the deadline the socket is
// shut down, the handshake's read returns, and the attempt fails. libldap reports the socket once the TCP
// connection stands (lc_add) and before it closes it (lc_del), so the watchdog only ever shuts down this
// attempt's socket, and only while it is open.
class ConnectWatchdog {
public:
    explicit ConnectWatchdog(const timeval& limit)
        : m_deadline(std::chrono::steady_clock::now() + std::chrono::seconds(limit.tv_sec) +
                     std::chrono::microseconds(limit.tv_usec)),
          m_thread([this] { run(); }) {}
    ConnectWatchdog(const ConnectWatchdog&) = delete;
    ConnectWatchdog& operator=(const ConnectWatchdog&) = delete;
    ~ConnectWatchdog() {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_finished = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    void watch(ber_socket_t fd) noexcept {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_fd = fd;
    }
    void release() noexcept {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_fd = -1;
    }
    bool fired() noexcept {
        const std::lock_guard<std::mutex> lock(m_mutex);
        return m_fired;
    }

private:
    void run() noexcept {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_wake.wait_until(lock, m_deadline, [this] { return m_finished; });
        if (m_finished || m_fd < 0) return;
        (void)::shutdown(m_fd, SHUT_RDWR);
        m_fired = true;
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_deadline;
    ber_socket_t m_fd = -1;
    bool m_finished = false;
    bool m_fired = false;
    std::thread m_thread;  // last: it starts once everything it reads is made
};

// libldap calls the connection callbacks on the thread that runs ldap_connect: the watchdog of the attempt
// in progress there, if any.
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

// ---- requests: sent, then waited for within the handle's operation timeout -------------------------------

// The handle's result code: why libldap's last call on it failed.
int resultCode(LDAP* ld) noexcept {
    int rc = LDAP_OTHER;
    (void)::ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
}

// The longest wait for one request's result: the handle's LDAP_OPT_TIMEOUT (the operation timeout once
// bound, the connect timeout while connecting); absent when there is none (tv_sec < 0).
std::optional<timeval> operationTimeout(LDAP* ld) noexcept {
    timeval* timeout = nullptr;
    std::optional<timeval> limit;
    if (::ldap_get_option(ld, LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS && timeout != nullptr) {
        if (timeout->tv_sec >= 0) limit = *timeout;
        ::ldap_memfree(timeout);
    }
    return limit;
}

// The Sockbuf of the handle's connection, or null.
Sockbuf* sockbufOf(LDAP* ld) noexcept {
    Sockbuf* sb = nullptr;
    return ::ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS ? sb : nullptr;
}

// The server's notice that it is closing the connection (RFC 4511 4.4.1): an unsolicited extended response,
// message id 0.
bool noticeOfDisconnection(LDAP* ld, LDAPMessage* message) noexcept {
    if (message == nullptr || ::ldap_msgid(message) != 0 || ::ldap_msgtype(message) != LDAP_RES_EXTENDED) {
        return false;
    }
    char* oid = nullptr;
    // Leaves the notice's code and text on the handle, for the exception made from it.
    const int rc = ::ldap_parse_extended_result(ld, message, &oid, nullptr, 0);
    const bool notice = rc == LDAP_SUCCESS && oid != nullptr && std::strcmp(oid, LDAP_NOTICE_OF_DISCONNECTION) == 0;
    ::ldap_memfree(oid);
    return notice;
}

// The connection can no longer be used: the server said it is closing it, or an answer stopped half-way and
// whatever comes next would be read as its rest. The socket is shut down, libldap finds the connection gone
// at its next read, and the handle's result code says it is lost (LDAP_SERVER_DOWN): a change in progress may
// or may not have been applied, and a reconnecting client connects again at its next call. Returns -1, as
// ldap_result does for a lost connection.
int loseConnection(LDAP* ld) noexcept {
    ber_socket_t fd = -1;
    if (::ldap_get_option(ld, LDAP_OPT_DESC, &fd) == LDAP_OPT_SUCCESS && fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
    const int lost = LDAP_SERVER_DOWN;
    (void)::ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &lost);
    return -1;
}

// ldap_result, with what libldap leaves to its caller: a notice of disconnection, and a wait that ends inside
// a message, are a lost connection (-1). A wait that times out between messages returns 0.
int readResult(LDAP* ld, int msgid, int all, timeval* timeout, LDAPMessage** result) noexcept {
    const int type = ::ldap_result(ld, msgid, all, timeout, result);
    // libldap closes the connection on a notice of disconnection and fails the wait with the notice's code
    // (52, unavailable), which would read as a refusal of the request: no other failure of the wait carries
    // a code of the server's.
    if (type < 0 && resultCode(ld) > 0) return loseConnection(ld);
    // A notice handed out as it is (asked for any message).
    if (type > 0 && noticeOfDisconnection(ld, *result)) {
        ::ldap_msgfree(*result);
        *result = nullptr;
        return loseConnection(ld);
    }
    if (type == 0 && readsEndInsideMessage(sockbufOf(ld))) return loseConnection(ld);
    return type;
}

// Waits for every response to request `msgid`, at most `limit` (absent: without limit). The type of the
// result (> 0) with the responses in *res; -1 with the handle's result code saying why; 0 when the request
// was not answered in time. That request is abandoned: otherwise it would stay outstanding on the
// connection, and its late responses would pile up there. LDAP_TIMEOUT is then the handle's result code, as
// the exception made from it will read the handle.
int awaitResult(LDAP* ld, int msgid, const std::optional<timeval>& limit, LDAPMessage** res) noexcept {
    *res = nullptr;
    // tv_sec -1 waits without limit, whatever LDAP_OPT_TIMEOUT says.
    timeval wait = limit ? *limit : timeval{-1, 0};
    const int type = readResult(ld, msgid, LDAP_MSG_ALL, &wait, res);
    if (type > 0) return type;
    if (*res != nullptr) {
        ::ldap_msgfree(*res);
        *res = nullptr;
    }
    if (type < 0) return -1;
    (void)::ldap_abandon_ext(ld, msgid, nullptr, nullptr);
    const int timedOut = LDAP_TIMEOUT;
    (void)::ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &timedOut);
    return 0;
}

// One request other than a search, as its synchronous call would run it: `send` sends it and gives its
// message id; the answer is the result code of its response, LDAP_TIMEOUT when none came within the
// handle's operation timeout, or libldap's code for a failure on the client side. `parse` reads what the
// response carries besides its result code (the Who am I? identity) and leaves it for result2error.
template <class Send, class Parse>
int runRequest(LDAP* ld, Send send, Parse parse) {
    const Request request(ld);  // SIGPIPE blocked, diagnostic cleared, until the response is read
    if (ld == nullptr) return LDAP_PARAM_ERROR;
    int msgid = -1;
    const int sent = send(msgid);
    if (sent != LDAP_SUCCESS) return sent;
    LDAPMessage* result = nullptr;
    const int type = awaitResult(ld, msgid, operationTimeout(ld), &result);
    if (type == 0) return LDAP_TIMEOUT;
    if (type < 0 || result == nullptr) return resultCode(ld);
    const int parsed = parse(result);
    if (parsed != LDAP_SUCCESS) {
        ::ldap_msgfree(result);
        return parsed;
    }
    return ::ldap_result2error(ld, result, 1);
}

template <class Send>
int runRequest(LDAP* ld, Send send) {
    return runRequest(ld, send, [](LDAPMessage*) { return LDAP_SUCCESS; });
}

// A search, as ldap_search_ext_s runs it: the chain is the caller's whatever the result code (a size limit
// exceeded keeps the entries that came). Without an operation timeout on the handle, the search's own time
// limit bounds the wait, as in libldap's synchronous searches.
template <class Send>
int runSearch(LDAP* ld, const timeval* timeLimit, LDAPMessage** res, Send send) {
    const Request request(ld);
    if (res != nullptr) *res = nullptr;
    if (ld == nullptr || res == nullptr) return LDAP_PARAM_ERROR;
    int msgid = -1;
    const int sent = send(msgid);
    if (sent != LDAP_SUCCESS) return sent;
    std::optional<timeval> limit = operationTimeout(ld);
    if (!limit && timeLimit != nullptr) limit = *timeLimit;
    const int type = awaitResult(ld, msgid, limit, res);
    if (type == 0) return LDAP_TIMEOUT;
    if (type < 0 || *res == nullptr) return resultCode(ld);
    return ::ldap_result2error(ld, *res, 0);
}

}  // namespace

LDAP* LibLdapApi::ldap_init(const char* host, int port) { return ::ldap_init(host, port); }
int LibLdapApi::ldap_initialize(LDAP** ld, const char* uri) { return ::ldap_initialize(ld, uri); }
// Every connection opened here has its reads followed (watchFraming), so that a wait that ends inside a
// message is known (readResult).
int LibLdapApi::ldap_connect(LDAP* ld) {
    const int rc = connectBounded(ld);
    if (rc == LDAP_SUCCESS) watchFraming(sockbufOf(ld));
    return rc;
}
// libldap bounds the TCP connect by the handle's network timeout, but reads the TLS handshake of an ldaps://
// server without limit: a server that takes the connection and never answers it would hold the caller
// forever. A watchdog ends such a handshake at the network timeout, and the attempt returns LDAP_TIMEOUT.
int LibLdapApi::connectBounded(LDAP* ld) {
    const Request request(ld);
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
    int rc = ::ldap_connect(ld);
    t_watchdog = nullptr;
    (void)::ldap_get_option(ld, LDAP_OPT_CONNECT_CB, &watchdogCallback);  // removes it from the handle
    watchdog->release();
    if (watchdog->fired()) {
        // Also when the handshake ended just as the deadline passed: its socket is shut down.
        rc = LDAP_TIMEOUT;
        (void)::ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    }
    return rc;
}
// StartTLS: the server's answer is awaited within the handle's operation timeout, but the handshake that
// follows is read without limit, like an ldaps:// one; the same watchdog ends it at the network timeout.
int LibLdapApi::ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    const Request request(ld);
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
    int rc = ::ldap_start_tls_s(ld, serverctrls, clientctrls);
    watchdog->release();
    if (watchdog->fired()) {
        rc = LDAP_TIMEOUT;
        (void)::ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    }
    return rc;
}

LDAP* LibLdapApi::ldap_sslinit(const char* host, int port, int secure) {
    const char* scheme = secure ? "ldaps://" : "ldap://";
    std::string uri;
    std::string_view hosts = host ? host : "";
    std::size_t pos = 0;
    while (pos <= hosts.size()) {
        const auto start = hosts.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        auto end = hosts.find(' ', start);
        if (end == std::string_view::npos) end = hosts.size();
        if (!uri.empty()) uri += ' ';
        uri += scheme + hostAuthority(hosts.substr(start, end - start), port);
        pos = end;
    }
    if (uri.empty()) uri = std::string(scheme) + ":" + std::to_string(port);  // libldap's default host
    LDAP* ld = nullptr;
    if (::ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
    return ld;
}

int LibLdapApi::ldap_set_option(LDAP* ld, int option, const void* invalue) {
    return ::ldap_set_option(ld, option, invalue);
}
int LibLdapApi::ldap_get_option(LDAP* ld, int option, void* outvalue) {
    return ::ldap_get_option(ld, option, outvalue);
}
int LibLdapApi::ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) {
    // An absent password is sent as an empty one, as the classic call sends it.
    berval credentials{};
    credentials.bv_val = const_cast<char*>(passwd != nullptr ? passwd : "");
    credentials.bv_len = passwd != nullptr ? std::strlen(passwd) : 0;
    return runRequest(ld, [&](int& msgid) {
        return ::ldap_sasl_bind(ld, who, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &msgid);
    });
}
int LibLdapApi::ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism,
                                             LDAPControl** serverctrls, LDAPControl** clientctrls, unsigned flags,
                                             LDAP_SASL_INTERACT_PROC* interact, void* defaults) {
    return ::ldap_sasl_interactive_bind_s(startRequest(ld), dn, mechanism, serverctrls, clientctrls, flags, interact,
                                          defaults);
}
int LibLdapApi::ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls,
                              LDAPControl** clientctrls) {
    if (authzid != nullptr) *authzid = nullptr;
    return runRequest(
        ld, [&](int& msgid) { return ::ldap_whoami(ld, serverctrls, clientctrls, &msgid); },
        [&](LDAPMessage* result) { return ::ldap_parse_whoami(ld, result, authzid); });
}
void LibLdapApi::ber_bvfree(struct berval* bv) { ::ber_bvfree(bv); }
int LibLdapApi::ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC* proc, void* params) {
    return ::ldap_set_rebind_proc(ld, proc, params);
}
int LibLdapApi::ldap_unbind(LDAP* ld) { return ::ldap_unbind_ext_s(startRequest(ld), nullptr, nullptr); }

// The classic search has no size-limit argument: it sends the handle's LDAP_OPT_SIZELIMIT.
int LibLdapApi::ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                               int attrsonly, struct timeval* timeout, LDAPMessage** res) {
    return runSearch(ld, timeout, res, [&](int& msgid) {
        int sizelimit = 0;
        if (::ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit) != LDAP_OPT_SUCCESS) return resultCode(ld);
        return ::ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, timeout, sizelimit,
                                 &msgid);
    });
}
int LibLdapApi::ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                  int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                  struct timeval* timeout, int sizelimit, LDAPMessage** res) {
    return runSearch(ld, timeout, res, [&](int& msgid) {
        return ::ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                 sizelimit, &msgid);
    });
}
int LibLdapApi::ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                struct timeval* timeout, int sizelimit, int* msgidp) {
    return ::ldap_search_ext(startRequest(ld), base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                             sizelimit, msgidp);
}
// Reading responses writes nothing to the socket: no SIGPIPE guard, which would cost three system calls for
// every message of a stream.
int LibLdapApi::ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
    return readResult(ld, msgid, all, timeout, result);
}
int LibLdapApi::ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return ::ldap_abandon_ext(startRequest(ld), msgid, serverctrls, clientctrls);
}
int LibLdapApi::ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                                  char*** referralsp, LDAPControl*** serverctrls, int freeit) {
    return ::ldap_parse_result(ld, res, errcodep, matcheddnp, errmsgp, referralsp, serverctrls, freeit);
}
int LibLdapApi::ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp, LDAPControl*** serverctrls,
                                     int freeit) {
    return ::ldap_parse_reference(ld, ref, referralsp, serverctrls, freeit);
}
int LibLdapApi::ldap_create_page_control(LDAP* ld, ber_int_t pagesize, struct berval* cookie, int iscritical,
                                         LDAPControl** ctrlp) {
    return ::ldap_create_page_control(ld, pagesize, cookie, iscritical, ctrlp);
}
int LibLdapApi::ldap_parse_pageresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* count,
                                                struct berval* cookie) {
    return ::ldap_parse_pageresponse_control(ld, ctrl, count, cookie);
}
LDAPControl* LibLdapApi::ldap_control_find(const char* oid, LDAPControl** ctrls, LDAPControl*** nextctrlp) {
    return ::ldap_control_find(oid, ctrls, nextctrlp);
}
void LibLdapApi::ldap_control_free(LDAPControl* ctrl) { ::ldap_control_free(ctrl); }
void LibLdapApi::ldap_controls_free(LDAPControl** ctrls) { ::ldap_controls_free(ctrls); }
int LibLdapApi::ldap_count_entries(LDAP* ld, LDAPMessage* chain) { return ::ldap_count_entries(ld, chain); }
LDAPMessage* LibLdapApi::ldap_first_entry(LDAP* ld, LDAPMessage* chain) { return ::ldap_first_entry(ld, chain); }
LDAPMessage* LibLdapApi::ldap_next_entry(LDAP* ld, LDAPMessage* entry) { return ::ldap_next_entry(ld, entry); }
LDAPMessage* LibLdapApi::ldap_first_reference(LDAP* ld, LDAPMessage* chain) { return ::ldap_first_reference(ld, chain); }
LDAPMessage* LibLdapApi::ldap_next_reference(LDAP* ld, LDAPMessage* reference) {
    return ::ldap_next_reference(ld, reference);
}
int LibLdapApi::ldap_msgfree(LDAPMessage* msg) { return ::ldap_msgfree(msg); }
char* LibLdapApi::ldap_get_dn(LDAP* ld, LDAPMessage* entry) { return ::ldap_get_dn(ld, entry); }
void LibLdapApi::ldap_memfree(void* p) { ::ldap_memfree(p); }
char** LibLdapApi::ldap_explode_dn(const char* dn, int notypes) { return ::ldap_explode_dn(dn, notypes); }
int LibLdapApi::ldap_value_free(char** vals) {
    ::ldap_value_free(vals);
    return 0;
}
int LibLdapApi::ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) { return ::ldap_str2dn(str, dn, flags); }
void LibLdapApi::ldap_dnfree(LDAPDN dn) { ::ldap_dnfree(dn); }
int LibLdapApi::ldap_rdn2str(LDAPRDN rdn, char** str, unsigned flags) { return ::ldap_rdn2str(rdn, str, flags); }
char* LibLdapApi::ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** ber) {
    return ::ldap_first_attribute(ld, entry, ber);
}
char* LibLdapApi::ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber) {
    return ::ldap_next_attribute(ld, entry, ber);
}
void LibLdapApi::ber_free(BerElement* ber, int freebuf) { ::ber_free(ber, freebuf); }
struct berval** LibLdapApi::ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* attr) {
    return ::ldap_get_values_len(ld, entry, attr);
}
int LibLdapApi::ldap_value_free_len(struct berval** vals) {
    ::ldap_value_free_len(vals);
    return 0;
}
void LibLdapApi::ldap_memvfree(void** v) { ::ldap_memvfree(v); }
int LibLdapApi::ldap_get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) {
    return ::ldap_get_dn_ber(ld, entry, ber, dn);
}
int LibLdapApi::ldap_get_attribute_ber(LDAP* ld, LDAPMessage* entry, BerElement* ber, struct berval* attr,
                                       struct berval** vals) {
    return ::ldap_get_attribute_ber(ld, entry, ber, attr, vals);
}
int LibLdapApi::ldap_rename_ext_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent,
                                  int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return runRequest(ld, [&](int& msgid) {
        return ::ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, &msgid);
    });
}
// The asynchronous changes write their request to the socket: SIGPIPE blocked, as for every request.
int LibLdapApi::ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_modify_ext(startRequest(ld), dn, mods, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                             LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_add_ext(startRequest(ld), dn, attrs, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                int* msgidp) {
    return ::ldap_delete_ext(startRequest(ld), dn, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                            LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_rename(startRequest(ld), dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_msgid(LDAPMessage* msg) { return ::ldap_msgid(msg); }
int LibLdapApi::ldap_delete_s(LDAP* ld, const char* dn) {
    return runRequest(ld, [&](int& msgid) { return ::ldap_delete_ext(ld, dn, nullptr, nullptr, &msgid); });
}
int LibLdapApi::ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) {
    return runRequest(ld, [&](int& msgid) { return ::ldap_add_ext(ld, dn, attrs, nullptr, nullptr, &msgid); });
}
int LibLdapApi::ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) {
    return runRequest(ld, [&](int& msgid) { return ::ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &msgid); });
}
int LibLdapApi::ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                  LDAPControl** clientctrls) {
    return runRequest(
        ld, [&](int& msgid) { return ::ldap_modify_ext(ld, dn, mods, serverctrls, clientctrls, &msgid); });
}
// A compare's answer is a result code of its own: LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE.
int LibLdapApi::ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                   LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return runRequest(ld, [&](int& msgid) {
        return ::ldap_compare_ext(ld, dn, attr, bvalue, serverctrls, clientctrls, &msgid);
    });
}
int LibLdapApi::ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                              struct berval* newpasswd, LDAPControl** sctrls, LDAPControl** cctrls) {
    if (newpasswd != nullptr) *newpasswd = berval{};
    return runRequest(
        ld, [&](int& msgid) { return ::ldap_passwd(ld, user, oldpw, newpw, sctrls, cctrls, &msgid); },
        [&](LDAPMessage* result) {
            if (newpasswd == nullptr) return LDAP_SUCCESS;
            // Only a success carries a generated password; a refusal's code is the answer, whatever else it
            // holds. A value that cannot be read leaves *newpasswd empty: the password was changed all the same.
            int code = LDAP_OTHER;
            if (::ldap_parse_result(ld, result, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS ||
                code != LDAP_SUCCESS) {
                return LDAP_SUCCESS;
            }
            if (::ldap_parse_passwd(ld, result, newpasswd) != LDAP_SUCCESS) {
                if (newpasswd->bv_val != nullptr) ::ber_memfree(newpasswd->bv_val);
                *newpasswd = berval{};
            }
            return LDAP_SUCCESS;
        });
}
LDAPAttributeType* LibLdapApi::ldap_str2attributetype(const char* s, int* code, const char** errp, unsigned flags) {
    return ::ldap_str2attributetype(s, code, errp, flags);
}
void LibLdapApi::ldap_attributetype_free(LDAPAttributeType* at) { ::ldap_attributetype_free(at); }
LDAPObjectClass* LibLdapApi::ldap_str2objectclass(const char* s, int* code, const char** errp, unsigned flags) {
    return ::ldap_str2objectclass(s, code, errp, flags);
}
void LibLdapApi::ldap_objectclass_free(LDAPObjectClass* oc) { ::ldap_objectclass_free(oc); }
const char* LibLdapApi::ldap_err2string(int err) { return ::ldap_err2string(err); }

const std::shared_ptr<LdapApi>& defaultLdapApi() {
    static const std::shared_ptr<LdapApi> api = std::make_shared<LibLdapApi>();
    return api;
}

}  // namespace Varnel::Ldap
