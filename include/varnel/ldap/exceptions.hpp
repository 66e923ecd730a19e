// Every failure of the library is an exception. Failures the library detects itself, and every LDAP result
// code, are LdapException or one of its subclasses, all rooted at ApplicationException. Argument and state
// errors outside the family derive from the standard exception types; out of memory is std::bad_alloc and
// file errors are std::filesystem::filesystem_error.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <varnel/ldap/active_directory.hpp>
#include <varnel/ldap/control.hpp>
#include <varnel/ldap/export.hpp>
#include <varnel/ldap/result_code.hpp>

namespace Varnel::Ldap {

/// The general application error: an optional message, an optional inner exception and a 32-bit code.
/// what() returns the message, or "Exception of type '<class>' was thrown." when the message is absent.
///
/// @par Threads
/// An exception may be read from several threads at once (std::exception_ptr hands it across).
class VARNEL_LDAP_EXPORT ApplicationException : public std::exception {
public:
    /// The code every exception carries unless it was made from an LDAP result code.
    static constexpr std::int32_t DefaultCode = -2146232832;

    /// An exception without message.
    ApplicationException();
    /// An exception with `message` (absent: none).
    explicit ApplicationException(std::optional<std::string> message);
    /// An exception with `message`, caused by `innerException`.
    ApplicationException(std::optional<std::string> message, std::exception_ptr innerException);
    ~ApplicationException() override;

    /// Copies the message, the inner exception and the code.
    /// @{
    ApplicationException(const ApplicationException&) = default;
    ApplicationException& operator=(const ApplicationException&) = default;
    /// @}

    /// The message, or "Exception of type '<class>' was thrown." when it is absent.
    [[nodiscard]] const char* what() const noexcept override;

    /// The message text; absent when the exception was made without one.
    [[nodiscard]] const std::optional<std::string>& get_Message() const noexcept { return m_message; }
    /// The failure that caused this one, or a null exception_ptr.
    [[nodiscard]] std::exception_ptr get_InnerException() const noexcept { return m_innerException; }

protected:
    /// The 32-bit code: DefaultCode unless a subclass set another.
    [[nodiscard]] std::int32_t code() const noexcept { return m_code; }
    /// Sets the code code() returns.
    void setCode(std::int32_t code) noexcept { m_code = code; }

private:
    std::optional<std::string> m_message;
    std::exception_ptr m_innerException;
    std::int32_t m_code = DefaultCode;
};

/// A failure detected by the library itself; the root of the family.
class VARNEL_LDAP_EXPORT LdapException : public ApplicationException {
public:
    using ApplicationException::ApplicationException;
};

/// An operation was called on an object after its Dispose.
class VARNEL_LDAP_EXPORT ObjectDisposedException : public LdapException {
public:
    using LdapException::LdapException;
};

/// An operation needs a connection and the client has none.
class VARNEL_LDAP_EXPORT InvalidStateException : public LdapException {
public:
    using LdapException::LdapException;
};

/// What a server's result said beside its code, for LdapNetworkLibraryException.
struct ResultDetails {
    /// The server's diagnostic message.
    std::optional<std::string> diagnosticMessage{};
    /// The matched DN: for a name that does not exist, the longest part of it that does.
    std::optional<std::string> matchedDN{};
    /// The referral URLs (result code 10).
    std::vector<std::string> referrals{};
    /// The change that failed may or may not have been applied.
    bool outcomeUnknown = false;
    /// The controls of the server's response (a password policy state, a sort result, a pre-read entry...):
    /// kept for requests that were sent with controls (see Client::AttachControls).
    std::vector<Control> controls{};

