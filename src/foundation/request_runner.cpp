// ldap_result2error is offered only as a deprecated declaration; it is still part of libldap's ABI.
#define LDAP_DEPRECATED 1

#include "foundation/request_runner.hpp"

#include "foundation/message_framing.hpp"

#include <sys/socket.h>

#include <cstring>

namespace Varnel::Ldap::libldap {

namespace {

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

}  // namespace

int resultCode(LDAP* ld) noexcept {
    int rc = LDAP_OTHER;
    (void)::ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    return rc;
}

std::optional<timeval> operationTimeout(LDAP* ld) noexcept {
    timeval* timeout = nullptr;
    std::optional<timeval> limit;
    if (::ldap_get_option(ld, LDAP_OPT_TIMEOUT, &timeout) == LDAP_OPT_SUCCESS && timeout != nullptr) {
        if (timeout->tv_sec >= 0) limit = *timeout;
        ::ldap_memfree(timeout);
    }
    return limit;
}

Sockbuf* sockbufOf(LDAP* ld) noexcept {
    Sockbuf* sb = nullptr;
    return ::ldap_get_option(ld, LDAP_OPT_SOCKBUF, &sb) == LDAP_OPT_SUCCESS ? sb : nullptr;
}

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

int resultOf(LDAP* ld, LDAPMessage* result, bool release) noexcept {
    return ::ldap_result2error(ld, result, release ? 1 : 0);
}

}  // namespace Varnel::Ldap::libldap
