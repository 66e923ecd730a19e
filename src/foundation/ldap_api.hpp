// The one seam between the library and libldap. Every libldap call of the library goes through an LdapApi,
// whose operations are named after the classic C functions they stand for and take libldap's own types.
// The production binding (LibLdapApi) is the only code that knows where libldap differs from the classic
// API; tests wrap it to record calls and inject failures.
//
// The requests (simple bind, searches, changes, Who am I?) wait for their result at most the handle's
// LDAP_OPT_TIMEOUT (a search without one: its own time limit). A request not answered in time is abandoned,
// so the connection stays usable, and returns LDAP_TIMEOUT, which the handle's result code says as well.
// ldap_connect, ldap_start_tls_s and ldap_sasl_interactive_bind_s run while connecting, bounded by the
// connect timeout libldap applies itself.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <lber.h>
#include <ldap.h>
#include <ldap_schema.h>

#include <varnel/ldap/control.hpp>

namespace Varnel::Ldap {

/// What the last request sent with controls attached carried (LdapApi::lastRequestControls).
struct LastRequestControls {
    /// The OIDs of the critical controls it sent.
    std::vector<std::string> criticalSent{};
    /// The controls of its response.
    std::vector<Control> response{};
};

class LdapApi {
public:
    virtual ~LdapApi() = default;

