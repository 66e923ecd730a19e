// What a search can take, in one value: scope, attributes, limits, paging.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <varnel/ldap/control.hpp>
#include <varnel/ldap/enums.hpp>
#include <varnel/ldap/types.hpp>

namespace Varnel::Ldap {

/// The settings of one search (Client::Search and Client::SearchStream). The five classic Search forms are
/// this with their arguments filled in.
///
///     SearchOptions options;
///     options.attributes = {"cn", "mail"};
///     options.pageSize = 1000;  // past the server's size limit, one page at a time
///     for (const auto& entry : client.SearchStream("ou=people,dc=example,dc=com", "(objectClass=person)", options))
///         ...
struct SearchOptions {
    /// The entries searched: the base alone, its children, or the whole subtree.
    Scope scope = Scope::SubTree;
    /// The attributes to return; empty asks for all user attributes.
    StringList attributes{};
    /// Ask for the attribute names only, without values.
    bool attributesOnly = false;
    /// The server's time limit for the whole search; zero: none. (The client waits for each response at most
    /// the connection's operation timeout, see ConnectionOptions.)
    std::chrono::seconds timeLimit{0};
    /// The most entries the server is to return; absent: the client's SearchSizeLimit setting; 0: no limit.
    /// With paging it limits the whole result, not a page.
    std::optional<std::int32_t> sizeLimit{};
    /// Greater than 0: the simple paged results control (RFC 2696) with pages of this many entries, followed
    /// until the server says the result is complete. A server's own size limit for the user usually allows
    /// more entries through paging than without. 0: no paging. A server that hands out a cookie it handed
    /// out before in the same search, or more than 16 pages in a row without an entry, would be asked for
    /// pages forever: the search ends with LdapException saying so (the server told to drop it).
    std::int32_t pageSize = 0;
    /// A size limit reached (the server's or sizeLimit) gives the entries received, with the result marked
    /// partial (EntryCollection::get_IsPartial, EntryStream::get_IsPartial), instead of an exception.
    bool ignoreSizeLimitError = false;
    /// Streaming: keep the URLs of the continuation references (search result references) the server sends,
    /// readable from EntryStream::get_References. They are never entries. On a connection that follows
    /// referrals (ConnectionOptions::chaseReferrals) only those that could not be followed are kept, and the
    /// first of them ends the stream with LdapNetworkLibraryException (code 10).
    bool keepReferences = false;
    /// Controls sent with the search (with each page's request when paging): a server-side sort, a virtual list
    /// view, proxied authorization, ManageDsaIT... The answers are the response controls of
    /// EntryCollection::get_ResponseControls and EntryStream::get_ResponseControls.
    std::vector<Control> controls{};
};

}  // namespace Varnel::Ldap
