// The library's use of ICU, in one place: built as a module of its own that the library loads on first need
// (and linked into the library's internal build for the tests).
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/region.h>
#include <unicode/uchar.h>
#include <unicode/ucnv.h>
#include <unicode/uloc.h>
#include <unicode/unistr.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>

#include <varnel/ldap/exceptions.hpp>

#include "foundation/unicode_services.hpp"

namespace Varnel::Ldap {

namespace {

// --- Locale names ---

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

// The ICU locale for `name`, a POSIX locale name ("sv_SE.UTF-8", "de_DE@euro") or an ICU/BCP 47 one ("sv_SE",
// "de-DE"). The code set and modifier of a POSIX name are dropped; C and POSIX (with any code set) give the root
// collation, never ICU's code-point-like en_US_POSIX. ArgumentException when `name` is not a locale name: its
// language is not an ISO 639 code ICU knows ("Swedish", "xx"), or its script or region is not one ICU knows
// ("sv_XX"). Variants are not checked.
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

// The locale an ordering uses: `setting` when it is not empty, else the process's collation locale, read from
// the environment as the C library reads it (LC_ALL, then LC_COLLATE, then LANG; none set means C). ICU's own
// default locale follows LC_MESSAGES, so it is not used.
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

// --- Collation ---

class IcuCollation final : public Collation {
public:
    explicit IcuCollation(std::unique_ptr<icu::Collator> collator) : m_collator(std::move(collator)) {}

    [[nodiscard]] std::string SortKey(std::string_view text) const override {
        const icu::UnicodeString u =
            icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
        std::string key(static_cast<std::size_t>(u.length()) * 4 + 16, '\0');
        int32_t needed =
            m_collator->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), static_cast<int32_t>(key.size()));
        if (needed > static_cast<int32_t>(key.size())) {
            key.resize(static_cast<std::size_t>(needed));
            needed = m_collator->getSortKey(u, reinterpret_cast<uint8_t*>(key.data()), needed);
        }
        key.resize(needed > 0 ? static_cast<std::size_t>(needed) - 1 : 0);  // drop the terminating zero
        return key;
    }

private:
    std::unique_ptr<icu::Collator> m_collator;
};

// --- Encodings ---

struct ConverterClose {
    void operator()(UConverter* converter) const noexcept { ucnv_close(converter); }
};
using Converter = std::unique_ptr<UConverter, ConverterClose>;

constexpr const char* c_utf8Name = "UTF-8";

// A converter is not safe for two threads at once, so every conversion opens its own; ICU shares the
// conversion tables between them, which keeps the open cheap.
Converter openConverter(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    Converter converter(ucnv_open(name.c_str(), &status));
    if (U_FAILURE(status) || !converter) {
        throw ArgumentException("'" + name + "' is not a supported encoding name.");
    }
    return converter;
}

// ICU's byte-order-detecting Unicode converters write a byte-order mark, which the bytes of a value never
// hold, and on reading take a leading U+FEFF or U+FFFE for a mark: a value whose text begins with either
// would lose that character or come back byte-swapped. Such encodings are read and written in the one byte
// order each uses when no mark is present (big-endian, the Unicode default), without a mark, so every text
// round-trips exactly.
struct Unmarked {
    std::string_view name;
    const char* convertAs;
};
constexpr Unmarked c_unmarked[] = {
    {"UTF-16", "UTF-16BE"},
    {"UTF-16,version=1", "UTF-16BE"},
    {"UTF-16,version=2", "UTF-16BE"},
    {"UTF-16BE,version=1", "UTF-16BE"},
    {"UTF-16LE,version=1", "UTF-16LE"},
    {"UTF-32", "UTF-32BE"},
};

std::string converterName(const std::string& name) {
    for (const Unmarked& entry : c_unmarked) {
        if (entry.name == name) return entry.convertAs;
    }
    return name;
}

