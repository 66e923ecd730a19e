// What the library needs of ICU: collation, case folding of names outside ASCII, locale names and encodings
// other than UTF-8. ICU is large, and a process that links it pays for it at every start (its symbols are
// searched at every later library load, SASL's plugins among them), so it is loaded on first need: a program
// that never orders under a collation, never meets a non-ASCII attribute name and reads UTF-8 never loads it.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// One collation, opened for one ordering.
class Collation {
public:
    virtual ~Collation() = default;
    /// The sort key of the UTF-8 text `text`: keys compare as bytes in the collation's order.
    [[nodiscard]] virtual std::string SortKey(std::string_view text) const = 0;

protected:
    Collation() = default;
    Collation(const Collation&) = default;
    Collation& operator=(const Collation&) = default;
};

class UnicodeServices {
public:
    virtual ~UnicodeServices() = default;
    /// `name` (well-formed UTF-8) with its case folded, as Unicode folds it.
    [[nodiscard]] virtual std::string FoldCase(std::string_view name) const = 0;
    /// The name of ICU's locale whose collation an ordering under `setting` uses: the locale named by `setting`
    /// (a POSIX name such as "sv_SE.UTF-8" or "de_DE@euro", or an ICU/BCP 47 one such as "sv-SE"; C and POSIX
    /// are the root, ""), or when it is empty the process's collation locale (LC_ALL, then LC_COLLATE, then
    /// LANG, as the C library reads them; one that is no locale name is the root). ArgumentException when
    /// `setting` is not a locale name: its language, script or region is not one ICU knows ("Swedish",
    /// "sv_XX").
    [[nodiscard]] virtual std::string CollationLocaleName(const std::string& setting) const = 0;
    /// The collation of the locale CollationLocaleName(`setting`) names: culture-sensitive, case-sensitive,
    /// lower case first. ArgumentException for a setting that is not a locale name,
    /// InvalidOperationException when ICU has no collator for it.
    [[nodiscard]] virtual std::unique_ptr<Collation> OpenCollation(const std::string& setting) const = 0;
    /// ICU's canonical name of the encoding `name`; ArgumentException when it is none.
    [[nodiscard]] virtual std::string CanonicalEncodingName(const std::string& name) const = 0;
    /// `text` (UTF-8) in the encoding `encoding`; ArgumentException for a character it cannot represent.
    [[nodiscard]] virtual ByteArray FromUtf8(const std::string& encoding, std::string_view text) const = 0;
    /// `bytes` in the encoding `encoding` as UTF-8, ill-formed sequences replaced by U+FFFD.
    [[nodiscard]] virtual std::string ToUtf8(const std::string& encoding,
                                             std::span<const std::uint8_t> bytes) const = 0;

protected:
    UnicodeServices() = default;
    UnicodeServices(const UnicodeServices&) = default;
    UnicodeServices& operator=(const UnicodeServices&) = default;
};

/// The services, loaded on the first call (thread-safe). InvalidOperationException when they cannot be loaded.
const UnicodeServices& unicode();

/// True when `bytes` are well-formed UTF-8. Answered without the services (ICU's UTF-8 macros are its headers
/// alone), so that UTF-8 text needs no ICU.
bool isWellFormedUtf8(std::span<const std::uint8_t> bytes) noexcept;
inline bool isWellFormedUtf8(std::string_view text) noexcept {
    return isWellFormedUtf8(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

}  // namespace Varnel::Ldap

/// The entry point of the module that holds the services (and of the library's internal build, which links them).
extern "C" const Varnel::Ldap::UnicodeServices* varnel_ldap_unicode_services();
