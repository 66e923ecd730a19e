// One search's arguments as libldap takes them, checked once, shared by Client::Search and the entry stream;
// and the simple paged results control (RFC 2696) both use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <varnel/ldap/search_options.hpp>

#include "foundation/ldap_api.hpp"
#include "foundation/ldap_arrays.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

class SearchRequest {
public:
    /// Refuses, with ArgumentException before anything is sent, a base or filter holding a NUL, a filter
    /// nested too deep, attribute names holding a NUL, and a negative page or size limit. `sizeLimit` is the
    /// client's setting, for options without their own.
    SearchRequest(const std::optional<std::string>& base, const std::optional<std::string>& filter,
                  const SearchOptions& options, std::int32_t clientSizeLimit);
    SearchRequest(const SearchRequest&) = delete;
    SearchRequest& operator=(const SearchRequest&) = delete;

    [[nodiscard]] const char* base() const noexcept { return m_base ? m_base->c_str() : nullptr; }
    /// An empty filter would reach the server as a protocol error, on which the server closes the
    /// connection: it means what an absent one does.
    [[nodiscard]] const char* filter() const noexcept;
    [[nodiscard]] int scope() const noexcept { return static_cast<int>(m_options.scope); }
    [[nodiscard]] char** attributes() const noexcept { return m_attributes.get(); }
    [[nodiscard]] const StringList& attributeNames() const noexcept { return m_options.attributes; }
    [[nodiscard]] int attributesOnly() const noexcept { return m_options.attributesOnly ? 1 : 0; }
    /// The server's time limit, or null for none.
    timeval* timeLimit() noexcept { return m_timeLimit.tv_sec > 0 ? &m_timeLimit : nullptr; }
    [[nodiscard]] int sizeLimit() const noexcept { return m_sizeLimit; }
    [[nodiscard]] int pageSize() const noexcept { return m_options.pageSize; }
    [[nodiscard]] bool ignoreSizeLimit() const noexcept { return m_options.ignoreSizeLimitError; }
    [[nodiscard]] bool keepReferences() const noexcept { return m_options.keepReferences; }

    /// Sends the search (asynchronously; with the paged results control for `cookie` when paging) and
    /// returns its message id.
    int send(LdapApi& api, LDAP* ld, const std::string& cookie);
    /// The synchronous search of one page (or of the whole result without paging): libldap's result code,
    /// the chain in *chain whatever it is.
    int run(LdapApi& api, LDAP* ld, const std::string& cookie, LDAPMessage** chain);

private:
    std::optional<std::string> m_base;
    std::optional<std::string> m_filter;
    SearchOptions m_options;
    StringArray m_attributes;
    timeval m_timeLimit{};
    int m_sizeLimit;
};

/// The cookie of the paged results response control of a search's result message (in `result`, a chain or
/// the result message itself): empty when the server says the result is complete, or sent no control.
std::string pageCookie(LdapApi& api, LDAP* ld, LDAPMessage* result);

/// Follows the cookies of one paged search. A server that hands out a cookie it handed out before, or page
/// after page with nothing on them, would be asked for pages forever (each one answered at once, so no
/// timeout ends it): such a search is ended with LdapException. Some servers (Samba) hand out one cookie for
/// the whole result, page after page: the same cookie as the last page's is followed while each page starts
/// with an entry no page of that cookie started with.
class PagedProgress {
public:
    /// Pages in a row without an entry that are followed; some servers send one now and then.
    static constexpr std::size_t c_maxEmptyPages = 16;

    /// The first entry of the page being read (later calls for the same page change nothing).
    void noteEntry(LdapApi& api, LDAP* ld, LDAPMessage* entry);
    /// After a page that held `received` entries and references, before `cookie` (not empty) is followed.
    void check(const std::string& cookie, std::size_t received);

private:
    std::unordered_set<std::string> m_seen;        // the cookies followed
    std::string m_last;                            // the cookie of the last page
    std::unordered_set<std::size_t> m_pageStarts;  // hashes of the first DNs of the pages of m_last
    std::optional<std::size_t> m_pageStart;        // the hash of this page's first DN, once read
    std::size_t m_emptyInRow = 0;
};

/// Waits at most the handle's operation timeout for the next response to the search `msgid` and returns its
/// type, the message in `message`. None in time: the search is abandoned and LdapTimeoutException thrown; a
/// wait that failed (the connection lost) throws the handle's code.
int nextResponse(LdapApi& api, LDAP* ld, int msgid, MessageOwner& message);

/// A response that did not come within the operation timeout (its request abandoned already):
/// LdapTimeoutException, with the handle's code set to match.
[[noreturn]] void throwTimedOut(LdapApi& api, LDAP* ld);

/// The code of a wait for a response that failed (the connection lost): the handle's last code, never success.
int failedWaitCode(LdapApi& api, LDAP* ld) noexcept;

/// The URLs of the continuation reference `reference`.
std::vector<std::string> referenceUrls(LdapApi& api, LDAP* ld, LDAPMessage* reference);

/// The search met continuation references that the connection, which follows referrals, could not follow
/// (`urls`): LdapNetworkLibraryException with code 10 (referral) and the URLs as its referrals.
[[noreturn]] void throwUnfollowed(LdapApi& api, const std::vector<std::string>& urls);

/// Throws the exception for a failed search, `rc`; a paged search refused because the server cannot page
/// (unavailable critical extension) says so.
[[noreturn]] void throwSearchResult(LdapApi& api, LDAP* ld, const SearchRequest& request, int rc);

/// Ends a paged search the caller leaves before its last page, so that the server can drop what it keeps for
/// it: one more request for the cookie with a page size of 0, its answer awaited within the operation
/// timeout. Never throws; a failure only leaves the server to forget the search in its own time.
void endPagedSearch(LdapApi& api, LDAP* ld, SearchRequest& request, const std::string& cookie) noexcept;

}  // namespace Varnel::Ldap
