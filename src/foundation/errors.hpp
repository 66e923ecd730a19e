// The one place where failures become exceptions, so every call site reports them the same way.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include <ldap.h>

#include <varnel/ldap/exceptions.hpp>

#include "foundation/resources.hpp"

namespace Varnel::Ldap {

class LdapApi;

/// What a failed request was: a change may have been applied although it failed.
enum class RequestKind { Read, Change };

/// True for the result codes after which a change that was sent may or may not have been applied: its
/// answer did not come in time, or the connection went before it came.
/// What the message of a change whose outcome is unknown says after libldap's text.
inline constexpr std::string_view c_outcomeUnknownText = ". The server may or may not have applied the change.";

constexpr bool outcomeUnknown(int rc) noexcept {
    return rc == LDAP_TIMEOUT || rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR;
}

/// The server's diagnostic message of the handle's last result, absent when there is none (or it is empty).
std::optional<std::string> diagnosticMessage(LdapApi& api, LDAP* ld);

/// What the handle holds of the last result beside its code `rc`: diagnostic message, matched DN and, for a
/// referral, its URLs.
ResultDetails resultDetails(LdapApi& api, LDAP* ld, int rc);

/// Throws LdapNetworkLibraryException (LdapTimeoutException for LDAP_TIMEOUT) for result code `rc`:
/// libldap's text as the message, the code as the result code, and, when `ld` is given and holds one, the
/// server's diagnostic message and matched DN. For a change whose outcome is unknown (outcomeUnknown), the exception
/// says so (get_OutcomeUnknown), and so does its message after libldap's text. A nonempty `subject` names what the
/// request was for, in parentheses after libldap's text: "No such object (line 12, dn: cn=x)".
[[noreturn]] void throwResultCode(LdapApi& api, LDAP* ld, int rc, RequestKind kind = RequestKind::Read,
                                  std::string_view subject = {});

/// Throws LdapNetworkLibraryException with LDAP_DECODING_ERROR for a message from the server that cannot be
/// read as what it claims to be (`what`: "a search result entry"): taking it for an empty one would hand out
/// a wrong result.
[[noreturn]] void throwUndecodable(LdapApi& api, std::string_view what);

/// Throws unless `rc` is LDAP_SUCCESS.
inline void checkResult(LdapApi& api, LDAP* ld, int rc) {
    if (rc != LDAP_SUCCESS) throwResultCode(api, ld, rc);
}

/// Throws unless `rc` is LDAP_SUCCESS, for a request that changes the directory (modify, add, delete,
/// rename): every change reports its result through here.
inline void checkChangeResult(LdapApi& api, LDAP* ld, int rc) {
    if (rc != LDAP_SUCCESS) throwResultCode(api, ld, rc, RequestKind::Change);
}

/// What the exception carries of the server's result beside its code.
ResultDetails detailsOf(const LdapNetworkLibraryException& e);

/// Throws `failure` again, of the same class and with the same details, under `message`: an
/// LdapTlsException, LdapTimeoutException or LdapNetworkLibraryException; anything else as it is.
[[noreturn]] void rethrowWithMessage(const std::exception_ptr& failure, const std::string& message);

/// Makes an exception of class E with the message table's text for `key`.
template <class E>
E makeException(std::string_view key) {
    return E(Varnel::Resources::Get(key));
}

template <class E>
[[noreturn]] void raise(std::string_view key) {
    throw makeException<E>(key);
}

/// A caller's text for an error message, in quotes and cut after `shown` bytes: it may be anything, and long.
inline std::string quoted(std::string_view text, std::size_t shown = 64) {
    std::string out = "\"";
    out += text.substr(0, shown);
    out += text.size() > shown ? "...\"" : "\"";
    return out;
}

/// Text that reaches libldap or the file system as a C string must not hold a NUL character: it would be
/// cut there, and something other than the caller's text would be sent. ArgumentException naming `what`.
inline void refuseNul(std::string_view text, std::string_view what) {
    if (text.find('\0') != std::string_view::npos) {
        throw ArgumentException("The " + std::string(what) + " holds a NUL character.");
    }
}

}  // namespace Varnel::Ldap
