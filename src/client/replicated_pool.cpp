// Reads on replicas, writes on providers.
#include <varnel/ldap/replicated_pool.hpp>

#include "foundation/errors.hpp"

namespace Varnel::Ldap {

ReplicatedPool::ReplicatedPool(ReplicatedPoolOptions options)
    : m_options(std::move(options)), m_providers(m_options.providers), m_replicas(m_options.replicas) {}

bool ReplicatedPool::lostConnection(const LdapNetworkLibraryException& e) noexcept {
    const int rc = e.get_ResultCode().value_or(LDAP_OTHER);
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_UNAVAILABLE || rc == LDAP_TIMEOUT;
}

}  // namespace Varnel::Ldap
