// A libldap handle that never connects, for the libldap calls that need one only to report errors on (the
// makers and readers of control values).
#pragma once

#include <ldap.h>

#include "foundation/errors.hpp"
#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

/// One handle per use: a handle is not to be shared between threads, and one that never connects costs no
/// more than an allocation. Released with ldap_unbind, which sends nothing on a handle without connection.
class ScratchHandle {
public:
    explicit ScratchHandle(LdapApi& api) : m_api(api) {
        const int rc = api.ldap_initialize(&m_ld, nullptr);
        if (rc != LDAP_SUCCESS || m_ld == nullptr)
            throwResultCode(api, nullptr, rc != LDAP_SUCCESS ? rc : LDAP_NO_MEMORY);
    }
    ScratchHandle(const ScratchHandle&) = delete;
    ScratchHandle& operator=(const ScratchHandle&) = delete;
    ~ScratchHandle() { m_api.ldap_unbind(m_ld); }

    [[nodiscard]] LDAP* get() const noexcept { return m_ld; }

private:
    LdapApi& m_api;
    LDAP* m_ld = nullptr;
};

}  // namespace Varnel::Ldap
