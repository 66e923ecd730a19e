// LDAP result codes by name.
#pragma once

#include <cstdint>
#include <string_view>

#include <varnel/ldap/export.hpp>

namespace Varnel::Ldap {

/// An LDAP result code by name: the server's codes (RFC 4511 and its extensions) and libldap's negative
/// client-side codes. A code without a name here is still held as its number (static_cast to read it).
enum class ResultCode : std::int32_t {
    Success = 0,
    OperationsError = 1,
    ProtocolError = 2,
    TimeLimitExceeded = 3,
    SizeLimitExceeded = 4,
    CompareFalse = 5,
    CompareTrue = 6,
    AuthMethodNotSupported = 7,
    StrongerAuthRequired = 8,
    Referral = 10,
    AdminLimitExceeded = 11,
    UnavailableCriticalExtension = 12,
    ConfidentialityRequired = 13,
    SaslBindInProgress = 14,
    NoSuchAttribute = 16,
    UndefinedAttributeType = 17,
    InappropriateMatching = 18,
    ConstraintViolation = 19,
    AttributeOrValueExists = 20,
    InvalidAttributeSyntax = 21,
    NoSuchObject = 32,
    AliasProblem = 33,
    InvalidDNSyntax = 34,
    AliasDereferencingProblem = 36,
    InappropriateAuthentication = 48,
    InvalidCredentials = 49,
    InsufficientAccessRights = 50,
    Busy = 51,
    Unavailable = 52,
    UnwillingToPerform = 53,
    LoopDetect = 54,
    NamingViolation = 64,
    ObjectClassViolation = 65,
    NotAllowedOnNonLeaf = 66,
    NotAllowedOnRdn = 67,
    EntryAlreadyExists = 68,
    ObjectClassModsProhibited = 69,
    AffectsMultipleDsas = 71,
    Other = 80,
    Canceled = 118,
    NoSuchOperation = 119,
    TooLate = 120,
    CannotCancel = 121,
    AssertionFailed = 122,
    AuthorizationDenied = 123,
    // libldap's own codes: the request failed on the client side or never got an answer.
    ServerDown = -1,
    LocalError = -2,
    EncodingError = -3,
    DecodingError = -4,
    Timeout = -5,
    AuthUnknown = -6,
    FilterError = -7,
    UserCancelled = -8,
    ParamError = -9,
    NoMemory = -10,
    ConnectError = -11,
    NotSupported = -12,
    ControlNotFound = -13,
    NoResultsReturned = -14,
    MoreResultsToReturn = -15,
    ClientLoop = -16,
    ReferralLimitExceeded = -17,
};

/// The code's name as RFC 4511 spells it ("noSuchObject", "insufficientAccessRights"), or libldap's
/// constant without its prefix for the client-side codes ("serverDown", "timeout"); empty for a code
/// without a name.
[[nodiscard]] VARNEL_LDAP_EXPORT std::string_view ResultCodeName(ResultCode code) noexcept;

}  // namespace Varnel::Ldap