    /// What an Active Directory server's diagnostic message says in its codes (why a bind or a password change
    /// was refused); absent for other servers' messages.
    [[nodiscard]] std::optional<ActiveDirectoryDiagnostic> get_ActiveDirectoryDiagnostic() const {
        return diagnosticMessage ? ActiveDirectoryDiagnostic::Parse(*diagnosticMessage) : std::nullopt;
    }
};

/// libldap returned a nonzero result code. The message is libldap's text for the code. Exceptions the library
/// makes from a result code also carry that code (get_ResultCode), when the server said more, its
/// diagnostic message (get_DiagnosticMessage), and for a referral (result code 10) the server's referral URLs
/// (get_Referrals), and the matched DN the server sent (get_MatchedDN). get_Code names the code
/// (ResultCode). get_ErrorCode is the default code unless the exception was made with the (errorCode)
/// constructor. A change that timed out or lost its connection may have been applied (get_OutcomeUnknown).
class VARNEL_LDAP_EXPORT LdapNetworkLibraryException : public LdapException {
public:
    /// An exception without message or result code.
    LdapNetworkLibraryException();
    /// An exception with `message`, without result code.
    explicit LdapNetworkLibraryException(std::optional<std::string> message);
    /// An exception with `message`, caused by `innerException`, without result code.
    LdapNetworkLibraryException(std::optional<std::string> message, std::exception_ptr innerException);
    /// The message is libldap's text for errorCode; get_ErrorCode and get_ResultCode return errorCode.
    explicit LdapNetworkLibraryException(std::int32_t errorCode);
    /// The form the library uses for a result code: message as given, the code kept as the result code.
    LdapNetworkLibraryException(std::optional<std::string> message, std::int32_t resultCode,
                                std::optional<std::string> diagnosticMessage);
    /// The same with the referral URLs the server sent.
    LdapNetworkLibraryException(std::optional<std::string> message, std::int32_t resultCode,
                                std::optional<std::string> diagnosticMessage, std::vector<std::string> referrals);
    /// The same, saying whether the outcome of the change that failed is unknown (get_OutcomeUnknown).
    LdapNetworkLibraryException(std::optional<std::string> message, std::int32_t resultCode,
                                std::optional<std::string> diagnosticMessage, std::vector<std::string> referrals,
                                bool outcomeUnknown);
    /// The form with everything the server's result said.
    LdapNetworkLibraryException(std::optional<std::string> message, std::int32_t resultCode, ResultDetails details);

