/*
 * Turns a list of Modification values into the null-terminated LDAPMod array libldap's modify
 * calls take, after checking every change. The constructor validates all changes and counts their
 * values first, reserves each backing vector, then fills them so that bervals, per-change pointer
 * lists and LDAPMod pointers point into vectors that do not reallocate. Text values are encoded
 * per the options and kept in m_encoded; byte values and attribute names are pointed to in place.
 * parseLdapInteger checks an increment's amount.
 */
#include "connection/modification_request.hpp"

#include <charconv>

#include "connection/options.hpp"
#include "foundation/errors.hpp"

namespace Varnel::Ldap {

// Accepts an optional minus and decimal digits without a leading zero: "42" and "-7" pass; "",
// "-", "007" and "-0" fail; from_chars then rejects a plus sign, trailing bytes and values beyond
// int64.
std::optional<std::int64_t> parseLdapInteger(std::span<const std::uint8_t> bytes) noexcept {
    const char* first = reinterpret_cast<const char*>(bytes.data());
    const char* last = first + bytes.size();
    const char* digits = first != last && *first == '-' ? first + 1 : first;
    if (digits == last || (*digits == '0' && (last - digits > 1 || digits != first))) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || end != last) return std::nullopt;
    return value;
}

// Attribute names and byte values are pointed to, not copied, so `changes` must outlive this
// request.
ModificationRequest::ModificationRequest(std::span<const Modification> changes, const Options& options)
    : m_changes(changes) {
    std::size_t valueCount = 0;
    std::size_t textCount = 0;
    // Every change is checked and its values counted before anything is built.
    for (const Modification& change : changes) {
        if (change.attribute.empty()) throw ArgumentException("A modification names no attribute.");
        refuseNul(change.attribute, "attribute name");
        switch (change.kind) {
            case ModificationKind::Add:
                if (change.values.empty()) throw ArgumentException("An addition needs at least one value.");
                break;
            case ModificationKind::Delete:
            case ModificationKind::Replace:
                break;
            case ModificationKind::Increment:
                if (change.values.size() != 1) {
                    throw ArgumentException("An increment takes exactly one value, the amount.");
                }
                break;
            default:
                throw ArgumentException("Unknown modification kind.");
        }
        valueCount += change.values.size();
        for (const ModificationValue& value : change.values) textCount += std::holds_alternative<std::string>(value);
    }
    // Reserved up front: the spans and pointers below point into these vectors.
    m_encoded.reserve(textCount);
    m_values.reserve(changes.size());
    m_increments.reserve(changes.size());
    m_bervals.reserve(valueCount);
    // One pointer per value plus one null per change: an Add with two values and a value-less
    // Delete need 2 + 2 = 4 slots.
    m_bervalPointers.reserve(valueCount + changes.size());
    m_mods.reserve(changes.size());
    m_modPointers.reserve(changes.size() + 1);

    for (const Modification& change : changes) {
        std::vector<std::span<const std::uint8_t>> bytes;
        bytes.reserve(change.values.size());
        for (const ModificationValue& value : change.values) {
            if (const auto* text = std::get_if<std::string>(&value)) {
                m_encoded.push_back(GetEncodedBytes(*text, options));
                bytes.emplace_back(m_encoded.back());
            } else {
                bytes.emplace_back(std::get<ByteArray>(value));
            }
            // Zero-length values are refused, whether given as text or bytes.
            if (bytes.back().empty()) throw IndexOutOfRangeException();
        }
        std::int64_t amount = 0;
        if (change.kind == ModificationKind::Increment) {
            const auto parsed = parseLdapInteger(bytes.front());
            if (!parsed) throw ArgumentException("An increment's amount must be a decimal integer.");
            amount = *parsed;
        }
        // One entry per change, 0 unless it is an increment, so indices match m_mods.
        m_increments.push_back(amount);

        const std::size_t firstPointer = m_bervalPointers.size();
        for (const auto& b : bytes) {
            berval bv{};
            bv.bv_len = static_cast<ber_len_t>(b.size());
            bv.bv_val = reinterpret_cast<char*>(const_cast<std::uint8_t*>(b.data()));
            m_bervals.push_back(bv);
            m_bervalPointers.push_back(&m_bervals.back());
        }
        // Each change's pointer list ends in null even when no values are sent.
        m_bervalPointers.push_back(nullptr);
        m_values.push_back(std::move(bytes));

        LDAPMod mod{};
        int op = LDAP_MOD_ADD;
        if (change.kind == ModificationKind::Delete) op = LDAP_MOD_DELETE;
        if (change.kind == ModificationKind::Replace) op = LDAP_MOD_REPLACE;
        if (change.kind == ModificationKind::Increment) op = LDAP_MOD_INCREMENT;
        // LDAP_MOD_BVALUES makes libldap read mod_bvalues as bervals rather than strings.
        mod.mod_op = op | LDAP_MOD_BVALUES;
        mod.mod_type = const_cast<char*>(change.attribute.c_str());
        // A deletion or replacement without values sends none: the whole attribute goes.
        mod.mod_bvalues = change.values.empty() ? nullptr : &m_bervalPointers[firstPointer];
        m_mods.push_back(mod);
    }
    // Filled only once m_mods is complete; the list ends in null as libldap expects.
    for (LDAPMod& mod : m_mods) m_modPointers.push_back(&mod);
    m_modPointers.push_back(nullptr);
}

}  // namespace Varnel::Ldap