    virtual LDAP* ldap_init(const char* host, int port) = 0;
    /// A handle for one URI (ldap://, ldaps://, ldapi://); nothing is connected yet.
    virtual int ldap_initialize(LDAP** ld, const char* uri) = 0;
    /// Opens the handle's connection now (TCP, and the TLS handshake for ldaps://), within the handle's
    /// network timeout.
    virtual int ldap_connect(LDAP* ld) = 0;
    /// StartTLS on the open connection, within the handle's operation timeout.
    virtual int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) = 0;
    /// A handle for LDAP over TLS (ldaps://); `secure` is 1. Host lists and IPv6 literals are accepted.
    virtual LDAP* ldap_sslinit(const char* host, int port, int secure) = 0;
    virtual int ldap_set_option(LDAP* ld, int option, const void* invalue) = 0;
    virtual int ldap_get_option(LDAP* ld, int option, void* outvalue) = 0;
    virtual int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) = 0;
    /// A SASL bind through Cyrus SASL; `interact` answers the mechanism's questions from `defaults`.
    virtual int ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
                                             LDAPControl** clientctrls, unsigned flags,
                                             LDAP_SASL_INTERACT_PROC* interact, void* defaults) = 0;
    /// The "Who am I?" extended operation (RFC 4532); `*authzid` is released with ber_bvfree.
    virtual int ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls,
                              LDAPControl** clientctrls) = 0;
    virtual void ber_bvfree(struct berval* bv) = 0;
    /// The function libldap calls to bind each connection it opens to follow a referral (with `params`);
    /// without one it follows referrals unbound.
    virtual int ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC* proc, void* params) = 0;
    virtual int ldap_unbind(LDAP* ld) = 0;

    virtual int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                               struct timeval* timeout, LDAPMessage** res) = 0;
    virtual int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                  int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                  struct timeval* timeout, int sizelimit, LDAPMessage** res) = 0;
    /// An asynchronous search: sent, its message id in *msgidp; the responses are read with ldap_result.
    virtual int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                                LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout,
                                int sizelimit, int* msgidp) = 0;
    /// The next response to `msgid` (LDAP_MSG_ONE) or all of them: its type, 0 when `timeout` passed, -1 on
    /// failure. A notice of disconnection, and a wait that ends inside a message (an answer stopped half-way),
    /// are a lost connection: -1, and the handle's result code LDAP_SERVER_DOWN.
    virtual int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) = 0;
    virtual int ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) = 0;
    /// The result code, matched DN, diagnostic text, referrals and controls of a result (found in a chain).
    virtual int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                                  char*** referralsp, LDAPControl*** serverctrls, int freeit) = 0;
    /// The URLs of a search result reference.
    virtual int ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp, LDAPControl*** serverctrls,
                                     int freeit) = 0;
    virtual int ldap_create_page_control(LDAP* ld, ber_int_t pagesize, struct berval* cookie, int iscritical,
                                         LDAPControl** ctrlp) = 0;
    /// The cookie of a paged results response control; its bytes are the caller's (ldap_memfree).
    virtual int ldap_parse_pageresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* count,
                                                struct berval* cookie) = 0;
    virtual LDAPControl* ldap_control_find(const char* oid, LDAPControl** ctrls, LDAPControl*** nextctrlp) = 0;
    virtual void ldap_control_free(LDAPControl* ctrl) = 0;
    virtual void ldap_controls_free(LDAPControl** ctrls) = 0;
    virtual int ldap_count_entries(LDAP* ld, LDAPMessage* chain) = 0;
    virtual LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) = 0;
    virtual LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) = 0;
    virtual int ldap_msgfree(LDAPMessage* msg) = 0;

    virtual void ldap_memfree(void* p) = 0;
    /// Parses a DN into RDNs and their type/value pairs (values with escapes removed). Needs no handle.
    virtual int ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) = 0;
    virtual void ldap_dnfree(LDAPDN dn) = 0;

    virtual void ber_free(BerElement* ber, int freebuf) = 0;
    /// Releases a null-terminated array whose elements libldap allocated too (LDAP_OPT_REFERRAL_URLS).
    virtual void ldap_memvfree(void** v) = 0;
    /// The entry's DN in place, and in `*ber` an iteration state at its first attribute (released with
    /// ber_free, second argument 0). Reads the message only.
    virtual int ldap_get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) = 0;
    /// The next attribute of that iteration: its name and values point into the entry message and stay valid
    /// as long as the message; only the array `*vals` (absent when there are no values) is the caller's, to
    /// release with ldap_memfree. After the last attribute the name's bv_val is null.
    virtual int ldap_get_attribute_ber(LDAP* ld, LDAPMessage* entry, BerElement* ber, struct berval* attr,
                                       struct berval** vals) = 0;

    virtual int ldap_rename_ext_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                                  LDAPControl** serverctrls, LDAPControl** clientctrls) = 0;
    /// The asynchronous changes: sent without waiting, the request's message id in *msgidp; the result is read
    /// with ldap_result. A code other than LDAP_SUCCESS means the request could not be sent.
    virtual int ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                LDAPControl** clientctrls, int* msgidp) = 0;
    virtual int ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                             LDAPControl** clientctrls, int* msgidp) = 0;
    virtual int ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                int* msgidp) = 0;
    virtual int ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                            LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) = 0;
    /// The message id of a response: which request it answers. Needs no handle.
    virtual int ldap_msgid(LDAPMessage* msg) = 0;
    virtual int ldap_delete_s(LDAP* ld, const char* dn) = 0;
    virtual int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) = 0;
    virtual int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) = 0;
    virtual int ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                  LDAPControl** clientctrls) = 0;
    /// Compares one value of an attribute of `dn`: LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE when the server
    /// could answer, any other code when it could not.
    virtual int ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                   LDAPControl** serverctrls, LDAPControl** clientctrls) = 0;
    /// The password modify extended operation (RFC 3062); any of the three may be null. A password the server
    /// generated is left in `*newpasswd` (bv_val released with ldap_memfree; empty when none came, or when the
    /// successful answer's value cannot be read).
    virtual int ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                              struct berval* newpasswd, LDAPControl** sctrls, LDAPControl** cctrls) = 0;

    // ---- controls and the requests that carry them
    /// An asynchronous bind (simple when `mechanism` is LDAP_SASL_SIMPLE, `cred` the password), with controls.
    virtual int ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism, struct berval* cred,
                               LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) = 0;
    /// An asynchronous compare; its answer (LDAP_COMPARE_TRUE or _FALSE) is the result code of its response.
    virtual int ldap_compare_ext(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                 LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) = 0;
    /// An asynchronous extended operation `reqoid` with the value `reqdata` (null: none).
    virtual int ldap_extended_operation(LDAP* ld, const char* reqoid, struct berval* reqdata, LDAPControl** serverctrls,
                                        LDAPControl** clientctrls, int* msgidp) = 0;
    /// An extended operation, as ldap_passwd_s runs one: the response's OID (ldap_memfree) and value
    /// (ber_bvfree) in *retoidp and *retdatap, either absent.
    virtual int ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                          LDAPControl** serverctrls, LDAPControl** clientctrls, char** retoidp,
                                          struct berval** retdatap) = 0;
    /// The password modify extended operation, sent asynchronously; its answer is read with ldap_parse_passwd.
    virtual int ldap_passwd(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                            LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) = 0;
    /// The password a password modify response carries (bv_val released with ldap_memfree).
    virtual int ldap_parse_passwd(LDAP* ld, LDAPMessage* res, struct berval* newpasswd) = 0;
    /// Not a libldap call: libldap's synchronous requests drop the controls of their response. The controls
    /// the last request on `ld` sent with controls attached (see connection/control_attaching_api.hpp) had,
    /// for the exception made from its result; empty for any other request. The binding itself keeps none.
    virtual LastRequestControls lastRequestControls(LDAP* /*ld*/) { return {}; }
    /// The OID (ldap_memfree) and value (ber_bvfree) of an extended response; either may be absent.
    virtual int ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                           int freeit) = 0;
    /// The controls of a search result entry (released with ldap_controls_free; null when none).
    virtual int ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry, LDAPControl*** sctrls) = 0;
    /// An intermediate response's OID and value (*retoidp released with ldap_memfree, *retdatap with ber_bvfree).
    virtual int ldap_parse_intermediate(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                        LDAPControl*** serverctrls, int freeit) = 0;
    /// A second handle on the same connection, message ids and outstanding requests; the connection stays open
    /// until every handle of it is unbound. Null on failure.
    virtual LDAP* ldap_dup(LDAP* old) = 0;
    /// The cancel extended operation (RFC 3909) for request `cancelid`, sent asynchronously.
    virtual int ldap_cancel(LDAP* ld, int cancelid, LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) = 0;
    /// The value of a server-side sort request control (RFC 2891) for `keyList` (bv_val released with ldap_memfree).
    virtual int ldap_create_sort_control_value(LDAP* ld, LDAPSortKey** keyList, struct berval* value) = 0;
    /// The sort result code and the attribute that caused a failure (ldap_memfree) of a sort response control.
    virtual int ldap_parse_sortresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* result, char** attribute) = 0;
    /// The value of a virtual list view request control (bv_val released with ldap_memfree).
    virtual int ldap_create_vlv_control_value(LDAP* ld, LDAPVLVInfo* info, struct berval* value) = 0;
    /// The target position, content count, context (ber_bvfree) and result code of a VLV response control.
    virtual int ldap_parse_vlvresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* target_posp,
                                               ber_int_t* list_countp, struct berval** contextp,
                                               ber_int_t* errcodep) = 0;
    /// The value of an assertion control (RFC 4528) for the filter `assertion` (bv_val released with ldap_memfree).
    virtual int ldap_create_assertion_control_value(LDAP* ld, char* assertion, struct berval* value) = 0;
    /// The expiry warning, grace logins and error of a password policy response control.
    virtual int ldap_parse_passwordpolicy_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* expirep, ber_int_t* gracep,
                                                  LDAPPasswordPolicyError* errorp) = 0;

    /// Parse one schema description (RFC 4512); null with `*code` and `*errp` saying why. Need no handle.
    virtual LDAPAttributeType* ldap_str2attributetype(const char* s, int* code, const char** errp, unsigned flags) = 0;
    virtual void ldap_attributetype_free(LDAPAttributeType* at) = 0;
    virtual LDAPObjectClass* ldap_str2objectclass(const char* s, int* code, const char** errp, unsigned flags) = 0;
    virtual void ldap_objectclass_free(LDAPObjectClass* oc) = 0;

    /// libldap's text for a result code; owned by libldap. Needs no handle.
    virtual const char* ldap_err2string(int err) = 0;
};

/// The process-wide production binding, for code that has no connection at hand (exception texts).
const std::shared_ptr<LdapApi>& defaultLdapApi();

}  // namespace Varnel::Ldap