// Streams `input` from the source converter's encoding into the target converter's, through a pivot
// buffer of our own so that a full output buffer can be grown and the conversion resumed where it stopped.
// Input and output lengths are explicit, so zero bytes are converted like any other.
template <class Out>
Out convert(UConverter* source, UConverter* target, const char* input, std::size_t length) {
    Out output;
    if (length == 0) return output;
    output.resize(length * 2 + 16);
    UChar pivot[1024];
    UChar* pivotSource = pivot;
    UChar* pivotTarget = pivot;
    const char* in = input;
    const char* const inEnd = input + length;
    std::size_t written = 0;
    bool reset = true;
    for (;;) {
        char* const base = reinterpret_cast<char*>(output.data());
        char* out = base + written;
        UErrorCode status = U_ZERO_ERROR;
        ucnv_convertEx(target, source, &out, base + output.size(), &in, inEnd, pivot, &pivotSource, &pivotTarget,
                       pivot + std::size(pivot), reset, true, &status);
        reset = false;
        written = static_cast<std::size_t>(out - base);
        if (status == U_BUFFER_OVERFLOW_ERROR) {
            output.resize(output.size() * 2);
            continue;
        }
        if (status == U_INVALID_CHAR_FOUND || status == U_ILLEGAL_CHAR_FOUND) {
            throw ArgumentException("The text holds a character that the encoding cannot represent.");
        }
        if (U_FAILURE(status)) {
            throw ArgumentException(std::string("The text could not be converted: ") + u_errorName(status) + ".");
        }
        break;
    }
    output.resize(written);
    return output;
}

// --- The services ---

class IcuServices final : public UnicodeServices {
public:
    [[nodiscard]] std::string FoldCase(std::string_view name) const override {
        icu::UnicodeString text =
            icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
        text.foldCase();
        std::string key;
        text.toUTF8String(key);
        return key;
    }

    [[nodiscard]] std::string CollationLocaleName(const std::string& setting) const override {
        return collationLocale(setting).getName();
    }

    [[nodiscard]] std::unique_ptr<Collation> OpenCollation(const std::string& setting) const override {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(collationLocale(setting), status));
        if (U_FAILURE(status) || !collator) {
            throw InvalidOperationException(std::string("No collator for the current locale: ") + u_errorName(status));
        }
        collator->setStrength(icu::Collator::TERTIARY);
        collator->setAttribute(UCOL_CASE_FIRST, UCOL_LOWER_FIRST, status);
        return std::make_unique<IcuCollation>(std::move(collator));
    }

    [[nodiscard]] std::string CanonicalEncodingName(const std::string& name) const override {
        const Converter converter = openConverter(name);
        UErrorCode status = U_ZERO_ERROR;
        const char* canonical = ucnv_getName(converter.get(), &status);
        if (U_FAILURE(status) || canonical == nullptr) {
            throw ArgumentException("'" + name + "' is not a supported encoding name.");
        }
        return canonical;
    }

    [[nodiscard]] ByteArray FromUtf8(const std::string& encoding, std::string_view text) const override {
        const Converter utf8 = openConverter(c_utf8Name);
        const Converter target = openConverter(converterName(encoding));
        // A character the encoding cannot represent is refused rather than replaced: a substitute byte would be
        // written to the server as if it were the caller's text.
        UErrorCode status = U_ZERO_ERROR;
        ucnv_setFromUCallBack(target.get(), UCNV_FROM_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
        return convert<ByteArray>(utf8.get(), target.get(), text.data(), text.size());
    }

    [[nodiscard]] std::string ToUtf8(const std::string& encoding, std::span<const std::uint8_t> bytes) const override {
        const Converter source = openConverter(converterName(encoding));
        const Converter utf8 = openConverter(c_utf8Name);
        return convert<std::string>(source.get(), utf8.get(), reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size());
    }
};

}  // namespace

}  // namespace Varnel::Ldap

extern "C" __attribute__((visibility("default"))) const Varnel::Ldap::UnicodeServices* varnel_ldap_unicode_services() {
    static const Varnel::Ldap::IcuServices services;
    return &services;
}
