// The message table and the exception family.
#include <gtest/gtest.h>

#include <ldap.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include <varnel/ldap/exceptions.hpp>

#include "foundation/resources.hpp"

namespace Varnel::Ldap {
namespace {

// Each key must map to exactly its text or to no text at all; the near misses below (lower case, a
// trailing space, the empty key) must all give std::nullopt, so a lookup that trimmed or folded
// case would fail here.
TEST(ResourcesTest, LooksUpTextsByExactKey) {
    const struct {
        const char* key;
        // The text is an optional so one table holds found and absent keys alike; comparing
        // optionals means an empty string would not pass where std::nullopt is expected.
        std::optional<std::string> text;
    } cases[] = {
        {"IDS_EX_NOT_CONNECTED", "Not connected to an LDAP server."},
        {"IDS_EX_CANNOT_PERFORM_ON_DISPOSED_OBJECT", "Cannot perform this operation on a disposed object."},
        {"IDS_EX_SERVER_CONNECTION_FAILED",
         "Could not connect to the LDAP server. The server could not be found or it refused the connection "
         "request."},
        {"IDS_EX_NULL_ATTRIBUTE", "Cannot add an null Attribute to the collection."},
        {"IDS_EX_ENTRY_RENAME_V3_ONLY", "Entry.Rename method is only available on LDAPv3 servers."},
        // The deleted guard's key has no text on purpose.
        {"IDS_EX_CANNOT_PERFORM_ON_DELETED_OBJECT", std::nullopt},
        {"IDS_EX_NO_SUCH_KEY", std::nullopt},
        {"ids_ex_not_connected", std::nullopt},  // keys compare exactly, letter case included
        {"IDS_EX_NOT_CONNECTED ", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Varnel::Resources::Get(c.key), c.text);
    }
}

TEST(ExceptionsTest, FamilyIsCaughtThroughItsBases) {
    // caughtAs throws a copy of thrown and reports whether a handler for the static type of probe
    // catches it; probe is used only through decltype, so the result is what a catch clause in
    // calling code would see, base-class matches included.
    auto caughtAs = [](auto thrown, auto probe) {
        try {
            throw thrown;
        } catch (const decltype(probe)&) {
            return true;
        } catch (...) {
            return false;
        }
    };
    // These cases pin the chain AuthenticationFailedException, LdapNetworkLibraryException,
    // LdapException, ApplicationException, each caught through every class above it.
    EXPECT_TRUE(caughtAs(AuthenticationFailedException(), LdapNetworkLibraryException()));
    EXPECT_TRUE(caughtAs(AuthenticationFailedException(), LdapException()));
    EXPECT_TRUE(caughtAs(LdapNetworkLibraryException(), LdapException()));
    EXPECT_TRUE(caughtAs(ObjectDisposedException(), LdapException()));
    EXPECT_TRUE(caughtAs(InvalidStateException(), LdapException()));
    EXPECT_TRUE(caughtAs(LdapException(), ApplicationException()));
    // The negative cases pin that ObjectDisposedException and InvalidStateException are siblings
    // under LdapException, and that an object of a base class is never caught as a derived one.
    EXPECT_FALSE(caughtAs(ObjectDisposedException(), InvalidStateException()));
    EXPECT_FALSE(caughtAs(InvalidStateException(), LdapNetworkLibraryException()));
    EXPECT_FALSE(caughtAs(LdapException(), ObjectDisposedException()));

    // Errors outside the family are the standard kinds, not LdapException.
    static_assert(std::is_base_of_v<std::exception, ApplicationException>);
    // Argument, range and operation errors derive from the standard exception kinds, and with the
    // check below ArgumentException stays outside ApplicationException, so a handler for
    // LdapException or ApplicationException lets argument errors pass through.
    static_assert(std::is_base_of_v<std::invalid_argument, ArgumentNullException>);
    static_assert(std::is_base_of_v<std::invalid_argument, ArgumentOutOfRangeException>);
    static_assert(std::is_base_of_v<std::out_of_range, IndexOutOfRangeException>);
    static_assert(std::is_base_of_v<std::logic_error, InvalidOperationException>);
    static_assert(!std::is_base_of_v<ApplicationException, ArgumentException>);
}

TEST(ExceptionsTest, ResultCodeConstructorCarriesLibldapsTextAndTheCode) {
    // The int constructor takes its text from ldap_err2string, so get_Message, what() and libldap
    // agree, and it stores the code both as the error code and as the result code.
    for (const int code : {LDAP_INVALID_CREDENTIALS, LDAP_SERVER_DOWN, LDAP_NO_SUCH_OBJECT, LDAP_SIZELIMIT_EXCEEDED}) {
        SCOPED_TRACE(code);
        const LdapNetworkLibraryException e(code);
        ASSERT_TRUE(e.get_Message().has_value());
        EXPECT_EQ(*e.get_Message(), ::ldap_err2string(code));
        EXPECT_STREQ(e.what(), ::ldap_err2string(code));
        EXPECT_EQ(e.get_ErrorCode(), code);
        EXPECT_EQ(e.get_ResultCode(), code);

        // AuthenticationFailedException built from a code carries the code and libldap's text in
        // the same way.
        const AuthenticationFailedException a(code);
        EXPECT_EQ(a.get_ErrorCode(), code);
        EXPECT_STREQ(a.what(), ::ldap_err2string(code));
    }
    // 49 is LDAP_INVALID_CREDENTIALS; comparing with a literal pins libldap's wording as well, not
    // only that both sides call ldap_err2string.
    EXPECT_STREQ(LdapNetworkLibraryException(49).what(), "Invalid credentials");
}

TEST(ExceptionsTest, MessageConstructorsKeepTheDefaultCode) {
    // Built from text alone, the error code stays ApplicationException::DefaultCode and no result
    // code is set, so a caller can tell a message-only failure from one that carries a server
    // code.
    const LdapNetworkLibraryException fromText(std::string("Invalid credentials"));
    EXPECT_EQ(fromText.get_ErrorCode(), ApplicationException::DefaultCode);
    EXPECT_EQ(fromText.get_ResultCode(), std::nullopt);
    EXPECT_EQ(LdapNetworkLibraryException().get_ErrorCode(), ApplicationException::DefaultCode);
    EXPECT_EQ(AuthenticationFailedException(std::string("x")).get_ErrorCode(), ApplicationException::DefaultCode);

    // The form the library throws for a refused request keeps the result code apart from the error code.
    const LdapNetworkLibraryException refused(std::string("Invalid credentials"), 49, std::string("bad password"));
    // Unlike the int constructor, this form, built from message, result code and diagnostic text,
    // leaves the error code at its default and keeps the code only as the result code.
    EXPECT_EQ(refused.get_ErrorCode(), ApplicationException::DefaultCode);
    EXPECT_EQ(refused.get_ResultCode(), 49);
    EXPECT_EQ(refused.get_DiagnosticMessage(), std::optional<std::string>("bad password"));
    EXPECT_TRUE(refused.get_Referrals().empty());

    // A referral keeps the server's URLs, in order; every other form has none.
    const std::vector<std::string> urls{"ldap://a.example.com/ou=x??sub", "ldap://b.example.com/ou=x??sub"};
    // The fourth argument holds the referral URLs; they survive a copy, while a referral built
    // from its code alone has an empty list.
    const LdapNetworkLibraryException referral(std::string("Referral"), LDAP_REFERRAL, std::nullopt, urls);
    EXPECT_EQ(referral.get_ResultCode(), LDAP_REFERRAL);
    EXPECT_EQ(referral.get_Referrals(), urls);
    const LdapNetworkLibraryException copy = referral;
    EXPECT_EQ(copy.get_Referrals(), urls);
    EXPECT_TRUE(LdapNetworkLibraryException(LDAP_REFERRAL).get_Referrals().empty());
    EXPECT_TRUE(LdapNetworkLibraryException().get_Referrals().empty());
}

TEST(ExceptionsTest, AbsentMessageStaysAbsentButWhatIsUseful) {
    // A default-constructed exception, one built from std::nullopt and ObjectDisposedException all
    // have no message, yet what() must still return a non-null, non-empty text.
    const LdapException none;
    const LdapException absent(std::nullopt);
    const ObjectDisposedException disposed;
    for (const ApplicationException* e :
         {static_cast<const ApplicationException*>(&none), static_cast<const ApplicationException*>(&absent),
          static_cast<const ApplicationException*>(&disposed)}) {
        EXPECT_FALSE(e->get_Message().has_value());
        ASSERT_NE(e->what(), nullptr);
        EXPECT_NE(std::string(e->what()), "");
    }
    // The text names the class that was thrown, so a log line tells the failures apart.
    EXPECT_NE(std::string(none.what()).find("LdapException"), std::string::npos) << none.what();
    // The fallback text names the class of the object that was constructed, here
    // ObjectDisposedException rather than its base.
    EXPECT_NE(std::string(disposed.what()).find("ObjectDisposedException"), std::string::npos) << disposed.what();
    // The copy is an LdapException, so only a non-empty text is checked, not which class it names.
    const LdapException copy = disposed;  // a sliced copy still has no message and a useful text
    EXPECT_FALSE(copy.get_Message().has_value());
    EXPECT_NE(std::string(copy.what()), "");

    // An empty message is a message.
    const LdapException empty(std::string{});
    // An empty string is kept as a present message, and what() returns it as it is instead of the
    // fallback.
    EXPECT_EQ(empty.get_Message(), std::optional<std::string>(""));
    EXPECT_STREQ(empty.what(), "");
}

TEST(ExceptionsTest, InnerExceptionIsKept) {
    // The inner exception is held as a std::exception_ptr, and rethrowing it must reach a handler
    // for its own class, InvalidStateException, and keep its text.
    const LdapException outer(std::string("outer"),
                              std::make_exception_ptr(InvalidStateException(std::string("inner"))));
    EXPECT_STREQ(outer.what(), "outer");
    ASSERT_TRUE(outer.get_InnerException());
    try {
        std::rethrow_exception(outer.get_InnerException());
    } catch (const InvalidStateException& inner) {
        EXPECT_STREQ(inner.what(), "inner");
    } catch (...) {
        ADD_FAILURE() << "the inner exception lost its class";
    }
    // Without an inner exception the stored pointer is null, which tests false.
    EXPECT_FALSE(LdapException(std::string("alone")).get_InnerException());
}

}  // namespace
}  // namespace Varnel::Ldap

