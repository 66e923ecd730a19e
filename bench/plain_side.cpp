/*
 * Times the ways of reading and writing directory entries through libldap directly, each returning
 * a RunResult with a Checksum and Stopwatch timings. The PlainSide constructor opens one session
 * and simple-binds it over LDAPv3, and every method after it reuses that session for subtree
 * searches with the configured filter. The read methods differ in how entries arrive: one whole
 * chain, one message at a time, or pages driven by a server cookie. Each entry goes to readEntry
 * or takeDn. modify and countWritten must see entries in the same order. Every libldap failure
 * becomes a std::runtime_error through check.
 */
#include "plain_side.hpp"

#include <lber.h>
#include <ldap.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <unicode/uversion.h>

#include "plain_sort.hpp"
#include "plain_walk.hpp"

namespace VarnelBench {

namespace {

// Turns any code other than LDAP_SUCCESS into an exception that carries the label and libldap's
// text for the code.
void check(int rc, const char* what) {
    if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string(what) + ": " + ldap_err2string(rc));
}

// Blocking subtree search with no size or time limit. A null attribute list asks for all user
// attributes. The caller owns the returned chain.
LDAPMessage* search(LDAP* ld, const std::string& base, const std::string& filter, char** attributes) {
    LDAPMessage* result = nullptr;
    const int rc = ldap_search_ext_s(ld, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(), attributes, 0, nullptr,
                                     nullptr, nullptr, LDAP_NO_LIMIT, &result);
    if (rc != LDAP_SUCCESS) {
        // A failed search may still hand back messages, so they are freed before check throws.
        ldap_msgfree(result);
        check(rc, "ldap_search_ext_s");
    }
    return result;
}

// Deleter that lets Message free a whole chain with ldap_msgfree.
struct MessageFree {
    void operator()(LDAPMessage* m) const noexcept { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageFree>;

using plain_sort::takeDn;

// The result code of the final message of a search (a chain is searched for it), with the response controls
// when asked for.
void checkResult(LDAP* ld, LDAPMessage* result, const char* what, LDAPControl*** controls = nullptr) {
    // ldap_parse_result's own return code and the server's result code are checked separately.
    // Because freeit is 0, the message stays owned by the caller.
    int code = LDAP_SUCCESS;
    check(ldap_parse_result(ld, result, &code, nullptr, nullptr, nullptr, controls, 0), "ldap_parse_result");
    if (code != LDAP_SUCCESS) {
        if (controls != nullptr) {
            // On a server error any returned controls are freed here, so a caller that catches the
            // exception has nothing left to release.
            ldap_controls_free(*controls);
            *controls = nullptr;
        }
        check(code, what);
    }
}

}  // namespace

std::string plainVersions() {
    std::string text = "libldap ";
    LDAPAPIInfo info{};
    info.ldapai_info_version = LDAP_API_INFO_VERSION;
    // The vendor version packs major, minor and patch in decimal: 20513 gives 20513 / 10000 = 2,
    // 20513 / 100 % 100 = 5 and 20513 % 100 = 13.
    if (ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info) == LDAP_OPT_SUCCESS) {
        const int v = info.ldapai_vendor_version;  // e.g. 20513 for 2.5.13
        text += std::string(info.ldapai_vendor_name ? info.ldapai_vendor_name : "?") + " " + std::to_string(v / 10000) +
                "." + std::to_string(v / 100 % 100) + "." + std::to_string(v % 100);
        // The vendor name and extensions are allocated by libldap for this query and are released
        // here.
        ldap_memfree(info.ldapai_vendor_name);
        ldap_memvfree(reinterpret_cast<void**>(info.ldapai_extensions));
    } else {
        text += "(unknown)";
    }
    UVersionInfo icu;
    u_getVersion(icu);
    char icuText[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(icu, icuText);
    return text + ", ICU " + icuText;
}

PlainSide::PlainSide(const Config& config) : m_config(config) {
    check(ldap_initialize(&m_ld, m_config.uri().c_str()), "ldap_initialize");
    const int version = LDAP_VERSION3;
    // The protocol version is set before the bind, so the bind itself goes out as LDAPv3.
    check(ldap_set_option(m_ld, LDAP_OPT_PROTOCOL_VERSION, &version), "ldap_set_option");
    // The berval only points into the stored password. The bind uses it during the call and does
    // not own it.
    berval password;
    password.bv_val = m_config.password.data();
    password.bv_len = m_config.password.size();
    check(ldap_sasl_bind_s(m_ld, m_config.bindDn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr),
          "ldap_sasl_bind_s");
}

PlainSide::~PlainSide() {
    // Unbinding also releases the session handle.
    if (m_ld != nullptr) ldap_unbind_ext_s(m_ld, nullptr, nullptr);
}

RunResult PlainSide::readAll(PlainWalk walk) { return readAll(m_config.peopleBase, walk); }

// The whole result chain is received before the first entry is read, so firstEntry includes the
// full transfer. firstEntry is recorded once, after the first readEntry.
RunResult PlainSide::readAll(const std::string& base, PlainWalk walk) {
    RunResult result;
    Checksum& ck = result.checksum;
    const Stopwatch watch;
    const Message chain(search(m_ld, base, m_config.filter, nullptr));
    for (LDAPMessage* entry = ldap_first_entry(m_ld, chain.get()); entry != nullptr;
         entry = ldap_next_entry(m_ld, entry)) {
        readEntry(walk, m_ld, entry, ck);
        if (!result.firstEntry) result.firstEntry = watch.stop();
    }
    result.timing = watch.stop();
    return result;
}

RunResult PlainSide::streamAll(const std::string& base, PlainWalk walk) {
    RunResult result;
    Checksum& ck = result.checksum;
    const Stopwatch watch;
    int msgid = -1;
    // The search is started asynchronously and only its message id is kept, so entries can be
    // processed as they arrive.
    check(ldap_search_ext(m_ld, base.c_str(), LDAP_SCOPE_SUBTREE, m_config.filter.c_str(), nullptr, 0, nullptr, nullptr,
                          nullptr, LDAP_NO_LIMIT, &msgid),
          "ldap_search_ext");
    try {
        for (;;) {
            LDAPMessage* received = nullptr;
            // No timeout: wait as long as the server takes, as ldap_search_ext_s does.
            const int type = ldap_result(m_ld, msgid, LDAP_MSG_ONE, nullptr, &received);
            const Message message(received);  // freed before the next one is read
            // -1 is an error and 0 a timeout. The session's result code is used for the message,
            // but a success code is swapped for LDAP_OTHER so that check always throws.
            if (type == -1 || type == 0) {
                int code = LDAP_OTHER;
                ldap_get_option(m_ld, LDAP_OPT_RESULT_CODE, &code);
                check(code == LDAP_SUCCESS ? LDAP_OTHER : code, "ldap_result");
            }
            if (type == LDAP_RES_SEARCH_ENTRY) {
                readEntry(walk, m_ld, message.get(), ck);
                if (!result.firstEntry) result.firstEntry = watch.stop();
            } else if (type == LDAP_RES_SEARCH_RESULT) {
                // The final message ends the loop only after its server result code has been
                // checked.
                checkResult(m_ld, message.get(), "the streamed search");
                break;
            }
            // A continuation reference (none in these units) is not an entry; the W1 walk skips them too.
        }
    } catch (...) {
        // Any exception, including one from readEntry, abandons the outstanding search before it
        // is rethrown.
        ldap_abandon_ext(m_ld, msgid, nullptr, nullptr);  // the search may still be running
        throw;
    }
    result.timing = watch.stop();
    return result;
}

RunResult PlainSide::pagedReadAll(const std::string& base, int pageSize, PlainWalk walk) {
    RunResult result;
    Checksum& ck = result.checksum;
    // Frees whatever cookie is held when the method leaves, including when it leaves by an
    // exception.
    struct Cookie {  // the server's cookie for the next page, empty on the first request
        berval value{0, nullptr};
        ~Cookie() { ber_memfree(value.bv_val); }
    } cookie;
    const Stopwatch watch;
    for (;;) {
        LDAPControl* page = nullptr;
        // The first request carries the empty cookie. Later ones carry the cookie from the
        // previous response.
        check(ldap_create_page_control(m_ld, pageSize, &cookie.value, 0, &page), "ldap_create_page_control");
        LDAPControl* serverControls[] = {page, nullptr};
        LDAPMessage* received = nullptr;
        const int rc = ldap_search_ext_s(m_ld, base.c_str(), LDAP_SCOPE_SUBTREE, m_config.filter.c_str(), nullptr, 0,
                                         serverControls, nullptr, nullptr, LDAP_NO_LIMIT, &received);
        // The control is only needed for the search call, so it is freed before rc is checked.
        ldap_control_free(page);
        // The page is wrapped before check(rc), so a failed page's messages are still freed.
        const Message chain(received);  // this page only: freed when the next one is asked for
        check(rc, "ldap_search_ext_s (paged)");
        for (LDAPMessage* entry = ldap_first_entry(m_ld, chain.get()); entry != nullptr;
             entry = ldap_next_entry(m_ld, entry)) {
            readEntry(walk, m_ld, entry, ck);
            if (!result.firstEntry) result.firstEntry = watch.stop();
        }
        LDAPControl** controls = nullptr;
        // The paged-results response control comes back on the final result message, so controls
        // are taken from there.
        checkResult(m_ld, chain.get(), "the paged search", &controls);
        LDAPControl* response = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
        // The old cookie is released before parsing writes a new one into the same berval.
        ber_memfree(cookie.value.bv_val);
        cookie.value = berval{0, nullptr};
        ber_int_t estimate = 0;
        // A missing response control is treated as an error rather than as the last page.
        const int parsed = response == nullptr
                               ? LDAP_CONTROL_NOT_FOUND
                               : ldap_parse_pageresponse_control(m_ld, response, &estimate, &cookie.value);
        ldap_controls_free(controls);
        check(parsed, "the paged results response control");
        // For example, with pageSize 100 and 250 entries there are three requests, and the third
        // returns an empty cookie.
        if (cookie.value.bv_len == 0) break;  // the server's last page
    }
    result.timing = watch.stop();
    return result;
}

// Times the search and the freeing of its chain only; no entry is read.
Timing PlainSide::searchOnly() {
    const Stopwatch watch;
    Message chain(search(m_ld, m_config.peopleBase, m_config.filter, nullptr));
    chain.reset();
    return watch.stop();
}

RunResult PlainSide::sortByName() {
    RunResult result;
    const Stopwatch watch;
    const Message chain(search(m_ld, m_config.peopleBase, m_config.filter, nullptr));
    // The timing covers both the search and sortedDnHash under the process's default ICU locale.
    result.checksum = sortedDnHash(m_ld, chain.get(), icu::Locale::getDefault());
    result.timing = watch.stop();
    return result;
}

RunResult PlainSide::modify(const std::string& token, std::uint64_t generation) {
    RunResult result;
    Checksum& ck = result.checksum;
    char description[] = "description";
    char* attributes[] = {description, nullptr};
    // Only description is requested, since the search just supplies DNs in the order that
    // countWritten later reproduces.
    const Message chain(search(m_ld, m_config.peopleBase, m_config.modifyFilter, attributes));
    // settle runs before the stopwatch starts, so only the modifications are timed.
    settle();
    const Stopwatch watch;
    std::size_t i = 0;
    for (LDAPMessage* entry = ldap_first_entry(m_ld, chain.get()); entry != nullptr;
         entry = ldap_next_entry(m_ld, entry)) {
        const std::string dn = takeDn(m_ld, entry);
        // i is the entry's position in the result. The same index must rebuild this text in
        // countWritten.
        std::string text = modifyText(token, generation, i++);
        // value points into text, which stays alive until ldap_modify_ext_s returns.
        berval value;
        value.bv_val = text.data();
        value.bv_len = text.size();
        berval* values[] = {&value, nullptr};
        LDAPMod mod{};
        // LDAP_MOD_BVALUES tells libldap to read mod_bvalues rather than string values.
        mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
        mod.mod_type = description;
        mod.mod_bvalues = values;
        LDAPMod* mods[] = {&mod, nullptr};
        check(ldap_modify_ext_s(m_ld, dn.c_str(), mods, nullptr, nullptr), "ldap_modify_ext_s");
        ++ck.entries;
        ck.mix(dn);
    }
    result.timing = watch.stop();
    return result;
}

RunResult PlainSide::countAndReadDns(const std::string& base) {
    RunResult result;
    Checksum& ck = result.checksum;
    const Message chain(search(m_ld, base, m_config.filter, nullptr));
    settle();
    const Stopwatch watch;
    // The count is taken inside the timed section but compared only after timing stops, at the
    // end.
    const int count = ldap_count_entries(m_ld, chain.get());
    for (LDAPMessage* entry = ldap_first_entry(m_ld, chain.get()); entry != nullptr;
         entry = ldap_next_entry(m_ld, entry)) {
        char* dn = ldap_get_dn(m_ld, entry);
        if (dn == nullptr) throw std::runtime_error("ldap_get_dn failed");
        ++ck.entries;
        ldap_memfree(dn);
    }
    result.timing = watch.stop();
    if (static_cast<std::uint64_t>(count) != ck.entries) throw std::runtime_error("ldap_count_entries disagrees");
    return result;
}

// Counts entries whose description is exactly one value equal to the text modify wrote for that
// position. i advances for every entry, so a change in result order lowers the count.
std::size_t PlainSide::countWritten(const std::string& token, std::uint64_t generation) {
    char description[] = "description";
    char* attributes[] = {description, nullptr};
    const Message chain(search(m_ld, m_config.peopleBase, m_config.modifyFilter, attributes));
    std::size_t i = 0;
    std::size_t matching = 0;
    for (LDAPMessage* entry = ldap_first_entry(m_ld, chain.get()); entry != nullptr;
         entry = ldap_next_entry(m_ld, entry)) {
        berval** values = ldap_get_values_len(m_ld, entry, description);
        const std::string expected = modifyText(token, generation, i++);
        if (values != nullptr && values[0] != nullptr && values[1] == nullptr &&
            std::string(values[0]->bv_val, values[0]->bv_len) == expected) {
            ++matching;
        }
        ldap_value_free_len(values);
    }
    return matching;
}

}  // namespace VarnelBench
