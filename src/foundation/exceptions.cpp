/*
 * Builds the library's exception objects and their messages, and gives each LDAP result code a
 * text name. ApplicationException stores an optional message and an inner exception_ptr; its
 * what() returns the message when one is set. Otherwise what() returns a default text built from
 * the exception's demangled dynamic type, kept in a process-wide map under a mutex. The
 * LdapNetworkLibraryException constructors form a chain: the ResultDetails one delegates to the
 * outcomeUnknown one, which delegates to the referrals one. The error-code-only constructor gets
 * its message from the LDAP API's ldap_err2string. LdapTlsException adds a failure reason to a
 * network exception.
 */
#include <varnel/ldap/exceptions.hpp>

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

// With no message set, what() falls back to the per-type default text from defaultText.
ApplicationException::ApplicationException() = default;
// Only a disengaged optional selects the default text; any engaged message, whatever it holds, is
// what what() returns.
ApplicationException::ApplicationException(std::optional<std::string> message) : m_message(std::move(message)) {}
// The inner exception is kept, not thrown.
ApplicationException::ApplicationException(std::optional<std::string> message, std::exception_ptr innerException)
    : m_message(std::move(message)),
      m_innerException(std::move(innerException)) {}  // NOLINT(bugprone-throw-keyword-missing)
// Defaulted out of line, in this file, next to the other special members.
ApplicationException::~ApplicationException() = default;

