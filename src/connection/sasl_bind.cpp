#include "connection/sasl_bind.hpp"

#include <sasl/sasl.h>

#include <optional>
#include <string>

#include "foundation/errors.hpp"
#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

namespace {

// Answers Cyrus SASL's questions; every answer points into the bind the caller gave, which outlives the call.
int answer(LDAP* /*ld*/, unsigned /*flags*/, void* defaults, void* questions) noexcept {
    const auto& bind = *static_cast<const SaslBind*>(defaults);
    for (auto* q = static_cast<sasl_interact_t*>(questions); q->id != SASL_CB_LIST_END; ++q) {
        const std::string* text = nullptr;
        switch (q->id) {
            case SASL_CB_AUTHNAME:
                text = &bind.authenticationId;
                break;
            case SASL_CB_PASS:
                text = &bind.password;
                break;
            case SASL_CB_USER:
                text = &bind.authorizationId;
                break;
            case SASL_CB_GETREALM:
                text = &bind.realm;
                break;
            default:
                break;
        }
        if (text != nullptr && !text->empty()) {
            q->result = text->c_str();
            q->len = static_cast<unsigned>(text->size());
        } else {
            // The mechanism's own default (the server's realm, the authentication identity as authorization
            // identity), or nothing.
            q->result = q->defresult != nullptr ? q->defresult : "";
            q->len = static_cast<unsigned>(std::char_traits<char>::length(static_cast<const char*>(q->result)));
        }
    }
    return LDAP_SUCCESS;
}

}  // namespace

void checkSaslBind(const SaslBind& bind) {
    if (bind.mechanism.empty()) throw ArgumentException("A SASL bind needs a mechanism.");
    refuseNul(bind.mechanism, "SASL mechanism");
    refuseNul(bind.authenticationId, "SASL authentication identity");
    refuseNul(bind.authorizationId, "SASL authorization identity");
    refuseNul(bind.password, "password");
    refuseNul(bind.realm, "SASL realm");
}

void saslBind(LdapApi& api, LDAP* ld, const SaslBind& bind) {
    const int rc = api.ldap_sasl_interactive_bind_s(ld, nullptr, bind.mechanism.c_str(), nullptr, nullptr,
                                                    LDAP_SASL_QUIET, answer, const_cast<SaslBind*>(&bind));
    if (rc >= 0) {
        checkResult(api, ld, rc);  // success, or the server's verdict (49 for a wrong password)
        return;
    }
    // Refused in this process before the server could judge: the mechanism is not installed, not offered by
    // the server, or cannot run on this connection (EXTERNAL without a client certificate or local socket).
    // libldap's text for that ("Unknown authentication method") does not say which mechanism or why; Cyrus
    // SASL's words are on the handle.
    const std::optional<std::string> detail = diagnosticMessage(api, ld);
    const char* text = api.ldap_err2string(rc);
    throw LdapNetworkLibraryException(std::string(text ? text : "SASL bind failed") + ": the SASL mechanism " +
                                          bind.mechanism + " cannot be used with this server and connection" +
                                          (detail ? " (" + *detail + ")" : std::string()) + ".",
                                      rc, detail);
}

}  // namespace Varnel::Ldap
