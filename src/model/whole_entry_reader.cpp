/*
 * Wraps an EntryReader over one entry message and, when an attribute comes with a range option the
 * caller did not ask for, collects all its values. It does this with base searches of the entry,
 * one per further range, until the server sends a range with no upper bound. next() decides for
 * each attribute whether to pass it through or gather it. gather() copies the bervals into
 * m_values and calls searchRange() for each further range. values() then points either at m_values
 * or at the inner reader, and the gathered bervals point into messages held by the keeper or by
 * m_own.
 */
#include "model/whole_entry_reader.hpp"

#include <algorithm>

#include "connection/search_request.hpp"
#include "model/search_result.hpp"

namespace Varnel::Ldap {

WholeEntryReader::WholeEntryReader(LdapApi& api, LDAP* ld, LDAPMessage* entry, std::span<const std::string> requested,
                                   SearchResult* keeper)
    : m_api(api), m_ld(ld), m_requested(requested), m_keeper(keeper), m_reader(api, ld, entry) {}

WholeEntryReader::~WholeEntryReader() {
    // Only messages kept without a keeper are freed here; those handed to the keeper are not.
    for (LDAPMessage* chain : m_own) (void)m_api.ldap_msgfree(chain);
}

bool gatheredWhole(std::string_view description, std::span<const std::string> requested) {
    // The caller who asked for a range of the attribute gets that range.
    const std::string_view type = attributeType(description);
    // Not gathered when any requested name has a range option for the same attribute type; with an
    // empty `requested`, none_of is true, so every ranged attribute is gathered.
    return std::none_of(requested.begin(), requested.end(), [&](const std::string& name) {
        return holdsPartOfValues(name) && sameName(attributeType(name), type);
    });
}

bool WholeEntryReader::next(std::string_view& name) {
    m_gatheredLast = false;
    berval read{};
    if (!m_reader.next(read)) return false;
    name = std::string_view(read.bv_val, read.bv_len);
    // An attribute without a range option, one without values, or one whose range was requested
    // passes through exactly as the server sent it.
    if (!holdsPartOfValues(name) || m_reader.values() == nullptr || !gatheredWhole(name, m_requested)) return true;
    std::optional<RangeOption> range = parseRangeOption(name);
    // Gathering must start at the first range: a first answer such as "member;range=500-999" is
    // refused, since the values before it would be missing.
    if (!range || range->low != 0) throwUndecodable(m_api, "an attribute sent in ranges");
    gather(std::move(*range));
    name = m_name;
    m_gatheredLast = true;
    return true;
}

const berval* WholeEntryReader::values() const noexcept { return m_gatheredLast ? m_values.data() : m_reader.values(); }

void WholeEntryReader::gather(RangeOption range) {
    m_name = std::move(range.name);
    m_values.clear();
    // Only the berval structs are copied; their bytes still lie in the entry message.
    for (const berval* value = m_reader.values(); value->bv_val != nullptr; ++value) m_values.push_back(*value);
    // Each answer must hold the range that follows the last, with at least one value, or be the last range:
    // anything else could be asked for forever.
    std::optional<std::uint64_t> high = range.high;
    // With "member;range=0-1499", high is 1499, so the next search asks for "member;range=1500-*".
    // An answer "member;range=1500-*" leaves high empty and ends the loop, while
    // "member;range=1500-2999" asks again from 3000.
    while (high) {
        const std::uint64_t low = *high + 1;
        const std::string asked = m_name + ";range=" + std::to_string(low) + "-*";
        LDAPMessage* chain = searchRange(asked);
        LDAPMessage* entry = m_api.ldap_first_entry(m_ld, chain);
        if (entry == nullptr) throwUndecodable(m_api, "an attribute sent in ranges");
        EntryReader reader(m_api, m_ld, entry);
        bool found = false;
        for (berval name{}; reader.next(name);) {
            const std::string_view description(name.bv_val, name.bv_len);
            if (!holdsPartOfValues(description)) continue;
            std::optional<RangeOption> next = parseRangeOption(description);
            if (!next) throwUndecodable(m_api, "an attribute sent in ranges");
            // Other attributes in the answer, ranged ones included, are skipped.
            if (!sameName(next->name, m_name)) continue;
            const berval* values = reader.values();
            const bool empty = values == nullptr || values[0].bv_val == nullptr;
            // A second matching attribute, a range not starting at `low`, or a range that is not
            // the last but holds no values could repeat values or loop without end, so each is
            // refused.
            if (found || next->low != low || (next->high && empty)) {
                throwUndecodable(m_api, "an attribute sent in ranges");
            }
            for (const berval* value = values; value != nullptr && value->bv_val != nullptr; ++value) {
                m_values.push_back(*value);
            }
            high = next->high;
            found = true;
        }
        // The values past the last range sent are gone since: the attribute holds what was read.
        if (!found) high.reset();
    }
    // The closing empty berval lets values() be walked like the array the inner reader gives.
    m_values.push_back(berval{});
}

LDAPMessage* WholeEntryReader::searchRange(const std::string& description) {
    SearchOptions options;
    options.scope = Scope::Base;
    options.attributes = {description};
    // A base search of the same entry, whose DN comes from the inner reader, asking only for the
    // next range.
    SearchRequest request(std::string(m_reader.dn()), "(objectClass=*)", options, 0);
    LDAPMessage* chain = nullptr;
    const int rc = request.run(m_api, m_ld, {}, &chain);
    // The owner frees the chain if checkResult throws; on success the chain goes to the keeper or
    // to m_own before the owner lets go of it.
    MessageOwner owner(m_api, chain);
    checkResult(m_api, m_ld, rc);
    if (m_keeper != nullptr) {
        m_keeper->keep(chain);
    } else {
        m_own.push_back(chain);
    }
    return owner.release();
}

}  // namespace Varnel::Ldap
