// What W9's two plain libldap programs (the writer and the ldap_sync consumer) share: a libldap result checked,
// and the connection each makes and binds.
#pragma once

#include <lber.h>
#include <ldap.h>

#include <stdexcept>
#include <string>

#include "w9_common.hpp"

namespace VarnelBench {

inline void check(int rc, const char* what) {
    if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string(what) + ": " + ldap_err2string(rc));
}

/// A handle connected to the server of `a` and bound with its simple credentials, LDAPv3.
inline LDAP* plainConnection(const W9Args& a) {
    LDAP* ld = nullptr;
    const std::string uri = "ldap://" + a.host + ":" + std::to_string(a.port) + "/";
    check(ldap_initialize(&ld, uri.c_str()), "ldap_initialize");
    const int version = LDAP_VERSION3;
    check(ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version), "ldap_set_option");
    std::string password = a.password;
    berval credentials{password.size(), password.data()};
    check(ldap_sasl_bind_s(ld, a.bindDn.c_str(), LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, nullptr),
          "ldap_sasl_bind_s");
    return ld;
}

}  // namespace VarnelBench
