/*
 * Builds the libldap arguments of one search, sends it (asynchronously through send or
 * synchronously through run), and supplies the helpers that both searches and the entry stream use
 * while reading responses. When paging, a PageControl is created for each request from the
 * previous page's cookie, and pageCookie reads the next cookie from the result. Before that cookie
 * is followed, PagedProgress::check decides whether the pages still advance. nextResponse,
 * throwTimedOut and failedWaitCode turn waits that fail or run out into exceptions. endPagedSearch
 * tells the server to drop a search that is left early.
 */
#include "connection/search_request.hpp"

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "foundation/control_arrays.hpp"
#include "foundation/errors.hpp"
#include "foundation/filter_depth.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

// The paged results control for one request, released on every way out.
class PageControl {
public:
    PageControl(LdapApi& api, LDAP* ld, int pageSize, const std::string& cookie) : m_api(&api) {
        // The berval points into `cookie` without a copy, so the cookie must outlive the control's
        // creation; an empty cookie asks for the first page.
        berval value{static_cast<ber_len_t>(cookie.size()), const_cast<char*>(cookie.data())};
        // Critical: a server that cannot page must refuse (unavailable critical extension) rather than send
        // everything at once, or stop at its size limit, as if no page had been asked for.
        checkResult(api, ld, api.ldap_create_page_control(ld, pageSize, &value, 1, &m_control));
    }
    PageControl(const PageControl&) = delete;
    PageControl& operator=(const PageControl&) = delete;
    ~PageControl() {
        // A throw from checkResult in the constructor leaves m_control null, so nothing is freed
        // twice.
        if (m_control != nullptr) m_api->ldap_control_free(m_control);
    }
    [[nodiscard]] LDAPControl* get() const noexcept { return m_control; }

private:
    LdapApi* m_api;
    LDAPControl* m_control = nullptr;
};

}  // namespace

SearchRequest::SearchRequest(const std::optional<std::string>& base, const std::optional<std::string>& filter,
                             const SearchOptions& options, std::int32_t clientSizeLimit)
    : m_base(base), m_filter(filter), m_options(options), m_attributes(options.attributes) {
    // A NUL would cut the C string libldap reads, so the server would see a different base or
    // filter from the one given.
    if (m_base) refuseNul(*m_base, "search base");
    if (m_filter) {
        refuseNul(*m_filter, "filter");
        if (filterDepth(*m_filter) > c_maxFilterDepth) {
            throw ArgumentException("The filter is nested more than " + std::to_string(c_maxFilterDepth) +
                                    " levels deep.");
        }
    }
    if (options.pageSize < 0) throw ArgumentException("A page size cannot be negative.");
    if (options.sizeLimit && *options.sizeLimit < 0) throw ArgumentException("A size limit cannot be negative.");
    // The search's own limit wins; without one, the client's applies: options.sizeLimit empty and
    // clientSizeLimit 500 give 500.
    m_sizeLimit = options.sizeLimit.value_or(clientSizeLimit);
    // Only a positive count sets tv_sec; otherwise it stays 0 and timeLimit() returns null, so the
    // server applies no time limit.
    if (options.timeLimit.count() > 0) m_timeLimit.tv_sec = static_cast<time_t>(options.timeLimit.count());
}

const char* SearchRequest::filter() const noexcept {
    if (!m_filter) return nullptr;
    return m_filter->empty() ? "(objectClass=*)" : m_filter->c_str();
}

int SearchRequest::send(LdapApi& api, LDAP* ld, const std::string& cookie) {
    std::optional<PageControl> page;
    if (pageSize() > 0) page.emplace(api, ld, pageSize(), cookie);
    // Without paging, the first slot holds null, which ends this null-terminated list at once.
    LDAPControl* pageControl[] = {page ? page->get() : nullptr, nullptr};
    ControlArray controls(pageControl, m_options.controls);
    int msgid = -1;
    // checkResult throws on a refusal to send, so msgid is only returned once a request is on its
    // way.
    checkResult(api, ld,
                api.ldap_search_ext(ld, base(), scope(), filter(), attributes(), attributesOnly(), controls.get(),
                                    nullptr, timeLimit(), m_sizeLimit, &msgid));
    return msgid;
}