namespace {

// "Exception of type '<class>' was thrown.", made once per class and kept for the process, so what() of an
// exception without message is safe from any thread and its text outlives the exception.
const char* defaultText(const std::type_info& type) noexcept {
    // Function-local statics are initialised once and thread-safely. The mutex is needed because
    // what() may run on several threads at once, and all of them look up and insert into the same
    // map.
    static std::mutex mutex;
    // Keyed by the dynamic type, with at most one text per class. Entries are never erased, and
    // std::map never moves its nodes on insertion, so a c_str() handed out earlier stays valid for
    // the rest of the process.
    static std::map<std::type_index, std::string> texts;
    // Locking, insertion and string concatenation can throw (std::system_error, std::bad_alloc).
    // The function is noexcept, so those are caught here instead of ending the program.
    try {
        const std::lock_guard<std::mutex> lock(mutex);
        auto it = texts.find(type);
        if (it == texts.end()) {
            // __cxa_demangle sets status to 0 on success; any other value means no demangled name
            // was produced.
            int status = 0;
            // __cxa_demangle allocates its result with malloc, so std::free is the deleter. On
            // failure it returns null, and unique_ptr then calls no deleter.
            std::unique_ptr<char, void (*)(void*)> demangled(
                abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
            // On a demangling failure the raw type.name() is used. For a class demangled as
            // Varnel::Ldap::LdapException the stored text is "Exception of type
            // 'Varnel::Ldap::LdapException' was thrown.".
            it = texts
                     .emplace(type, std::string("Exception of type '") + (status == 0 ? demangled.get() : type.name()) +
                                        "' was thrown.")
                     .first;
        }
        // Points into the map's string, which outlives both the lock and the exception object.
        return it->second.c_str();
    } catch (...) {
        // A string literal has static storage, so this fallback is valid without any allocation or
        // lock.
        return "Exception of the Varnel LDAP library was thrown.";
    }
}

}  // namespace

// typeid on *this, a polymorphic object, yields the most-derived type. A subclass thrown without a
// message therefore reports its own name, not ApplicationException.
const char* ApplicationException::what() const noexcept {
    return m_message ? m_message->c_str() : defaultText(typeid(*this));
}

// This and the two constructors after it only pass the message and the inner exception to
// LdapException; they set none of the result fields.
LdapNetworkLibraryException::LdapNetworkLibraryException() = default;
LdapNetworkLibraryException::LdapNetworkLibraryException(std::optional<std::string> message)
    : LdapException(std::move(message)) {}
LdapNetworkLibraryException::LdapNetworkLibraryException(std::optional<std::string> message,
                                                         std::exception_ptr innerException)
    : LdapException(std::move(message), std::move(innerException)) {}

namespace {
// Asks the process's default LDAP API for the text of the code. A null answer becomes nullopt, so
// what() then falls back to the type's default text.
std::optional<std::string> errText(std::int32_t code) {
    const char* text = defaultLdapApi()->ldap_err2string(code);
    return text ? std::optional<std::string>(text) : std::nullopt;
}
}  // namespace

// The message comes from ldap_err2string, not from the caller. The code is stored in m_resultCode
// and is also passed to setCode.
LdapNetworkLibraryException::LdapNetworkLibraryException(std::int32_t errorCode)
    : LdapException(errText(errorCode)), m_resultCode(errorCode) {
    setCode(errorCode);
}

// The message is used as given; ldap_err2string is not consulted here.
LdapNetworkLibraryException::LdapNetworkLibraryException(std::optional<std::string> message, std::int32_t resultCode,
                                                         std::optional<std::string> diagnosticMessage)
    : LdapException(std::move(message)), m_resultCode(resultCode), m_diagnosticMessage(std::move(diagnosticMessage)) {}

// Adds the referral URLs from the result to the code and the diagnostic message.
LdapNetworkLibraryException::LdapNetworkLibraryException(std::optional<std::string> message, std::int32_t resultCode,
                                                         std::optional<std::string> diagnosticMessage,
                                                         std::vector<std::string> referrals)
    : LdapException(std::move(message)),
      m_resultCode(resultCode),
      m_diagnosticMessage(std::move(diagnosticMessage)),
      m_referrals(std::move(referrals)) {}

// A delegating constructor can have no other member initialisers, so m_outcomeUnknown is set in
// the body after the delegated one has run.
LdapNetworkLibraryException::LdapNetworkLibraryException(std::optional<std::string> message, std::int32_t resultCode,
                                                         std::optional<std::string> diagnosticMessage,
                                                         std::vector<std::string> referrals, bool outcomeUnknown)
    : LdapNetworkLibraryException(std::move(message), resultCode, std::move(diagnosticMessage), std::move(referrals)) {
    m_outcomeUnknown = outcomeUnknown;
}

// details is taken by value, so its strings and vectors are moved out. matchedDN and the response
// controls are assigned in the body because this constructor delegates.
LdapNetworkLibraryException::LdapNetworkLibraryException(std::optional<std::string> message, std::int32_t resultCode,
                                                         ResultDetails details)
    : LdapNetworkLibraryException(std::move(message), resultCode, std::move(details.diagnosticMessage),
                                  std::move(details.referrals), details.outcomeUnknown) {
    // Moved after the delegation; the delegated constructors never touch these two members.
    m_matchedDN = std::move(details.matchedDN);
    m_responseControls = std::move(details.controls);
}

// The message is a plain std::string, not an optional, so a TLS exception always carries its own
// text rather than the type's default.
LdapTlsException::LdapTlsException(std::string message, TlsFailure reason, std::int32_t resultCode,
                                   std::optional<std::string> diagnosticMessage)
    : LdapNetworkLibraryException(std::move(message), resultCode, std::move(diagnosticMessage)), m_reason(reason) {}

// Protocol codes are spelled as in LDAP's resultCode enumeration, for example NotAllowedOnRdn
// gives "notAllowedOnRDN". The client-side codes from ServerDown on use the same lowerCamel style.
std::string_view ResultCodeName(ResultCode code) noexcept {
    switch (code) {
        case ResultCode::Success:
            return "success";
        case ResultCode::OperationsError:
            return "operationsError";
        case ResultCode::ProtocolError:
            return "protocolError";
        case ResultCode::TimeLimitExceeded:
            return "timeLimitExceeded";
        case ResultCode::SizeLimitExceeded:
            return "sizeLimitExceeded";
        case ResultCode::CompareFalse:
            return "compareFalse";
        case ResultCode::CompareTrue:
            return "compareTrue";
        case ResultCode::AuthMethodNotSupported:
            return "authMethodNotSupported";
        case ResultCode::StrongerAuthRequired:
            return "strongerAuthRequired";
        case ResultCode::Referral:
            return "referral";
        case ResultCode::AdminLimitExceeded:
            return "adminLimitExceeded";
        case ResultCode::UnavailableCriticalExtension:
            return "unavailableCriticalExtension";
        case ResultCode::ConfidentialityRequired:
            return "confidentialityRequired";
        case ResultCode::SaslBindInProgress:
            return "saslBindInProgress";
        case ResultCode::NoSuchAttribute:
            return "noSuchAttribute";
        case ResultCode::UndefinedAttributeType:
            return "undefinedAttributeType";
        case ResultCode::InappropriateMatching:
            return "inappropriateMatching";
        case ResultCode::ConstraintViolation:
            return "constraintViolation";
        case ResultCode::AttributeOrValueExists:
            return "attributeOrValueExists";
        case ResultCode::InvalidAttributeSyntax:
            return "invalidAttributeSyntax";
        case ResultCode::NoSuchObject:
            return "noSuchObject";
        case ResultCode::AliasProblem:
            return "aliasProblem";
        case ResultCode::InvalidDNSyntax:
            return "invalidDNSyntax";
        case ResultCode::AliasDereferencingProblem:
            return "aliasDereferencingProblem";
        case ResultCode::InappropriateAuthentication:
            return "inappropriateAuthentication";
        case ResultCode::InvalidCredentials:
            return "invalidCredentials";
        case ResultCode::InsufficientAccessRights:
            return "insufficientAccessRights";
        case ResultCode::Busy:
            return "busy";
        case ResultCode::Unavailable:
            return "unavailable";
        case ResultCode::UnwillingToPerform:
            return "unwillingToPerform";
        case ResultCode::LoopDetect:
            return "loopDetect";
        case ResultCode::NamingViolation:
            return "namingViolation";
        case ResultCode::ObjectClassViolation:
            return "objectClassViolation";
        case ResultCode::NotAllowedOnNonLeaf:
            return "notAllowedOnNonLeaf";
        case ResultCode::NotAllowedOnRdn:
            return "notAllowedOnRDN";
        case ResultCode::EntryAlreadyExists:
            return "entryAlreadyExists";
        case ResultCode::ObjectClassModsProhibited:
            return "objectClassModsProhibited";
        case ResultCode::AffectsMultipleDsas:
            return "affectsMultipleDSAs";
        case ResultCode::Other:
            return "other";
        case ResultCode::Canceled:
            return "canceled";
        case ResultCode::NoSuchOperation:
            return "noSuchOperation";
        case ResultCode::TooLate:
            return "tooLate";
        case ResultCode::CannotCancel:
            return "cannotCancel";
        case ResultCode::AssertionFailed:
            return "assertionFailed";
        // Like every other case, this returns a fixed literal, so the view never dangles.
        case ResultCode::AuthorizationDenied:  // a proxied authorization refused (RFC 4370)
            return "authorizationDenied";
        case ResultCode::ServerDown:
            return "serverDown";
        case ResultCode::LocalError:
            return "localError";
        case ResultCode::EncodingError:
            return "encodingError";
        case ResultCode::DecodingError:
            return "decodingError";
        case ResultCode::Timeout:
            return "timeout";
        case ResultCode::AuthUnknown:
            return "authUnknown";
        case ResultCode::FilterError:
            return "filterError";
        case ResultCode::UserCancelled:
            return "userCancelled";
        case ResultCode::ParamError:
            return "paramError";
        case ResultCode::NoMemory:
            return "noMemory";
        case ResultCode::ConnectError:
            return "connectError";
        case ResultCode::NotSupported:
            return "notSupported";
        case ResultCode::ControlNotFound:
            return "controlNotFound";
        case ResultCode::NoResultsReturned:
            return "noResultsReturned";
        case ResultCode::MoreResultsToReturn:
            return "moreResultsToReturn";
        case ResultCode::ClientLoop:
            return "clientLoop";
        case ResultCode::ReferralLimitExceeded:
            return "referralLimitExceeded";
    }
    // Reached only by a value that matches no enumerator, which yields an empty view. Having no
    // default case lets the compiler warn when an enumerator lacks a case.
    return {};
}

}  // namespace Varnel::Ldap
