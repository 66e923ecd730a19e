#include "foundation/collation_locale.hpp"

#include <cstdlib>
#include <string_view>

#include <varnel/ldap/exceptions.hpp>

namespace Varnel::Ldap {

icu::Locale localeForName(const std::string& name) {
    std::string_view id(name);
    id = id.substr(0, id.find_first_of(".@"));
    if (id == "C" || id == "POSIX") return icu::Locale::getRoot();
    const bool wellFormed = id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-") ==
                            std::string_view::npos;
    const icu::Locale locale = wellFormed ? icu::Locale::createCanonical(std::string(id).c_str()) : icu::Locale();
    if (id.empty() || !wellFormed || locale.isBogus() || *locale.getLanguage() == '\0') {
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
