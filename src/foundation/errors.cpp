#include "foundation/errors.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

void throwResultCode(LdapApi& api, LDAP* ld, int rc, RequestKind kind) {
    const char* text = api.ldap_err2string(rc);
    std::optional<std::string> diagnostic;
    if (ld != nullptr) {
        char* message = nullptr;
        if (api.ldap_get_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE, &message) == LDAP_OPT_SUCCESS && message) {
            if (*message != '\0') diagnostic = std::string(message);
            api.ldap_memfree(message);
        }
    }
    // A referral names the servers that hold what was asked for; the handle keeps the URLs of the last result.
    std::vector<std::string> referrals;
    char** urls = nullptr;
    if (rc == LDAP_REFERRAL && ld != nullptr &&
        api.ldap_get_option(ld, LDAP_OPT_REFERRAL_URLS, &urls) == LDAP_OPT_SUCCESS && urls != nullptr) {
        const auto release = [&api](char** p) noexcept { api.ldap_memvfree(reinterpret_cast<void**>(p)); };
        const std::unique_ptr<char*, decltype(release)> owner(urls, release);
        for (char** url = urls; *url != nullptr; ++url) referrals.emplace_back(*url);
    }
    std::optional<std::string> message = text ? std::optional<std::string>(text) : std::nullopt;
    const bool unknown = kind == RequestKind::Change && outcomeUnknown(rc);
    if (unknown) message = message.value_or("") + ". The server may or may not have applied the change.";
    if (rc == LDAP_TIMEOUT) {
        throw LdapTimeoutException(std::move(message), rc, std::move(diagnostic), std::move(referrals), unknown);
    }
    throw LdapNetworkLibraryException(std::move(message), rc, std::move(diagnostic), std::move(referrals), unknown);
}

}  // namespace Varnel::Ldap
