// The production binding of the seam (LdapApi) to libldap: the only code that knows where libldap differs
// from the classic API. Its pieces (namespace libldap: the request scope, the request runner, the connect
// watchdog) call libldap directly.
#pragma once

#include "foundation/ldap_api.hpp"

namespace Varnel::Ldap {

/// The production binding of libldap.
class LibLdapApi final : public LdapApi {
public:
    // In libldap, ldap_init returns a handle, or null on failure, without opening a connection;
    // the first operation, or ldap_connect, opens it.
    LDAP* ldap_init(const char* host, int port) override;
    // In libldap the URI may list several space-separated servers; on success the handle is stored
    // in *ld.
    int ldap_initialize(LDAP** ld, const char* uri) override;
    int ldap_connect(LDAP* ld) override;
    // StartTLS upgrades the plain connection in place, so in libldap it has to come before the
    // bind, or the credentials would travel in clear.
    int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    LDAP* ldap_sslinit(const char* host, int port, int secure) override;
    // In libldap a null ld sets the global default that later handles start from, rather than one
    // handle's option.
    int ldap_set_option(LDAP* ld, int option, const void* invalue) override;
    int ldap_get_option(LDAP* ld, int option, void* outvalue) override;
    int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) override;
    // In libldap the interact callback receives defaults to answer the SASL prompts; flags choose
    // whether it may prompt.
    int ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
                                     LDAPControl** clientctrls, unsigned flags, LDAP_SASL_INTERACT_PROC* interact,
                                     void* defaults) override;
    // In libldap the returned authzid is allocated by the library and released with ber_bvfree.
    int ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    void ber_bvfree(struct berval* bv) override;
    // In libldap the rebind procedure runs when a referral is chased, with params passed through
    // unchanged.
    int ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC* proc, void* params) override;
    // In libldap the handle is freed even when this returns an error, so it must not be used
    // afterwards.
    int ldap_unbind(LDAP* ld) override;
    int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                       struct timeval* timeout, LDAPMessage** res) override;
    int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                          LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                          LDAPMessage** res) override;
    // In libldap the message id written to msgidp is what ldap_result waits on and what
    // ldap_abandon_ext drops.
    int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                        LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                        int* msgidp) override;
    // In libldap this returns 0 on timeout, -1 on error, or the type of the message it got; all
    // selects one message or the whole result.
    int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) override;
    int ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    // In libldap a nonzero freeit frees res here; the strings it returns are freed with
    // ldap_memfree and ldap_memvfree.
    int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                          char*** referralsp, LDAPControl*** serverctrls, int freeit) override;
    int ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp, LDAPControl*** serverctrls,
                             int freeit) override;
    // In libldap the cookie from the previous page response goes into the next control; an empty
    // cookie starts the search.
    int ldap_create_page_control(LDAP* ld, ber_int_t pagesize, struct berval* cookie, int iscritical,
                                 LDAPControl** ctrlp) override;
    // In libldap an empty returned cookie marks the last page.
    int ldap_parse_pageresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* count, struct berval* cookie) override;
    // In libldap nextctrlp is set past the match, so a second call finds further controls with the
    // same oid.
    LDAPControl* ldap_control_find(const char* oid, LDAPControl** ctrls, LDAPControl*** nextctrlp) override;
    void ldap_control_free(LDAPControl* ctrl) override;
    void ldap_controls_free(LDAPControl** ctrls) override;
    int ldap_count_entries(LDAP* ld, LDAPMessage* chain) override;
    LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) override;
    LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) override;
    // In libldap this frees the whole chain from msg and returns the type of the message it freed.
    int ldap_msgfree(LDAPMessage* msg) override;
    void ldap_memfree(void* p) override;
    int ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) override;
    void ldap_dnfree(LDAPDN dn) override;
    void ber_free(BerElement* ber, int freebuf) override;
    void ldap_memvfree(void** v) override;
    // In libldap the BerElement set here is passed to ldap_get_attribute_ber for each attribute,
    // then released with ber_free(ber, 0).
    int ldap_get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) override;
    // In libldap the walk ends when attr comes back with a null bv_val.
    int ldap_get_attribute_ber(LDAP* ld, LDAPMessage* entry, BerElement* ber, struct berval* attr,
                               struct berval** vals) override;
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
    int ldap_msgid(LDAPMessage* msg) override;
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
    int ldap_parse_passwd(LDAP* ld, LDAPMessage* res, struct berval* newpasswd) override;
    int ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                   int freeit) override;
    int ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry, LDAPControl*** sctrls) override;
    int ldap_parse_intermediate(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                LDAPControl*** serverctrls, int freeit) override;
    // In libldap the copy shares the connection of old, and each handle is unbound on its own.
    LDAP* ldap_dup(LDAP* old) override;
    // In libldap this sends a Cancel extended operation for the request cancelid; the server
    // answers both requests.
    int ldap_cancel(LDAP* ld, int cancelid, LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) override;
    int ldap_create_sort_control_value(LDAP* ld, LDAPSortKey** keyList, struct berval* value) override;
    int ldap_parse_sortresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* result, char** attribute) override;
    int ldap_create_vlv_control_value(LDAP* ld, LDAPVLVInfo* info, struct berval* value) override;
    int ldap_parse_vlvresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* target_posp, ber_int_t* list_countp,
                                       struct berval** contextp, ber_int_t* errcodep) override;
    int ldap_create_assertion_control_value(LDAP* ld, char* assertion, struct berval* value) override;
    int ldap_parse_passwordpolicy_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* expirep, ber_int_t* gracep,
                                          LDAPPasswordPolicyError* errorp) override;
    LDAPAttributeType* ldap_str2attributetype(const char* s, int* code, const char** errp, unsigned flags) override;
    void ldap_attributetype_free(LDAPAttributeType* at) override;
    LDAPObjectClass* ldap_str2objectclass(const char* s, int* code, const char** errp, unsigned flags) override;
    void ldap_objectclass_free(LDAPObjectClass* oc) override;
    // In libldap the returned text is static and must not be freed.
    const char* ldap_err2string(int err) override;
};

}  // namespace Varnel::Ldap
