#include "connection/tls_settings.hpp"

#include <varnel/ldap/exceptions.hpp>

#include "connection/tls_diagnosis.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

void applyTlsSettings(LdapApi& api, LDAP* ld, const TlsOptions& tls) {
    // Every TLS setting is made on this handle, then a new TLS context is made from them: what the caller
    // set is what applies, and ldap.conf, ldaprc or LDAPTLS_* can supply a CA the caller did not name but
    // never turn certificate checking off.
    auto set = [&](int option, const void* value) {
        const int rc = api.ldap_set_option(ld, option, value);
        if (rc != LDAP_OPT_SUCCESS) {
            throw LdapTlsException("TLS: the connection's TLS settings cannot be applied" + localReason(api, ld) + ".",
                                   TlsFailure::Settings, LDAP_LOCAL_ERROR, std::nullopt);
        }
    };
    const int require = tls.certificateCheck == CertificateCheck::Demand ? LDAP_OPT_X_TLS_DEMAND : LDAP_OPT_X_TLS_NEVER;
    set(LDAP_OPT_X_TLS_REQUIRE_CERT, &require);
    if (!tls.caFile.empty()) set(LDAP_OPT_X_TLS_CACERTFILE, tls.caFile.c_str());
    if (!tls.caDirectory.empty()) set(LDAP_OPT_X_TLS_CACERTDIR, tls.caDirectory.c_str());
    if (tls.caFile.empty() && tls.caDirectory.empty()) {
        // A new handle does not take libldap's configured CA (ldap.conf, LDAPTLS_CACERT) into a context of its
        // own: it is read from the process-wide settings, which are only read, and set on the handle.
        for (const int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR}) {
            char* configured = nullptr;
            if (api.ldap_get_option(nullptr, option, &configured) == LDAP_OPT_SUCCESS && configured != nullptr) {
                const LdapString owner(api, configured);
                set(option, configured);
            }
        }
    }
    if (!tls.certificateFile.empty()) {
        set(LDAP_OPT_X_TLS_CERTFILE, tls.certificateFile.c_str());
        set(LDAP_OPT_X_TLS_KEYFILE, tls.keyFile.c_str());
    }
    const int minimum = static_cast<int>(tls.minimumVersion);
    set(LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum);
    const int client = 0;
    const int rc = api.ldap_set_option(ld, LDAP_OPT_X_TLS_NEWCTX, &client);
    if (rc != LDAP_OPT_SUCCESS) {
        throw LdapTlsException(
            "TLS: the TLS context cannot be made from the connection's settings (a CA, "
            "certificate or key file missing or unreadable?)" +
                localReason(api, ld) + ".",
            TlsFailure::Settings, LDAP_LOCAL_ERROR, std::nullopt);
    }
}

}  // namespace Varnel::Ldap
