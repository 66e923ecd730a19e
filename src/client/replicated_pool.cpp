// Reads on replicas, writes on providers.
#include <varnel/ldap/replicated_pool.hpp>

#include "client/pool_retry.hpp"
#include "foundation/errors.hpp"

namespace Varnel::Ldap {

ReplicatedPool::ReplicatedPool(ReplicatedPoolOptions options)
    : m_options(std::move(options)), m_providers(m_options.providers), m_replicas(m_options.replicas) {}

bool ReplicatedPool::lostConnection(const LdapNetworkLibraryException& e) noexcept {
    // An exception without a result code counts as LDAP_OTHER, which readMayRunAgain refuses: only
    // an unreachable or timed-out server lets the read run elsewhere.
    return readMayRunAgain(e.get_ResultCode().value_or(LDAP_OTHER));
}

}  // namespace Varnel::Ldap