int SearchRequest::run(LdapApi& api, LDAP* ld, const std::string& cookie, LDAPMessage** chain) {
    std::optional<PageControl> page;
    if (pageSize() > 0) page.emplace(api, ld, pageSize(), cookie);
    LDAPControl* pageControl[] = {page ? page->get() : nullptr, nullptr};
    ControlArray controls(pageControl, m_options.controls);
    // PageControl must stay alive until this call returns, because the control array points into
    // it; `page` lives to the end of the function.
    return api.ldap_search_ext_s(ld, base(), scope(), filter(), attributes(), attributesOnly(), controls.get(), nullptr,
                                 timeLimit(), m_sizeLimit, chain);
}

std::string pageCookie(LdapApi& api, LDAP* ld, LDAPMessage* result) {
    int rc = LDAP_SUCCESS;
    LDAPControl** controls = nullptr;
    // The last argument 0 leaves `result` with the caller; only the response controls are handed
    // over, to `owner`.
    checkResult(api, ld, api.ldap_parse_result(ld, result, &rc, nullptr, nullptr, nullptr, &controls, 0));
    const ControlsOwner owner(api, controls);
    LDAPControl* response = api.ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, controls, nullptr);
    if (response == nullptr) return {};
    ber_int_t estimate = 0;
    berval cookie{};
    checkResult(api, ld, api.ldap_parse_pageresponse_control(ld, response, &estimate, &cookie));
    const LdapString cookieOwner(api, cookie.bv_val);
    // A control without a cookie value counts as a complete result, the same as an empty cookie.
    return cookie.bv_val != nullptr ? std::string(cookie.bv_val, cookie.bv_len) : std::string();
}

void PagedProgress::noteEntry(LdapApi& api, LDAP* ld, LDAPMessage* entry) {
    // Only the first entry of a page is hashed; check() clears m_pageStart, so the next page
    // records its own first entry.
    if (m_pageStart) return;
    BerElement* state = nullptr;
    berval dn{};
    const int rc = api.ldap_get_dn_ber(ld, entry, &state, &dn);
    const BerOwner owner(api, state);
    if (rc != LDAP_SUCCESS) throwUndecodable(api, "a search result entry");
    // Only a hash of the DN is kept, so memory stays small on long searches. Two different first
    // DNs with equal hashes would count as a repeated page.
    m_pageStart = std::hash<std::string_view>{}(std::string_view(dn.bv_val, dn.bv_len));
}

void PagedProgress::check(const std::string& cookie, std::size_t received) {
    // The page start is taken and cleared before any throw, so each page starts with no recorded
    // entry.
    const std::optional<std::size_t> pageStart = std::exchange(m_pageStart, std::nullopt);
    // Only consecutive empty pages count; with c_maxEmptyPages 16, the 17th empty page in a row
    // throws, and any page with an entry resets the count to 0.
    m_emptyInRow = received == 0 ? m_emptyInRow + 1 : 0;
    if (m_emptyInRow > c_maxEmptyPages) {
        throw LdapException("The server's paged search does not advance: " + std::to_string(m_emptyInRow) +
                            " pages in a row brought no entry, each with a cookie for another page. The search was "
                            "ended.");
    }
    // m_last starts empty and `cookie` is never empty, so the first page always takes the
    // new-cookie path below. For a server that repeats one cookie C: a page starting with A stores
    // C; a next page starting with B under C passes; a page starting with A again under C throws.
    if (cookie == m_last) {
        // One cookie for the whole result: a page that starts where one of its pages started, or brings no
        // entry, is that page again.
        if (!pageStart || !m_pageStarts.insert(*pageStart).second) {
            throw LdapException(
                "The server's paged search does not advance: it sent the same page again under the same cookie, "
                "so its pages would repeat without end. The search was ended.");
        }
        return;
    }
    // A new cookie that matches any earlier one (not only the last) means the server has gone back
    // to an earlier page.
    if (!m_seen.insert(cookie).second) {
        throw LdapException(
            "The server's paged search does not advance: it sent a cookie it had sent before, so "
            "its pages would repeat without end. The search was ended.");
    }
    m_last = cookie;
    // The starts recorded under the old cookie say nothing about the pages of the new one.
    m_pageStarts.clear();
    if (pageStart) m_pageStarts.insert(*pageStart);
}

