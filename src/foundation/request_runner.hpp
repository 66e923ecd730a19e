// The requests of the seam keep the classic synchronous signatures, but are sent with libldap's asynchronous
// calls and waited for here: libldap's synchronous calls leave a request that timed out outstanding on the
// connection. A request is waited for at most the handle's operation timeout (LDAP_OPT_TIMEOUT); one not
// answered in time is abandoned, so the connection stays usable, and returns LDAP_TIMEOUT, which the handle's
// result code says as well. Also the reading of responses, with what libldap leaves to its caller: a notice
// of disconnection and an answer stopped half-way are a lost connection.
#pragma once

#include <optional>

#include <sys/time.h>

#include <lber.h>
#include <ldap.h>

#include "foundation/request_scope.hpp"

namespace Varnel::Ldap::libldap {

/// The handle's result code: why libldap's last call on it failed.
int resultCode(LDAP* ld) noexcept;

/// The longest wait for one request's result: the handle's LDAP_OPT_TIMEOUT (the operation timeout once
/// bound, the connect timeout while connecting); absent when there is none (tv_sec < 0).
std::optional<timeval> operationTimeout(LDAP* ld) noexcept;

/// The Sockbuf of the handle's connection, or null.
Sockbuf* sockbufOf(LDAP* ld) noexcept;

/// ldap_result, with what libldap leaves to its caller: a notice of disconnection, and a wait that ends inside
/// a message, are a lost connection (-1, the handle's result code LDAP_SERVER_DOWN). A wait that times out
/// between messages returns 0.
int readResult(LDAP* ld, int msgid, int all, timeval* timeout, LDAPMessage** result) noexcept;

/// Waits for every response to request `msgid`, at most `limit` (absent: without limit). The type of the
/// result (> 0) with the responses in *res; -1 with the handle's result code saying why; 0 when the request
/// was not answered in time. That request is abandoned: otherwise it would stay outstanding on the
/// connection, and its late responses would pile up there. LDAP_TIMEOUT is then the handle's result code, as
/// the exception made from it will read the handle.
int awaitResult(LDAP* ld, int msgid, const std::optional<timeval>& limit, LDAPMessage** res) noexcept;

/// The result code of the response `result` (ldap_result2error), which is released when `release` is set.
int resultOf(LDAP* ld, LDAPMessage* result, bool release) noexcept;

/// One request other than a search, as its synchronous call would run it: `send` sends it and gives its
/// message id; the answer is the result code of its response, LDAP_TIMEOUT when none came within the
/// handle's operation timeout, or libldap's code for a failure on the client side. `parse` reads what the
/// response carries besides its result code (the Who am I? identity) and leaves it for resultOf.
template <class Send, class Parse>
int runRequest(LDAP* ld, Send send, Parse parse) {
    const RequestScope request(ld);  // SIGPIPE blocked, diagnostic cleared, until the response is read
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
    return resultOf(ld, result, true);
}

template <class Send>
int runRequest(LDAP* ld, Send send) {
    return runRequest(ld, send, [](LDAPMessage*) { return LDAP_SUCCESS; });
}

/// A search, as ldap_search_ext_s runs it: the chain is the caller's whatever the result code (a size limit
/// exceeded keeps the entries that came). Without an operation timeout on the handle, the search's own time
/// limit bounds the wait, as in libldap's synchronous searches.
template <class Send>
int runSearch(LDAP* ld, const timeval* timeLimit, LDAPMessage** res, Send send) {
    const RequestScope request(ld);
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
    return resultOf(ld, *res, false);
}

}  // namespace Varnel::Ldap::libldap
