/*
 * Refuses access to the owned chains after disposal, and on disposal frees page chains and kept
 * chains alike.
 */
#include "model/search_result.hpp"

#include <utility>

#include "foundation/errors.hpp"

namespace Varnel::Ldap {

LDAPMessage* SearchResult::firstMessage() const { return chains().empty() ? nullptr : m_chains.front(); }

const std::vector<LDAPMessage*>& SearchResult::chains() const {
    if (m_disposed) raise<ObjectDisposedException>("IDS_EX_CANNOT_PERFORM_ON_DISPOSED_OBJECT");
    return m_chains;
}

void SearchResult::keep(LDAPMessage* chain) {
    if (m_disposed) raise<ObjectDisposedException>("IDS_EX_CANNOT_PERFORM_ON_DISPOSED_OBJECT");
    m_kept.push_back(chain);
}

void SearchResult::Dispose() noexcept {
    for (LDAPMessage* chain : m_chains) (void)m_api->ldap_msgfree(chain);
    for (LDAPMessage* chain : m_kept) (void)m_api->ldap_msgfree(chain);
    // Clearing both lists means a second Dispose, such as the destructor's after an explicit call,
    // frees nothing twice.
    m_chains.clear();
    m_kept.clear();
    m_disposed = true;
}

}  // namespace Varnel::Ldap