    /// The 32-bit code: ApplicationException::DefaultCode, or the errorCode of the constructor that takes one.
    [[nodiscard]] std::int32_t get_ErrorCode() const noexcept { return code(); }
    /// The LDAP result code this exception was made from; absent when it was made from a message alone.
    [[nodiscard]] std::optional<std::int32_t> get_ResultCode() const noexcept { return m_resultCode; }
    /// The same code by name, to compare with: `e.get_Code() == ResultCode::NoSuchObject`.
    [[nodiscard]] std::optional<ResultCode> get_Code() const noexcept {
        return m_resultCode ? std::optional<ResultCode>(static_cast<ResultCode>(*m_resultCode)) : std::nullopt;
    }
    /// The matched DN of the server's result: when the named entry (or the base of a search) does not exist
    /// (noSuchObject, 32) or the name is malformed, the longest part of the name the server holds, which
    /// is empty for the root; absent when the server sent none (or an empty one).
    [[nodiscard]] const std::optional<std::string>& get_MatchedDN() const noexcept { return m_matchedDN; }
    /// The server's diagnostic message for the failed request; absent when there was none.
    [[nodiscard]] const std::optional<std::string>& get_DiagnosticMessage() const noexcept {
        return m_diagnosticMessage;
    }
    /// The referral URLs (ldap://host:port/DN...) the server sent with result code 10 (LDAP_REFERRAL): the
    /// entry or subtree asked for is held by those servers. The library never follows a referral: an
    /// application that trusts a server named there connects to it itself. Empty when there are none.
    [[nodiscard]] std::vector<std::string> get_Referrals() const { return m_referrals; }
    /// True when a change (a modify, add, delete, move or rename: any set_, Add, Delete, Move, Rename or
    /// AddNewEntry) failed with its outcome unknown: the request was sent, but its answer did not come
    /// (LDAP_TIMEOUT, -5) or the connection was lost (LDAP_SERVER_DOWN, -1; LDAP_CONNECT_ERROR, -11), so
    /// the server may or may not have applied it. The message says so after libldap's text. Objects in memory
    /// stay as they were; a Value marks itself uncertain, so that its next change is sent whatever its bytes
    /// (even the ones it holds) and settles what the server holds. To learn what the server holds, search
    /// again. False for every other failure, and for reads (searches, Who am I?, binds), which change nothing.
    [[nodiscard]] bool get_OutcomeUnknown() const noexcept { return m_outcomeUnknown; }
    /// The controls of the refusal, for a request sent with controls: why a bind failed (the password policy
    /// state: locked, expired...), a sort's result; empty otherwise. Read the typed ones with their From
    /// (PasswordPolicyState::From(e.get_ResponseControls())).
    [[nodiscard]] const std::vector<Control>& get_ResponseControls() const noexcept { return m_responseControls; }
    /// What an Active Directory server's diagnostic message says in its codes: the reason of a refused bind
    /// ("data 52e": wrong password, "data 775": locked out...), the Windows error of a refused password change
    /// (0x52D: the new password does not meet the policy); absent for other servers' messages.
    [[nodiscard]] std::optional<ActiveDirectoryDiagnostic> get_ActiveDirectoryDiagnostic() const {
        return m_diagnosticMessage ? ActiveDirectoryDiagnostic::Parse(*m_diagnosticMessage) : std::nullopt;
    }

private:
    std::optional<std::int32_t> m_resultCode;
    std::optional<std::string> m_diagnosticMessage;
    std::optional<std::string> m_matchedDN;
    std::vector<std::string> m_referrals;
    bool m_outcomeUnknown = false;
    std::vector<Control> m_responseControls;
};

/// Why a TLS connection failed.
enum class TlsFailure : std::int32_t {
    /// The server's certificate does not chain to a CA the connection trusts (or is expired or revoked).
    UntrustedCertificate = 1,
    /// The certificate names another host than the one connected to (libldap cannot tell whether it is
    /// also untrusted: a certificate that is both is reported as a name mismatch).
    NameMismatch = 2,
    /// The TLS handshake itself failed (no TLS server there, no protocol version or cipher in common, a
    /// client certificate refused).
    Handshake = 3,
    /// The TLS settings could not be applied (a CA, certificate or key file missing or unreadable).
    Settings = 4,
    /// The server refused StartTLS.
    StartTlsRefused = 5,
};

/// A TLS connection failed: the message says why (get_Reason), with libldap's and the server's words where
/// they have them. Result code LDAP_CONNECT_ERROR (-11) unless the server refused StartTLS with its own code.
class VARNEL_LDAP_EXPORT LdapTlsException : public LdapNetworkLibraryException {
public:
    /// A TLS failure for `reason`, with the result code and the server's diagnostic message.
    LdapTlsException(std::string message, TlsFailure reason, std::int32_t resultCode,
                     std::optional<std::string> diagnosticMessage);
    /// Why the TLS connection failed.
    [[nodiscard]] TlsFailure get_Reason() const noexcept { return m_reason; }

private:
    TlsFailure m_reason;
};

/// A request (or a Connect) took longer than its timeout and was abandoned: result code LDAP_TIMEOUT (-5). The
/// connection stays usable. For a change, get_OutcomeUnknown is true: the server may still have applied it.
class VARNEL_LDAP_EXPORT LdapTimeoutException : public LdapNetworkLibraryException {
public:
    using LdapNetworkLibraryException::LdapNetworkLibraryException;
};

/// Part of the family for callers that catch it; no operation of the library throws it.
class VARNEL_LDAP_EXPORT AuthenticationFailedException : public LdapNetworkLibraryException {
public:
    using LdapNetworkLibraryException::LdapNetworkLibraryException;
    /// LdapNetworkLibraryException::get_ErrorCode.
    [[nodiscard]] std::int32_t get_ErrorCode() const noexcept { return LdapNetworkLibraryException::get_ErrorCode(); }
};

/// An argument is not acceptable.
class VARNEL_LDAP_EXPORT ArgumentException : public std::invalid_argument {
public:
    /// "Value does not fall within the expected range."
    ArgumentException() : std::invalid_argument("Value does not fall within the expected range.") {}
    /// An exception with `message`.
    explicit ArgumentException(const std::string& message) : std::invalid_argument(message) {}
};

/// A required argument is absent.
class VARNEL_LDAP_EXPORT ArgumentNullException : public ArgumentException {
public:
    /// "Value cannot be null."
    ArgumentNullException() : ArgumentException("Value cannot be null.") {}
    /// An exception with `message`.
    explicit ArgumentNullException(const std::string& message) : ArgumentException(message) {}
};

/// An argument lies outside the range of valid values.
class VARNEL_LDAP_EXPORT ArgumentOutOfRangeException : public ArgumentException {
public:
    /// "Specified argument was out of the range of valid values."
    ArgumentOutOfRangeException() : ArgumentException("Specified argument was out of the range of valid values.") {}
    /// An exception with `message`.
    explicit ArgumentOutOfRangeException(const std::string& message) : ArgumentException(message) {}
};

/// An index lies outside the bounds of an array.
class VARNEL_LDAP_EXPORT IndexOutOfRangeException : public std::out_of_range {
public:
    /// "Index was outside the bounds of the array."
    IndexOutOfRangeException() : std::out_of_range("Index was outside the bounds of the array.") {}
    /// An exception with `message`.
    explicit IndexOutOfRangeException(const std::string& message) : std::out_of_range(message) {}
};

/// The call is not valid in the object's current state (for example, a collection changed under an
/// enumerator).
class VARNEL_LDAP_EXPORT InvalidOperationException : public std::logic_error {
public:
    /// "Operation is not valid due to the current state of the object."
    InvalidOperationException() : std::logic_error("Operation is not valid due to the current state of the object.") {}
    /// An exception with `message`.
    explicit InvalidOperationException(const std::string& message) : std::logic_error(message) {}
};

}  // namespace Varnel::Ldap
