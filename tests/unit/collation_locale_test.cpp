// The names a sort locale may be given: every real POSIX, ICU and BCP 47 form, and nothing that only looks
// like one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <varnel/ldap/client.hpp>
#include <varnel/ldap/exceptions.hpp>

#include "foundation/unicode_services.hpp"

namespace Varnel::Ldap {
namespace {

TEST(CollationLocaleTest, RealNamesAreTakenAndOthersRefused) {
    const struct {
        const char* name;
        const char* locale;  // ICU's name of the locale; nullptr: refused
    } cases[] = {
        {"sv_SE", "sv_SE"},
        {"sv_SE.UTF-8", "sv_SE"},
        {"sv-SE", "sv_SE"},
        {"de-DE", "de_DE"},
        {"de_DE@euro", "de_DE"},
        {"de_DE.ISO-8859-15@euro", "de_DE"},
        {"en", "en"},
        {"C", ""},
        {"POSIX", ""},
        {"C.UTF-8", ""},
        {"zh_Hant_TW", "zh_Hant_TW"},
        {"sr_Latn_RS", "sr_Latn_RS"},
        {"es_419", "es_419"},  // a UN M.49 region
        {"fil_PH", "fil_PH"},  // a three-letter language
        {"swe_SE", "sv_SE"},
        {"iw_IL", "he_IL"},  // an old code ICU maps to the current one
        {"Swedish", nullptr},
        {"swedish", nullptr},
        {"xx_NOTALOCALE", nullptr},
        {"xx", nullptr},
        {"zz_SE", nullptr},
        {"sv_XX", nullptr},
        {"sv_ZZ", nullptr},  // the "unknown region"
        {"sv_Abcd_SE", nullptr},
        {"und", nullptr},
        {"", nullptr},
        {".UTF-8", nullptr},
        {"not a locale", nullptr},
        {"sv_SE\n", nullptr},
        {"../../etc", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.locale != nullptr) {
            EXPECT_EQ(unicode().CollationLocaleName(c.name), c.locale);
        } else if (*c.name != '\0') {  // empty is the process's locale, not a name
            EXPECT_THROW((void)unicode().CollationLocaleName(c.name), ArgumentException);
        }
        Client client;
        client.set_SortLocale("de_DE");
        if (c.locale != nullptr) {
            client.set_SortLocale(c.name);
            EXPECT_EQ(client.get_SortLocale(), c.name);
        } else if (*c.name != '\0') {  // empty is the process's locale, not a name
            EXPECT_THROW(client.set_SortLocale(c.name), ArgumentException);
            EXPECT_EQ(client.get_SortLocale(), "de_DE");
        }
    }
}

/// Sets LC_ALL and LC_COLLATE to nothing and LANG to a value for its lifetime.
class LangScope {
public:
    explicit LangScope(const char* lang) {
        for (int i = 0; i < 3; ++i) {
            const char* value = std::getenv(c_names[i]);
            if (value != nullptr) m_saved[i] = value;
            ::unsetenv(c_names[i]);
        }
        ::setenv("LANG", lang, 1);
    }
    ~LangScope() {
        for (int i = 0; i < 3; ++i) {
            if (m_saved[i]) {
                ::setenv(c_names[i], m_saved[i]->c_str(), 1);
            } else {
                ::unsetenv(c_names[i]);
            }
        }
    }
    LangScope(const LangScope&) = delete;
    LangScope& operator=(const LangScope&) = delete;

private:
    static constexpr const char* c_names[3] = {"LC_ALL", "LC_COLLATE", "LANG"};
    std::optional<std::string> m_saved[3];
};

TEST(CollationLocaleTest, AnEnvironmentNameThatIsNoLocaleMeansTheRootCollation) {
    const struct {
        const char* lang;
        const char* locale;
    } cases[] = {{"sv_SE.UTF-8", "sv_SE"}, {"Swedish", ""}, {"sv_XX.UTF-8", ""}, {"C.UTF-8", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lang);
        LangScope scope(c.lang);
        EXPECT_EQ(unicode().CollationLocaleName(""), c.locale);
        EXPECT_EQ(unicode().CollationLocaleName("de_DE"), "de_DE") << "the client's setting comes first";
    }
}

}  // namespace
}  // namespace Varnel::Ldap
