// Which failures of a read let it run again elsewhere: shared by the pools.
#pragma once

#include <ldap.h>

namespace Varnel::Ldap {

/// The read's server could not be reached (-1, -11, 52) or did not answer within the operation timeout (-5): a
/// read changes nothing, so it may run again on another connection.
constexpr bool readMayRunAgain(int rc) noexcept {
    return rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR || rc == LDAP_UNAVAILABLE || rc == LDAP_TIMEOUT;
}

}  // namespace Varnel::Ldap
