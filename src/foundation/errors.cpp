/*
 * Turns libldap result codes, and what the handle keeps of the last result, into the library's
 * exceptions. resultDetails reads the diagnostic message, matched DN, referral URLs and response
 * controls from the handle. throwResultCode builds the message around libldap's text and picks the
 * exception class. Both read the handle's state for its last result, so they must run before
 * another request on that handle. rethrowWithMessage rebuilds a caught exception of these classes
 * under new text.
 */
#include "foundation/errors.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ldap_api.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

// A text option of the handle (the diagnostic message, the matched DN), absent when unset or empty.
std::optional<std::string> textOption(LdapApi& api, LDAP* ld, int option) {
    char* text = nullptr;
    std::optional<std::string> value;
    // A null handle or a failed query gives none; a string libldap handed out is freed with
    // ldap_memfree, even when it is empty.
    if (ld != nullptr && api.ldap_get_option(ld, option, &text) == LDAP_OPT_SUCCESS && text != nullptr) {
        if (*text != '\0') value = std::string(text);
        api.ldap_memfree(text);
    }
    return value;
}

}  // namespace

std::optional<std::string> diagnosticMessage(LdapApi& api, LDAP* ld) {
    return textOption(api, ld, LDAP_OPT_DIAGNOSTIC_MESSAGE);
}

ResultDetails resultDetails(LdapApi& api, LDAP* ld, int rc) {
    ResultDetails details;
    details.diagnosticMessage = diagnosticMessage(api, ld);
    // Cleared before each request, so a matched DN on the handle is this result's.
    details.matchedDN = textOption(api, ld, LDAP_OPT_MATCHED_DN);
    // A referral names the servers that hold what was asked for; the handle keeps the URLs of the last result.
    char** urls = nullptr;
    if (rc == LDAP_REFERRAL && ld != nullptr &&
        api.ldap_get_option(ld, LDAP_OPT_REFERRAL_URLS, &urls) == LDAP_OPT_SUCCESS && urls != nullptr) {
        // The owner frees the URL array when the block ends, after each URL has been copied.
        const TextsOwner owner(api, urls);
        for (char** url = urls; *url != nullptr; ++url) details.referrals.emplace_back(*url);
    }
    if (ld != nullptr) details.controls = api.lastRequestControls(ld).response;
    return details;
}

void throwUndecodable(LdapApi& api, std::string_view what) {
    const char* text = api.ldap_err2string(LDAP_DECODING_ERROR);
    // The handle is not asked for details here, so the result details stay empty; a fallback text
    // is used when libldap has none.
    throw LdapNetworkLibraryException(std::string(text != nullptr ? text : "Decoding error") + ": " +
                                          std::string(what) + " from the server cannot be read.",
                                      LDAP_DECODING_ERROR, ResultDetails{});
}

void throwResultCode(LdapApi& api, LDAP* ld, int rc, RequestKind kind, std::string_view subject) {
    const char* text = api.ldap_err2string(rc);
    ResultDetails details = resultDetails(api, ld, rc);
    std::optional<std::string> message = text ? std::optional<std::string>(text) : std::nullopt;
    // Without libldap text or a subject, the message stays absent; with a subject it reads, for
    // example, "No such object (cn=x)".
    if (!subject.empty()) message = message.value_or("") + " (" + std::string(subject) + ")";
    // Only a change can have an unknown outcome; a read that timed out just failed.
    details.outcomeUnknown = kind == RequestKind::Change && outcomeUnknown(rc);
    if (details.outcomeUnknown) message = message.value_or("") + std::string(c_outcomeUnknownText);
    if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION && ld != nullptr) {
        const std::vector<std::string> critical = api.lastRequestControls(ld).criticalSent;
        if (!critical.empty()) {
            std::string oids;
            // The OIDs are joined with ", " into one list, such as "(A, B)".
            for (const std::string& oid : critical) oids += (oids.empty() ? "" : ", ") + oid;
            message = message.value_or("") + ": the server cannot honour a control sent as critical (" + oids + ")";
        }
    }
    // A timeout gets its own subclass; every other code becomes the base class.
    if (rc == LDAP_TIMEOUT) throw LdapTimeoutException(std::move(message), rc, std::move(details));
    throw LdapNetworkLibraryException(std::move(message), rc, std::move(details));
}

ResultDetails detailsOf(const LdapNetworkLibraryException& e) {
    return ResultDetails{e.get_DiagnosticMessage(), e.get_MatchedDN(), e.get_Referrals(), e.get_OutcomeUnknown(),
                         e.get_ResponseControls()};
}

void rethrowWithMessage(const std::exception_ptr& failure, const std::string& message) {
    try {
        // An exception of any other class finds no handler here and leaves the function unchanged.
        std::rethrow_exception(failure);
    } catch (const LdapTlsException& e) {
        // A TLS failure keeps its reason and diagnostic message; LDAP_CONNECT_ERROR is used when
        // it carries no result code.
        throw LdapTlsException(message, e.get_Reason(), e.get_ResultCode().value_or(LDAP_CONNECT_ERROR),
                               e.get_DiagnosticMessage());
    } catch (const LdapNetworkLibraryException& e) {
        ResultDetails details = detailsOf(e);
        const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
        // The catch takes the base class by reference, so a timeout is told apart by its dynamic
        // type and rebuilt as LdapTimeoutException.
        if (dynamic_cast<const LdapTimeoutException*>(&e) != nullptr) {
            throw LdapTimeoutException(message, rc, std::move(details));
        }
        throw LdapNetworkLibraryException(message, rc, std::move(details));
    }
}

}  // namespace Varnel::Ldap
