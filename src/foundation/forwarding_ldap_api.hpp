// An LdapApi that passes every call on to another one unchanged. The wrappers of the seam (the request
// observer, the tests' recorder) derive from it and override only the calls they add something to, so a
// call added to the seam is written once here instead of once in each wrapper.
#pragma once

#include <memory>
#include <utility>

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

// Each override passes its arguments through unchanged and returns the inner result unchanged.
// Ownership of what comes back (handles, messages, controls, strings) and the meaning of every
// out-parameter are therefore those of the inner api. The free calls forward as well, so memory
// handed out by the inner api goes back to it unless a wrapper overrides them.
class ForwardingLdapApi : public LdapApi {
public:
    // Shared ownership keeps the inner api alive for as long as this wrapper. The pointer is
    // dereferenced unchecked by every call, so it must not be null.
    explicit ForwardingLdapApi(std::shared_ptr<LdapApi> inner) noexcept : m_inner(std::move(inner)) {}

    /// The api every call is passed on to.
    [[nodiscard]] const std::shared_ptr<LdapApi>& inner() const noexcept { return m_inner; }

    // Both creation calls pass back the handle the inner api makes: ldap_init as its return value,
    // ldap_initialize through ld with a result code.
    LDAP* ldap_init(const char* host, int port) override { return m_inner->ldap_init(host, port); }
    int ldap_initialize(LDAP** ld, const char* uri) override { return m_inner->ldap_initialize(ld, uri); }
    // Opens the connection on an initialised handle, which lets a caller see connect errors before
    // the first operation.
    int ldap_connect(LDAP* ld) override { return m_inner->ldap_connect(ld); }
    // The control arrays are passed through unchanged; whether they are copied or kept is up to
    // the inner api.
    int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) override {
        return m_inner->ldap_start_tls_s(ld, serverctrls, clientctrls);
    }
    LDAP* ldap_sslinit(const char* host, int port, int secure) override {
        return m_inner->ldap_sslinit(host, port, secure);
    }
    // The pointed-to type depends on option, so these two calls cannot check their data; they
    // forward the raw pointers.
    int ldap_set_option(LDAP* ld, int option, const void* invalue) override {
        return m_inner->ldap_set_option(ld, option, invalue);
    }
    int ldap_get_option(LDAP* ld, int option, void* outvalue) override {
        return m_inner->ldap_get_option(ld, option, outvalue);
    }
    int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) override {
        return m_inner->ldap_simple_bind_s(ld, who, passwd);
    }
    // interact and defaults go to the inner api unchanged, so the SASL callback is invoked with
    // the caller's defaults and never passes through this object.
    int ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
                                     LDAPControl** clientctrls, unsigned flags, LDAP_SASL_INTERACT_PROC* interact,
                                     void* defaults) override {
        return m_inner->ldap_sasl_interactive_bind_s(ld, dn, mechanism, serverctrls, clientctrls, flags, interact,
                                                     defaults);
    }
    // The authzid returned here is a berval meant for ber_bvfree, which also forwards to the same
    // inner api.
    int ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls,
                      LDAPControl** clientctrls) override {
        return m_inner->ldap_whoami_s(ld, authzid, serverctrls, clientctrls);
    }
    void ber_bvfree(struct berval* bv) override { m_inner->ber_bvfree(bv); }
    // params is handed on as is, so the rebind callback receives the caller's pointer, not this
    // wrapper.
    int ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC* proc, void* params) override {
        return m_inner->ldap_set_rebind_proc(ld, proc, params);
    }
    // After this the handle is released by the inner api; no wrapper may use ld again.
    int ldap_unbind(LDAP* ld) override { return m_inner->ldap_unbind(ld); }
    // The synchronous searches deliver results through res, to be released with ldap_msgfree;
    // ldap_search_ext returns only a message id through msgidp.
    int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                       struct timeval* timeout, LDAPMessage** res) override {
        return m_inner->ldap_search_st(ld, base, scope, filter, attrs, attrsonly, timeout, res);
    }
    int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                          LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                          LDAPMessage** res) override {
        return m_inner->ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                          sizelimit, res);
    }
    // The message id it yields is what ldap_result, ldap_abandon_ext and ldap_cancel take.
    int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                        LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                        int* msgidp) override {
        return m_inner->ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                        sizelimit, msgidp);
    }
    // all and timeout are forwarded untouched, so a wrapper that counts calls here sees each poll,
    // not each response.
    int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) override {
        return m_inner->ldap_result(ld, msgid, all, timeout, result);
    }
    int ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) override {
        return m_inner->ldap_abandon_ext(ld, msgid, serverctrls, clientctrls);
    }
    // With freeit non-zero, libldap frees res itself, and the caller must not pass it to
    // ldap_msgfree afterwards.
    int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                          char*** referralsp, LDAPControl*** serverctrls, int freeit) override {
        return m_inner->ldap_parse_result(ld, res, errcodep, matcheddnp, errmsgp, referralsp, serverctrls, freeit);
    }
    int ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp, LDAPControl*** serverctrls,
                             int freeit) override {
        return m_inner->ldap_parse_reference(ld, ref, referralsp, serverctrls, freeit);
    }
    // The paged-results pair: the cookie parsed from a response control is what the next page's
    // control is created with.
    int ldap_create_page_control(LDAP* ld, ber_int_t pagesize, struct berval* cookie, int iscritical,
                                 LDAPControl** ctrlp) override {
        return m_inner->ldap_create_page_control(ld, pagesize, cookie, iscritical, ctrlp);
    }
    int ldap_parse_pageresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* count, struct berval* cookie) override {
        return m_inner->ldap_parse_pageresponse_control(ld, ctrl, count, cookie);
    }
    // Returns a pointer into ctrls, not a copy, so it is released along with the array, not on its
    // own.
    LDAPControl* ldap_control_find(const char* oid, LDAPControl** ctrls, LDAPControl*** nextctrlp) override {
        return m_inner->ldap_control_find(oid, ctrls, nextctrlp);
    }
    // One frees a single control, the other a null-terminated array of them, such as the server
    // controls ldap_parse_result returns.
    void ldap_control_free(LDAPControl* ctrl) override { m_inner->ldap_control_free(ctrl); }
    void ldap_controls_free(LDAPControl** ctrls) override { m_inner->ldap_controls_free(ctrls); }
    // ldap_first_entry and ldap_next_entry walk the chain in place; the entries belong to the
    // chain and go away with its ldap_msgfree.
    int ldap_count_entries(LDAP* ld, LDAPMessage* chain) override { return m_inner->ldap_count_entries(ld, chain); }
    LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) override {
        return m_inner->ldap_first_entry(ld, chain);
    }
    LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) override { return m_inner->ldap_next_entry(ld, entry); }
    int ldap_msgfree(LDAPMessage* msg) override { return m_inner->ldap_msgfree(msg); }
    // Releases strings that libldap allocates, such as the matched DN and error message from
    // ldap_parse_result.
    void ldap_memfree(void* p) override { m_inner->ldap_memfree(p); }
    // A DN parsed here is released with ldap_dnfree below, through the same forwarding path.
    int ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) override {
        return m_inner->ldap_str2dn(str, dn, flags);
    }
    void ldap_dnfree(LDAPDN dn) override { m_inner->ldap_dnfree(dn); }
    void ber_free(BerElement* ber, int freebuf) override { m_inner->ber_free(ber, freebuf); }
    // Frees null-terminated pointer arrays such as the referral list from ldap_parse_result.
    void ldap_memvfree(void** v) override { m_inner->ldap_memvfree(v); }
    // Starts the BER walk over an entry, creating ber. ldap_get_attribute_ber then moves it one
    // attribute at a time until attr.bv_val is null, and the walk ends with ber_free.
    int ldap_get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) override {
        return m_inner->ldap_get_dn_ber(ld, entry, ber, dn);
    }
    int ldap_get_attribute_ber(LDAP* ld, LDAPMessage* entry, BerElement* ber, struct berval* attr,
                               struct berval** vals) override {
        return m_inner->ldap_get_attribute_ber(ld, entry, ber, attr, vals);
    }
    // The write operations come as synchronous _s forms that return the result code, and
    // asynchronous ones that return a message id through msgidp.
    int ldap_rename_ext_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                          LDAPControl** serverctrls, LDAPControl** clientctrls) override {
        return m_inner->ldap_rename_ext_s(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls);
    }
    int ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls, LDAPControl** clientctrls,
                        int* msgidp) override {
        return m_inner->ldap_modify_ext(ld, dn, mods, serverctrls, clientctrls, msgidp);
    }
    int ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls, LDAPControl** clientctrls,
                     int* msgidp) override {
        return m_inner->ldap_add_ext(ld, dn, attrs, serverctrls, clientctrls, msgidp);
    }
    int ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                        int* msgidp) override {
        return m_inner->ldap_delete_ext(ld, dn, serverctrls, clientctrls, msgidp);
    }
    int ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                    LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) override {
        return m_inner->ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, msgidp);
    }
    // Reads the id stored in a received message, for matching a result to the request that caused
    // it.
    int ldap_msgid(LDAPMessage* msg) override { return m_inner->ldap_msgid(msg); }
    int ldap_delete_s(LDAP* ld, const char* dn) override { return m_inner->ldap_delete_s(ld, dn); }
    int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) override { return m_inner->ldap_add_s(ld, dn, attrs); }
    int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) override {
        return m_inner->ldap_modify_s(ld, dn, mods);
    }
    int ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                          LDAPControl** clientctrls) override {
        return m_inner->ldap_modify_ext_s(ld, dn, mods, serverctrls, clientctrls);
    }
    int ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue, LDAPControl** serverctrls,
                           LDAPControl** clientctrls) override {
        return m_inner->ldap_compare_ext_s(ld, dn, attr, bvalue, serverctrls, clientctrls);
    }
    int ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                      struct berval* newpasswd, LDAPControl** sctrls, LDAPControl** cctrls) override {
        return m_inner->ldap_passwd_s(ld, user, oldpw, newpw, newpasswd, sctrls, cctrls);
    }
    int ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism, struct berval* cred, LDAPControl** serverctrls,
                       LDAPControl** clientctrls, int* msgidp) override {
        return m_inner->ldap_sasl_bind(ld, dn, mechanism, cred, serverctrls, clientctrls, msgidp);
    }
    int ldap_compare_ext(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue, LDAPControl** serverctrls,
                         LDAPControl** clientctrls, int* msgidp) override {
        return m_inner->ldap_compare_ext(ld, dn, attr, bvalue, serverctrls, clientctrls, msgidp);
    }
    int ldap_extended_operation(LDAP* ld, const char* reqoid, struct berval* reqdata, LDAPControl** serverctrls,
                                LDAPControl** clientctrls, int* msgidp) override {
        return m_inner->ldap_extended_operation(ld, reqoid, reqdata, serverctrls, clientctrls, msgidp);
    }
    // retoidp and retdatap receive data allocated by libldap, which the caller releases.
    int ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata, LDAPControl** serverctrls,
                                  LDAPControl** clientctrls, char** retoidp, struct berval** retdatap) override {
        return m_inner->ldap_extended_operation_s(ld, reqoid, reqdata, serverctrls, clientctrls, retoidp, retdatap);
    }
    int ldap_passwd(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw, LDAPControl** sctrls,
                    LDAPControl** cctrls, int* msgidp) override {
        return m_inner->ldap_passwd(ld, user, oldpw, newpw, sctrls, cctrls, msgidp);
    }
    int ldap_parse_passwd(LDAP* ld, LDAPMessage* res, struct berval* newpasswd) override {
        return m_inner->ldap_parse_passwd(ld, res, newpasswd);
    }
    // Not a libldap function but a call of this seam. Forwarding it here keeps it reachable
    // through every wrapper, like the libldap calls.
    LastRequestControls lastRequestControls(LDAP* ld) override { return m_inner->lastRequestControls(ld); }
    int ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                   int freeit) override {
        return m_inner->ldap_parse_extended_result(ld, res, retoidp, retdatap, freeit);
    }
    int ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry, LDAPControl*** sctrls) override {
        return m_inner->ldap_get_entry_controls(ld, entry, sctrls);
    }
    int ldap_parse_intermediate(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                LDAPControl*** serverctrls, int freeit) override {
        return m_inner->ldap_parse_intermediate(ld, res, retoidp, retdatap, serverctrls, freeit);
    }
    // The new handle comes from the inner api and is released through ldap_unbind like any other.
    LDAP* ldap_dup(LDAP* old) override { return m_inner->ldap_dup(old); }
    int ldap_cancel(LDAP* ld, int cancelid, LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) override {
        return m_inner->ldap_cancel(ld, cancelid, sctrls, cctrls, msgidp);
    }
    // The create calls fill value with the encoded control value, and the matching parse calls
    // decode the response control the server sent.
    int ldap_create_sort_control_value(LDAP* ld, LDAPSortKey** keyList, struct berval* value) override {
        return m_inner->ldap_create_sort_control_value(ld, keyList, value);
    }
    int ldap_parse_sortresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* result, char** attribute) override {
        return m_inner->ldap_parse_sortresponse_control(ld, ctrl, result, attribute);
    }
    int ldap_create_vlv_control_value(LDAP* ld, LDAPVLVInfo* info, struct berval* value) override {
        return m_inner->ldap_create_vlv_control_value(ld, info, value);
    }
    int ldap_parse_vlvresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* target_posp, ber_int_t* list_countp,
                                       struct berval** contextp, ber_int_t* errcodep) override {
        return m_inner->ldap_parse_vlvresponse_control(ld, ctrl, target_posp, list_countp, contextp, errcodep);
    }
    int ldap_create_assertion_control_value(LDAP* ld, char* assertion, struct berval* value) override {
        return m_inner->ldap_create_assertion_control_value(ld, assertion, value);
    }
    int ldap_parse_passwordpolicy_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* expirep, ber_int_t* gracep,
                                          LDAPPasswordPolicyError* errorp) override {
        return m_inner->ldap_parse_passwordpolicy_control(ld, ctrl, expirep, gracep, errorp);
    }
    // Each schema parse has its own free call just below; both go to the same inner api.
    LDAPAttributeType* ldap_str2attributetype(const char* s, int* code, const char** errp, unsigned flags) override {
        return m_inner->ldap_str2attributetype(s, code, errp, flags);
    }
    void ldap_attributetype_free(LDAPAttributeType* at) override { m_inner->ldap_attributetype_free(at); }
    LDAPObjectClass* ldap_str2objectclass(const char* s, int* code, const char** errp, unsigned flags) override {
        return m_inner->ldap_str2objectclass(s, code, errp, flags);
    }
    void ldap_objectclass_free(LDAPObjectClass* oc) override { m_inner->ldap_objectclass_free(oc); }
    // libldap returns static text that is never freed; errText in the exceptions relies on it
    // through defaultLdapApi().
    const char* ldap_err2string(int err) override { return m_inner->ldap_err2string(err); }

private:
    // Set only by the constructor; the class has no setter, so every call of this wrapper reaches
    // the same inner api.
    std::shared_ptr<LdapApi> m_inner;
};

}  // namespace Varnel::Ldap
