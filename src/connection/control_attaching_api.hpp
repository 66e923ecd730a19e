// Controls attached to a client's next request (Client::AttachControls and the forms that take controls).
// libldap's synchronous calls send controls but drop those of the response, so a request that takes attached
// controls is sent with libldap's asynchronous call, its result awaited here within the operation timeout
// (abandoned when none comes) and read whole: code, matched DN, diagnostic message, referrals, and the response
// controls, which go to the attachment and stay readable for the exception made from the result
// (lastRequestControls). A request without attached controls is passed on as it is.
//
// The attachment is taken by exactly one request, the next one sent (a bind, a search, a change, a compare, an
// extended operation; not StartTLS, an abandon or an unbind), whatever its outcome: nothing attached for one
// request can reach another. Requests the library makes on its own hold it back (HeldControls).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include <varnel/ldap/control.hpp>

#include "foundation/forwarding_ldap_api.hpp"

namespace Varnel::Ldap {

class Connection;

/// Controls waiting for the next request, and what that request's response carried.
struct ControlSlot {
    std::vector<Control> request;
    std::vector<Control> response;
    /// A request took the controls.
    bool taken = false;
};

class ControlAttachingLdapApi final : public ForwardingLdapApi {
public:
    ControlAttachingLdapApi(std::shared_ptr<LdapApi> inner, const Connection& connection) noexcept
        : ForwardingLdapApi(std::move(inner)), m_connection(&connection) {}

    /// The next request takes the controls of `slot`; a slot attached before and not yet taken is dropped.
    void attach(std::shared_ptr<ControlSlot> slot) noexcept { m_pending = std::move(slot); }
    /// Drops `slot` if it still waits for a request.
    void detach(const ControlSlot* slot) noexcept {
        if (m_pending.get() == slot) m_pending.reset();
    }

    /// Takes the slot waiting for the next request away, for release to put back.
    std::shared_ptr<ControlSlot> hold() noexcept { return std::move(m_pending); }
    /// Puts back a slot taken by hold, unless another was attached meanwhile.
    void release(std::shared_ptr<ControlSlot> slot) noexcept {
        // Not one whose attachment went meanwhile (held here alone).
        if (!m_pending && slot.use_count() > 1) m_pending = std::move(slot);
    }

    LastRequestControls lastRequestControls(LDAP* ld) override;

    int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) override;
    int ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
                                     LDAPControl** clientctrls, unsigned flags, LDAP_SASL_INTERACT_PROC* interact,
                                     void* defaults) override;
    int ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                       struct timeval* timeout, LDAPMessage** res) override;
    int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                          LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                          LDAPMessage** res) override;
    int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                        LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                        int* msgidp) override;
    int ldap_rename_ext_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                          LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    int ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls, LDAPControl** clientctrls,
                        int* msgidp) override;
    int ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls, LDAPControl** clientctrls,
                     int* msgidp) override;
    int ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                        int* msgidp) override;
    int ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                    LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) override;
    int ldap_delete_s(LDAP* ld, const char* dn) override;
    int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) override;
    int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) override;
    int ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                          LDAPControl** clientctrls) override;
    int ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue, LDAPControl** serverctrls,
                           LDAPControl** clientctrls) override;
    int ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                      struct berval* newpasswd, LDAPControl** sctrls, LDAPControl** cctrls) override;
    int ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism, struct berval* cred, LDAPControl** serverctrls,
                       LDAPControl** clientctrls, int* msgidp) override;
    int ldap_compare_ext(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue, LDAPControl** serverctrls,
                         LDAPControl** clientctrls, int* msgidp) override;
    int ldap_extended_operation(LDAP* ld, const char* reqoid, struct berval* reqdata, LDAPControl** serverctrls,
                                LDAPControl** clientctrls, int* msgidp) override;
    int ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata, LDAPControl** serverctrls,
                                  LDAPControl** clientctrls, char** retoidp, struct berval** retdatap) override;
    int ldap_passwd(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw, LDAPControl** sctrls,
                    LDAPControl** cctrls, int* msgidp) override;

private:
    /// A request begins: the attachment it takes, if any. What the last one recorded is forgotten, unless the
    /// request is made from inside the request observer while the request it reports is still being answered.
    std::shared_ptr<ControlSlot> begin(LDAP* ld);
    /// Sends with `send(controls, msgid)` and reads the whole result (see the file's comment). `read(result,
    /// code)` takes what the response holds besides its result; with `chain`, the result (a search's chain)
    /// is handed to the caller instead of released.
    template <class Send, class Read>
    int exchange(LDAP* ld, ControlSlot& slot, LDAPControl** given, const timeval* searchLimit, LDAPMessage** chain,
                 Send send, Read read);
    template <class Send>
    int exchange(LDAP* ld, ControlSlot& slot, LDAPControl** given, Send send);
    /// An asynchronous request: sent with the attached controls, if any (`send(controls)`); its responses,
    /// and their controls, are read by its caller.
    template <class Send>
    int sendAsync(LDAP* ld, LDAPControl** given, Send send);

    const Connection* m_connection;
    std::shared_ptr<ControlSlot> m_pending;
    LDAP* m_lastLd = nullptr;
    LastRequestControls m_last;
};

}  // namespace Varnel::Ldap