namespace Varnel::Ldap {
namespace {

// Every named code is libldap's number for it, and has its RFC 4511 (or libldap) name.
TEST(ResultCodeTest, NamesAreLibldapsNumbers) {
    // Each row ties an enumerator to libldap's constant and to the name ResultCodeName must
    // return.
    const struct {
        ResultCode code;
        int libldap;
        const char* name;
    } cases[] = {
        {ResultCode::Success, LDAP_SUCCESS, "success"},
        {ResultCode::SizeLimitExceeded, LDAP_SIZELIMIT_EXCEEDED, "sizeLimitExceeded"},
        {ResultCode::Referral, LDAP_REFERRAL, "referral"},
        {ResultCode::UnavailableCriticalExtension, LDAP_UNAVAILABLE_CRITICAL_EXTENSION, "unavailableCriticalExtension"},
        {ResultCode::NoSuchAttribute, LDAP_NO_SUCH_ATTRIBUTE, "noSuchAttribute"},
        {ResultCode::UndefinedAttributeType, LDAP_UNDEFINED_TYPE, "undefinedAttributeType"},
        {ResultCode::NoSuchObject, LDAP_NO_SUCH_OBJECT, "noSuchObject"},
        {ResultCode::InvalidDNSyntax, LDAP_INVALID_DN_SYNTAX, "invalidDNSyntax"},
        {ResultCode::InvalidCredentials, LDAP_INVALID_CREDENTIALS, "invalidCredentials"},
        {ResultCode::InsufficientAccessRights, LDAP_INSUFFICIENT_ACCESS, "insufficientAccessRights"},
        {ResultCode::NotAllowedOnRdn, LDAP_NOT_ALLOWED_ON_RDN, "notAllowedOnRDN"},
        {ResultCode::EntryAlreadyExists, LDAP_ALREADY_EXISTS, "entryAlreadyExists"},
        {ResultCode::AffectsMultipleDsas, LDAP_AFFECTS_MULTIPLE_DSAS, "affectsMultipleDSAs"},
        {ResultCode::AssertionFailed, LDAP_ASSERTION_FAILED, "assertionFailed"},
        {ResultCode::ServerDown, LDAP_SERVER_DOWN, "serverDown"},
        {ResultCode::Timeout, LDAP_TIMEOUT, "timeout"},
        {ResultCode::FilterError, LDAP_FILTER_ERROR, "filterError"},
        {ResultCode::UserCancelled, LDAP_USER_CANCELLED, "userCancelled"},
        {ResultCode::ConnectError, LDAP_CONNECT_ERROR, "connectError"},
        {ResultCode::NoResultsReturned, LDAP_NO_RESULTS_RETURNED, "noResultsReturned"},
        {ResultCode::ReferralLimitExceeded, LDAP_REFERRAL_LIMIT_EXCEEDED, "referralLimitExceeded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The enumerator's value is libldap's number itself, so a code from libldap casts straight
        // to ResultCode with no mapping table.
        EXPECT_EQ(static_cast<int>(c.code), c.libldap);
        EXPECT_EQ(ResultCodeName(c.code), c.name);
    }
    // A value with no enumerator yields an empty name rather than a throw.
    EXPECT_EQ(ResultCodeName(static_cast<ResultCode>(4096)), "");
}

TEST(ResultCodeTest, ExceptionsNameTheirCodeAndKeepTheMatchedDn) {
    // ResultDetails carries the server's diagnostic text and matched DN; the exception keeps both
    // and turns the int code into a ResultCode for get_Code.
    ResultDetails details;
    details.diagnosticMessage = "no such entry";
    details.matchedDN = "dc=example,dc=com";
    const LdapNetworkLibraryException e("No such object", LDAP_NO_SUCH_OBJECT, details);
    EXPECT_EQ(e.get_Code(), ResultCode::NoSuchObject);
    EXPECT_EQ(e.get_MatchedDN(), "dc=example,dc=com");
    EXPECT_EQ(e.get_DiagnosticMessage(), "no such entry");
    // An exception built from a message alone has no code, so get_Code is empty.
    EXPECT_FALSE(LdapNetworkLibraryException("message only").get_Code().has_value());
    // LdapTimeoutException takes the same code-and-details form; empty details leave the matched
    // DN absent.
    const LdapTimeoutException timeout("Timed out", LDAP_TIMEOUT, ResultDetails{});
    EXPECT_EQ(timeout.get_Code(), ResultCode::Timeout);
    EXPECT_FALSE(timeout.get_MatchedDN().has_value());
}

}  // namespace
}  // namespace Varnel::Ldap
