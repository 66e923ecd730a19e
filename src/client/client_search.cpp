// Search and entry creation: the two operations of Client that reach the directory as a whole.
#include <varnel/ldap/client.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "client/entry_stream_state.hpp"
#include "connection/connection.hpp"
#include "connection/options.hpp"
#include "connection/search_request.hpp"
#include "foundation/control_arrays.hpp"
#include "foundation/errors.hpp"
#include "foundation/ldap_arrays.hpp"
#include "foundation/ldap_owners.hpp"
#include "model/entry_collection_impl.hpp"
#include "model/search_tree.hpp"

namespace Varnel::Ldap {

std::shared_ptr<EntryCollection> Client::Search(const std::optional<std::string>& base,
                                                const std::optional<std::string>& filter) {
    return Search(base, filter, Scope::SubTree);
}

std::shared_ptr<EntryCollection> Client::Search(const std::optional<std::string>& base,
                                                const std::optional<std::string>& filter, Scope scope) {
    return Search(base, filter, scope, StringList{});
}

std::shared_ptr<EntryCollection> Client::Search(const std::optional<std::string>& base,
                                                const std::optional<std::string>& filter, Scope scope,
                                                const StringList& attributeNames) {
    return Search(base, filter, scope, attributeNames, NoTimeout);
}

std::shared_ptr<EntryCollection> Client::Search(const std::optional<std::string>& base,
                                                const std::optional<std::string>& filter, Scope scope,
                                                const StringList& attributeNames, std::int32_t timeout) {
    return Search(base, filter, scope, attributeNames, timeout, false);
}

std::shared_ptr<EntryCollection> Client::Search(const std::optional<std::string>& base,
                                                const std::optional<std::string>& filter, Scope scope,
                                                const StringList& attributeNames, std::int32_t timeout,
                                                bool ignoreSizeLimitError) {
    SearchOptions options;
    options.scope = scope;
    options.attributes = attributeNames;
    if (timeout > 0) options.timeLimit = std::chrono::seconds(timeout);
    options.ignoreSizeLimitError = ignoreSizeLimitError;
    return Search(base, filter, options);
}

namespace {

// Releases the chains of a paged search on every way out until a search tree owns them.
class Chains {
public:
    explicit Chains(LdapApi& api) noexcept : m_api(&api) {}
    Chains(const Chains&) = delete;
    Chains& operator=(const Chains&) = delete;
    ~Chains() {
        for (LDAPMessage* chain : m_chains) (void)m_api->ldap_msgfree(chain);
    }
    void add(MessageOwner& chain) {
        m_chains.reserve(m_chains.size() + 1);
        m_chains.push_back(chain.release());
    }
    std::vector<LDAPMessage*> release() noexcept { return std::exchange(m_chains, {}); }

private:
    LdapApi* m_api;
    std::vector<LDAPMessage*> m_chains;
};

// One search request (the whole result, or one page) with its answers kept in `chains`; `result` is left on
// the search's result message (null when none came); for a page (`progress` given), `entries` counts its
// entries and `progress` notes its first. libldap's result code (a wait for one message at a time that times
// out or fails throws).
//
// A connection that follows referrals reads the answers one message at a time, each kept as a chain of its
// own, so that a continuation reference libldap could not follow is seen when it comes: the search fails
// there (throwUnfollowed). Waiting for the whole result would not do: libldap hands out every reference,
// followed or not, and never ends a search one of whose references the rebind refused.
int runSearch(SearchRequest& request, LdapApi& api, LDAP* ld, const Connection& connection, const std::string& cookie,
              bool oneByOne, Chains& chains, LDAPMessage*& result, std::size_t& entries, PagedProgress* progress) {
    result = nullptr;
    entries = 0;
    if (!oneByOne) {
        LDAPMessage* chain = nullptr;
        const int rc = request.run(api, ld, cookie, &chain);
        MessageOwner owner(api, chain);
        if (!owner) return rc;
        // Only a paged search looks at the count (PagedProgress): a whole result is not walked for it.
        if (progress != nullptr) {
            entries = static_cast<std::size_t>(std::max(0, api.ldap_count_entries(ld, chain)));
            if (LDAPMessage* first = api.ldap_first_entry(ld, chain)) progress->noteEntry(api, ld, first);
        }
        chains.add(owner);
        result = chain;  // the result message is found in the chain
        return rc;
    }
    const int msgid = request.send(api, ld, cookie);
    for (;;) {
        MessageOwner owner(api, nullptr);
        const int type = nextResponse(api, ld, msgid, owner);
        LDAPMessage* message = owner.get();
        if (type == LDAP_RES_SEARCH_ENTRY) {
            ++entries;
            if (progress != nullptr) progress->noteEntry(api, ld, message);
        }
        if (type == LDAP_RES_SEARCH_REFERENCE) {
            const std::vector<std::string> urls = referenceUrls(api, ld, message);
            if (!connection.followed(urls)) {
                (void)api.ldap_abandon_ext(ld, msgid, nullptr, nullptr);
                throwUnfollowed(api, urls);
            }
        }
        chains.add(owner);
        if (type == LDAP_RES_SEARCH_RESULT) {
            result = message;
            int rc = LDAP_OTHER;
            checkResult(api, ld, api.ldap_parse_result(ld, message, &rc, nullptr, nullptr, nullptr, nullptr, 0));
            return rc;
        }
    }
}

}  // namespace

std::shared_ptr<EntryCollection> Client::Search(const std::optional<std::string>& base,
                                                const std::optional<std::string>& filter,
                                                const SearchOptions& options) {
    checkDisposed();
    SearchRequest request(base, filter, options, m_options->GetSearchSizeLimit());
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    const ProtocolVersion version = m_connection->GetConnectedVersion();
    const bool oneByOne = m_connection->chasesReferrals();

    Chains chains(api);
    bool partial = false;
    LDAPMessage* result = nullptr;
    std::size_t entries = 0;
    if (request.pageSize() == 0) {
        int rc = LDAP_SUCCESS;
        if (version == ProtocolVersion::Version2) {
            // A version-2 search has no size-limit argument: the limit travels as the handle's option.
            int sizeLimit = request.sizeLimit();
            checkResult(api, ld, api.ldap_set_option(ld, LDAP_OPT_SIZELIMIT, &sizeLimit));
            LDAPMessage* chain = nullptr;
            rc = api.ldap_search_st(ld, request.base(), request.scope(), request.filter(), request.attributes(),
                                    request.attributesOnly(), request.timeLimit(), &chain);
            MessageOwner owner(api, chain);
            result = chain;
            if (owner) chains.add(owner);
        } else {
            rc = runSearch(request, api, ld, *m_connection, {}, oneByOne, chains, result, entries, nullptr);
        }
        partial = rc == LDAP_SIZELIMIT_EXCEEDED && request.ignoreSizeLimit();
        if (rc != LDAP_SUCCESS && !partial) throwSearchResult(api, ld, request, rc);
        // libldap can answer success without a result chain (after a referral it failed to chase); the model
        // needs a chain to walk.
        if (result == nullptr) throwResultCode(api, ld, LDAP_NO_RESULTS_RETURNED);
    } else {
        if (version == ProtocolVersion::Version2) {
            throw ArgumentException("A paged search needs protocol version 3 (controls are an LDAPv3 feature).");
        }
        // One page at a time, following the server's cookie until it says the result is complete. A size
        // limit reached stops the server's paged search, which has then nothing more to forget.
        std::string cookie;
        PagedProgress progress;
        do {
            const int rc =
                runSearch(request, api, ld, *m_connection, cookie, oneByOne, chains, result, entries, &progress);
            if (rc == LDAP_SIZELIMIT_EXCEEDED && request.ignoreSizeLimit()) {
                partial = true;
                break;
            }
            if (rc != LDAP_SUCCESS) throwSearchResult(api, ld, request, rc);
            if (result == nullptr) throwResultCode(api, ld, LDAP_NO_RESULTS_RETURNED);
            cookie = pageCookie(api, ld, result);
            if (!cookie.empty()) {
                try {
                    progress.check(cookie, entries);
                } catch (const LdapException&) {
                    endPagedSearch(api, ld, request, cookie);
                    throw;
                }
            }
        } while (!cookie.empty());
    }
    auto tree = SearchTree::Create(m_connection, m_options, chains.release());
    tree->setRequestedAttributes(request.attributeNames());
    EntryCollectionImpl& collection = tree->entryCollection();
    if (partial) collection.markPartial();
    if (result != nullptr) collection.setResponseControls(resultControls(api, ld, result));
    return tree->handle<EntryCollection>(&collection);
}

EntryStream Client::SearchStream(const std::optional<std::string>& base, const std::optional<std::string>& filter,
                                 const SearchOptions& options) {
    checkDisposed();
    auto request = std::make_unique<SearchRequest>(base, filter, options, m_options->GetSearchSizeLimit());
    m_connection->GetCheckedLDAP();
    if (request->pageSize() > 0 && m_connection->GetConnectedVersion() == ProtocolVersion::Version2) {
        throw ArgumentException("A paged search needs protocol version 3 (controls are an LDAPv3 feature).");
    }
    return EntryStream(std::make_unique<EntryStreamState>(m_connection, m_options, std::move(request)));
}

std::shared_ptr<Entry> Client::AddNewEntry(const std::string& dn, const NameValueCollection& attributes) {
    checkDisposed();
    refuseNul(dn, "DN");
    LDAP* ld = m_connection->GetCheckedLDAP();
    LdapApi& api = m_connection->api();
    {
        ModArray mods(attributes);
        const int rc = api.ldap_add_s(ld, dn.c_str(), mods.get());
        mods.reset();
        checkChangeResult(api, ld, rc);
    }
    // The same request as "objectClass=*" (libldap adds the parentheses), written as records show filters.
    const auto created = Search(dn, "(objectClass=*)", Scope::SubTree, StringList{}, NoTimeout, true);
    if (created->get_Count() != 1) raise<LdapException>("IDS_EX_COULD_NOT_RETRIEVE_CREATED_ENTRY");
    return created->get_Item(0);
}

}  // namespace Varnel::Ldap