int nextResponse(LdapApi& api, LDAP* ld, int msgid, MessageOwner& message) {
    const std::optional<timeval> limit = operationTimeout(api, ld);
    timeval wait = limit ? *limit : timeval{-1, 0};
    LDAPMessage* received = nullptr;
    const int type = api.ldap_result(ld, msgid, LDAP_MSG_ONE, &wait, &received);
    // The message is handed to its owner before any check, so it is freed even when this function
    // throws.
    message.reset(received);
    if (type == 0) {
        (void)api.ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        throwTimedOut(api, ld);
    }
    if (type < 0 || !message) throwResultCode(api, ld, failedWaitCode(api, ld));
    return type;
}

void throwTimedOut(LdapApi& api, LDAP* ld) {
    const int timedOut = LDAP_TIMEOUT;
    (void)api.ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &timedOut);
    throwResultCode(api, ld, LDAP_TIMEOUT);
}

int failedWaitCode(LdapApi& api, LDAP* ld) noexcept {
    int rc = LDAP_OTHER;
    (void)api.ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
    // A handle that reports success, or whose code cannot be read, still yields a failure
    // (LDAP_OTHER), because the wait did fail.
    return rc != LDAP_SUCCESS ? rc : LDAP_OTHER;
}

std::vector<std::string> referenceUrls(LdapApi& api, LDAP* ld, LDAPMessage* reference) {
    char** urls = nullptr;
    checkResult(api, ld, api.ldap_parse_reference(ld, reference, &urls, nullptr, 0));
    const TextsOwner owner(api, urls);
    std::vector<std::string> out;
    // A reference without URLs gives an empty vector.
    for (char** url = urls; url != nullptr && *url != nullptr; ++url) out.emplace_back(*url);
    return out;
}

void throwUnfollowed(LdapApi& api, const std::vector<std::string>& urls) {
    const char* text = api.ldap_err2string(LDAP_REFERRAL);
    std::string list;
    for (const std::string& url : urls) list += (list.empty() ? "" : ", ") + url;
    ResultDetails details;
    details.referrals = urls;
    throw LdapNetworkLibraryException(std::string(text != nullptr ? text : "Referral") +
                                          ": the search met continuation references that could not be followed, "
                                          "so the entries below them are missing: " +
                                          list + ".",
                                      LDAP_REFERRAL, std::move(details));
}

void throwSearchResult(LdapApi& api, LDAP* ld, const SearchRequest& request, int rc) {
    // The same code without paging comes from some other critical control, so the plain
    // result-code exception is thrown for it.
    if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION && request.pageSize() > 0) {
        const char* libldap = api.ldap_err2string(rc);
        throw LdapNetworkLibraryException(
            "The server does not support paged results (RFC 2696): " + std::string(libldap ? libldap : "") + ".", rc,
            resultDetails(api, ld, rc));
    }
    throwResultCode(api, ld, rc);
}

void endPagedSearch(LdapApi& api, LDAP* ld, SearchRequest& request, const std::string& cookie) noexcept {
    // An empty cookie means the server keeps nothing for the search, and without a handle no
    // request can be sent.
    if (cookie.empty() || ld == nullptr) return;
    try {
        LDAPControl* control = nullptr;
        berval value{static_cast<ber_len_t>(cookie.size()), const_cast<char*>(cookie.data())};
        // Unlike PageControl, this control is not critical, and a page size of 0 asks for no more
        // entries. A failure to build it just ends the attempt.
        if (api.ldap_create_page_control(ld, 0, &value, 0, &control) != LDAP_SUCCESS) return;
        const auto release = [&api](LDAPControl* c) noexcept { api.ldap_control_free(c); };
        const std::unique_ptr<LDAPControl, decltype(release)> owner(control, release);
        LDAPControl* controls[] = {control, nullptr};
        LDAPMessage* chain = nullptr;
        (void)api.ldap_search_ext_s(ld, request.base(), request.scope(), request.filter(), request.attributes(),
                                    request.attributesOnly(), controls, nullptr, request.timeLimit(),
                                    request.sizeLimit(), &chain);
        // The answer only matters for the server's cleanup, so its result code is ignored and the
        // chain freed.
        if (chain != nullptr) (void)api.ldap_msgfree(chain);
    } catch (...) {
    }
}

}  // namespace Varnel::Ldap
