#include "foundation/collation_locale.hpp"

#include <unicode/region.h>
#include <unicode/uchar.h>
#include <unicode/uloc.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

#include <varnel/ldap/exceptions.hpp>

namespace Varnel::Ldap {

namespace {

// ICU makes a locale of any well-formed text ("Swedish" is the language "swedish") and then collates it as
// the root locale: a typo would sort silently in the wrong order. So each part must be one ICU knows.
bool knownLanguage(const char* language) {
    for (const char* const* known = uloc_getISOLanguages(); *known != nullptr; ++known) {
        if (std::strcmp(*known, language) == 0) return true;
    }
    return false;
}

bool knownScript(const char* script) {
    return *script == '\0' || u_getPropertyValueEnum(UCHAR_SCRIPT, script) != UCHAR_INVALID_CODE;
}

// Two letters or three digits (UN M.49, "es_419"); ZZ, the "unknown region", is no region.
bool knownRegion(const char* region) {
    if (*region == '\0') return true;
    UErrorCode status = U_ZERO_ERROR;
    const icu::Region* known = icu::Region::getInstance(region, status);
    return U_SUCCESS(status) && known != nullptr && known->getType() != URGN_UNKNOWN;
}

}  // namespace

icu::Locale localeForName(const std::string& name) {
    std::string_view id(name);
    id = id.substr(0, id.find_first_of(".@"));
    if (id == "C" || id == "POSIX") return icu::Locale::getRoot();
    const bool wellFormed = id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                            std::string_view::npos;
    icu::Locale locale = wellFormed ? icu::Locale::createCanonical(std::string(id).c_str()) : icu::Locale();
    if (id.empty() || !wellFormed || locale.isBogus() || !knownLanguage(locale.getLanguage()) ||
        !knownScript(locale.getScript()) || !knownRegion(locale.getCountry())) {
        throw ArgumentException("'" + name + "' is not a locale name.");
    }
    return locale;
}

icu::Locale collationLocale(const std::string& setting) {
    if (!setting.empty()) return localeForName(setting);
    for (const char* variable : {"LC_ALL", "LC_COLLATE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value == nullptr || *value == '\0') continue;
        try {
            return localeForName(value);
        } catch (const ArgumentException&) {
            // The C library takes a locale it does not know for C as well.
            return icu::Locale::getRoot();
        }
    }
    return icu::Locale::getRoot();
}

}  // namespace Varnel::Ldap
