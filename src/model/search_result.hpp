// Owner of one search's result chains (one, or one per page of a paged search): releases each exactly once,
// at Dispose or when the search tree goes.
#pragma once

#include <vector>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

class SearchResult {
public:
    SearchResult(LdapApi& api, LDAPMessage* message) : m_api(&api) {
        if (message != nullptr) m_chains.push_back(message);
    }
    /// Takes ownership of every chain, in the order of the pages.
    SearchResult(LdapApi& api, std::vector<LDAPMessage*> chains) noexcept : m_api(&api), m_chains(std::move(chains)) {}
    SearchResult(const SearchResult&) = delete;
    SearchResult& operator=(const SearchResult&) = delete;
    ~SearchResult() { Dispose(); }

    /// Takes ownership of the chains, in page order, in place of none.
    void adopt(std::vector<LDAPMessage*> chains) noexcept { m_chains = std::move(chains); }
    /// Takes ownership of a chain that holds values of the entries (the further ranges of an attribute sent
    /// in ranges): released with the others, never listed as a page. Throws, keeping nothing, without memory
    /// to list it, and ObjectDisposedException after Dispose.
    void keep(LDAPMessage* chain);
    /// The first message of the first chain; ObjectDisposedException after Dispose.
    [[nodiscard]] LDAPMessage* firstMessage() const;
    /// Every chain, in order; ObjectDisposedException after Dispose.
    [[nodiscard]] const std::vector<LDAPMessage*>& chains() const;
    /// Releases the chains (once) and retires the object. Never throws.
    void Dispose() noexcept;
    [[nodiscard]] bool isDisposed() const noexcept { return m_disposed; }

private:
    LdapApi* m_api;
    std::vector<LDAPMessage*> m_chains;
    std::vector<LDAPMessage*> m_kept;
    bool m_disposed = false;
};

}  // namespace Varnel::Ldap
