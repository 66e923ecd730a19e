// W2 as plain code: the DNs of a result ordered by sn, then givenName, with ICU collator sort keys of the
// first values and std::sort. Header-only, so that the whole-process plain sort program shares it.
#pragma once

#include <lber.h>
#include <ldap.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "bench_common.hpp"

namespace VarnelBench {
namespace plain_sort {

// The first value of the attribute, or nothing when the entry has none.
inline std::optional<std::string> firstValue(LDAP* ld, LDAPMessage* entry, const char* attribute) {
    berval** values = ldap_get_values_len(ld, entry, attribute);
    if (values == nullptr) return std::nullopt;
    std::optional<std::string> text;
    if (values[0] != nullptr) text.emplace(values[0]->bv_val, values[0]->bv_len);
    ldap_value_free_len(values);
    return text;
}

// The collation the library documents for ordering: tertiary strength, lower case first.
inline std::unique_ptr<icu::Collator> makeCollator(const icu::Locale& locale) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Collator> collator(icu::Collator::createInstance(locale, status));
    if (U_FAILURE(status)) throw std::runtime_error(std::string("no collator: ") + u_errorName(status));
    collator->setStrength(icu::Collator::TERTIARY);
    collator->setAttribute(UCOL_CASE_FIRST, UCOL_LOWER_FIRST, status);
    if (U_FAILURE(status)) throw std::runtime_error(std::string("collator setting: ") + u_errorName(status));
    return collator;
}

// An absent value sorts before every present one.
struct SortKey {
    bool present = false;
    std::string bytes;
};

inline SortKey sortKey(const icu::Collator& collator, const std::optional<std::string>& text) {
    SortKey key;
    if (!text) return key;
    key.present = true;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(*text);
    key.bytes.resize(static_cast<std::size_t>(u.length()) * 4 + 16);
    int32_t needed =
        collator.getSortKey(u, reinterpret_cast<uint8_t*>(key.bytes.data()), static_cast<int32_t>(key.bytes.size()));
    if (needed > static_cast<int32_t>(key.bytes.size())) {
        key.bytes.resize(static_cast<std::size_t>(needed));
        needed = collator.getSortKey(u, reinterpret_cast<uint8_t*>(key.bytes.data()), needed);
    }
    key.bytes.resize(needed > 0 ? static_cast<std::size_t>(needed) - 1 : 0);
    return key;
}

inline int compare(const SortKey& a, const SortKey& b) {
    if (a.present != b.present) return a.present ? 1 : -1;
    return a.bytes.compare(b.bytes);
}

inline std::string takeDn(LDAP* ld, LDAPMessage* entry) {
    char* dn = ldap_get_dn(ld, entry);
    if (dn == nullptr) throw std::runtime_error("ldap_get_dn failed");
    std::string text(dn);
    ldap_memfree(dn);
    return text;
}

}  // namespace plain_sort

/// The entries of `chain` ordered by sn, then givenName, under `locale`: their count and a hash of their DNs
/// in that order.
inline Checksum sortedDnHash(LDAP* ld, LDAPMessage* chain, const icu::Locale& locale) {
    using namespace plain_sort;
    const auto collator = makeCollator(locale);
    struct Row {
        std::string dn;
        SortKey sn;
        SortKey givenName;
    };
    std::vector<Row> rows;
    for (LDAPMessage* entry = ldap_first_entry(ld, chain); entry != nullptr; entry = ldap_next_entry(ld, entry)) {
        rows.push_back(Row{takeDn(ld, entry), sortKey(*collator, firstValue(ld, entry, "sn")),
                           sortKey(*collator, firstValue(ld, entry, "givenName"))});
    }
    std::vector<const Row*> order(rows.size());
    std::transform(rows.begin(), rows.end(), order.begin(), [](const Row& r) { return &r; });
    std::sort(order.begin(), order.end(), [](const Row* a, const Row* b) {
        const int c = compare(a->sn, b->sn);
        return c != 0 ? c < 0 : compare(a->givenName, b->givenName) < 0;
    });
    Checksum ck;
    for (const Row* row : order) {
        ++ck.entries;
        ck.mix(row->dn);
    }
    return ck;
}

}  // namespace VarnelBench
