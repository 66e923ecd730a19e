// libldap offers some classic calls (ldap_init among them) only as deprecated declarations; they are still
// part of its ABI, so they are used directly. The requests are run by the request runner (runRequest,
// runSearch), connecting by the connect watchdog (connectBounded, startTlsBounded). ldap_sslinit has no
// libldap counterpart and is rebuilt on ldap_initialize.
#define LDAP_DEPRECATED 1

#include "foundation/lib_ldap_api.hpp"

#include "foundation/connect_watchdog.hpp"
#include "foundation/message_framing.hpp"
#include "foundation/quiet_writes.hpp"
#include "foundation/request_runner.hpp"
#include "foundation/request_scope.hpp"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace Varnel::Ldap {

using libldap::readResult;
using libldap::resultCode;
using libldap::runRequest;
using libldap::runSearch;
using libldap::startRequest;

namespace {

// One host of a host list as a URI authority: IPv6 literals are bracketed; a host that names its own port
// keeps it.
std::string hostAuthority(std::string_view host, int port) {
    // Adds the port only when the host names none: with port 389, "[::1]" becomes "[::1]:389" and
    // "[::1]:636" is kept, a bare "::1" (more than one colon) becomes "[::1]:389", "h" becomes
    // "h:389" and "h:636" is kept.
    const std::string portText = std::to_string(port);
    const auto colons = std::count(host.begin(), host.end(), ':');
    std::string out;
    out.reserve(host.size() + portText.size() + 3);
    if (!host.empty() && host.front() == '[') {
        out.append(host);
        if (host.find("]:") == std::string_view::npos) out.append(":").append(portText);
    } else if (colons > 1) {  // a bare IPv6 literal
        out.append("[").append(host).append("]:").append(portText);
    } else {
        out.append(host);
        if (colons == 0) out.append(":").append(portText);
    }
    return out;
}

}  // namespace

// Neither call opens a connection; ldap_connect below does.
LDAP* LibLdapApi::ldap_init(const char* host, int port) { return ::ldap_init(host, port); }
int LibLdapApi::ldap_initialize(LDAP** ld, const char* uri) { return ::ldap_initialize(ld, uri); }
// Every connection opened here has its reads followed (watchFraming), so that a wait that ends inside a
// message is known (readResult), and writes that raise no SIGPIPE (writeWithoutSignals).
int LibLdapApi::ldap_connect(LDAP* ld) {
    // connectBounded opens the connection under the connect watchdog; only after success is the
    // handle's Sockbuf given the framing watch and the signal-free writes, and a failure code is
    // returned unchanged.
    const int rc = libldap::connectBounded(ld);
    if (rc == LDAP_SUCCESS) {
        Sockbuf* sb = libldap::sockbufOf(ld);
        watchFraming(sb);
        writeWithoutSignals(sb);
    }
    return rc;
}
// StartTLS goes through the connect watchdog like the connect itself, not through the request
// runner.
int LibLdapApi::ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return libldap::startTlsBounded(ld, serverctrls, clientctrls);
}

LDAP* LibLdapApi::ldap_sslinit(const char* host, int port, int secure) {
    const char* scheme = secure ? "ldaps://" : "ldap://";
    std::string uri;
    std::string_view hosts = host ? host : "";
    std::size_t pos = 0;
    // Runs of spaces are skipped; the loop ends once only spaces or nothing remain after pos.
    while (pos <= hosts.size()) {
        const auto start = hosts.find_first_not_of(' ', pos);
        if (start == std::string_view::npos) break;
        auto end = hosts.find(' ', start);
        if (end == std::string_view::npos) end = hosts.size();
        if (!uri.empty()) uri += ' ';
        uri += scheme + hostAuthority(hosts.substr(start, end - start), port);
        pos = end;
    }
    if (uri.empty()) uri = std::string(scheme) + ":" + std::to_string(port);  // libldap's default host
    LDAP* ld = nullptr;
    // The code of ldap_initialize is not passed on: any failure is reported only as a null handle.
    if (::ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) return nullptr;
    return ld;
}

int LibLdapApi::ldap_set_option(LDAP* ld, int option, const void* invalue) {
    return ::ldap_set_option(ld, option, invalue);
}
int LibLdapApi::ldap_get_option(LDAP* ld, int option, void* outvalue) {
    return ::ldap_get_option(ld, option, outvalue);
}
int LibLdapApi::ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) {
    // An absent password is sent as an empty one, as the classic call sends it.
    berval credentials{};
    // The berval points at the caller's password without copying it, so passwd must outlive
    // runRequest; the lambda only starts the bind as a SASL simple bind and fills msgid.
    credentials.bv_val = const_cast<char*>(passwd != nullptr ? passwd : "");
    credentials.bv_len = passwd != nullptr ? std::strlen(passwd) : 0;
    return runRequest(ld, [&](int& msgid) {
        return ::ldap_sasl_bind(ld, who, LDAP_SASL_SIMPLE, &credentials, nullptr, nullptr, &msgid);
    });
}
int LibLdapApi::ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
                                             LDAPControl** clientctrls, unsigned flags,
                                             LDAP_SASL_INTERACT_PROC* interact, void* defaults) {
    // Uses libldap's own synchronous interactive bind on the handle startRequest returns, not the
    // request runner.
    return ::ldap_sasl_interactive_bind_s(startRequest(ld), dn, mechanism, serverctrls, clientctrls, flags, interact,
                                          defaults);
}
int LibLdapApi::ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    // Cleared first so a caller sees null rather than a stale pointer when the request fails
    // before the result is parsed; an identity set by ldap_parse_whoami is the caller's to release
    // with ber_bvfree (BervalOwner).
    if (authzid != nullptr) *authzid = nullptr;
    return runRequest(
        ld, [&](int& msgid) { return ::ldap_whoami(ld, serverctrls, clientctrls, &msgid); },
        [&](LDAPMessage* result) { return ::ldap_parse_whoami(ld, result, authzid); });
}
void LibLdapApi::ber_bvfree(struct berval* bv) { ::ber_bvfree(bv); }
int LibLdapApi::ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC* proc, void* params) {
    return ::ldap_set_rebind_proc(ld, proc, params);
}
// ldap_unbind_ext_s releases the handle whatever it returns, so ld must not be used after this
// call.
int LibLdapApi::ldap_unbind(LDAP* ld) { return ::ldap_unbind_ext_s(startRequest(ld), nullptr, nullptr); }

// The classic search has no size-limit argument: it sends the handle's LDAP_OPT_SIZELIMIT.
int LibLdapApi::ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                               struct timeval* timeout, LDAPMessage** res) {
    // The size limit is read from the handle on every call, so a change of LDAP_OPT_SIZELIMIT
    // holds from the next search; if it cannot be read, no search is sent and the code comes from
    // resultCode. timeout goes both to runSearch and to the request.
    return runSearch(ld, timeout, res, [&](int& msgid) {
        int sizelimit = 0;
        if (::ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit) != LDAP_OPT_SUCCESS) return resultCode(ld);
        return ::ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, nullptr, nullptr, timeout, sizelimit,
                                 &msgid);
    });
}
int LibLdapApi::ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                  int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                  struct timeval* timeout, int sizelimit, LDAPMessage** res) {
    // Unlike ldap_search_st, the size limit is the caller's and the controls are passed through.
    return runSearch(ld, timeout, res, [&](int& msgid) {
        return ::ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                 sizelimit, &msgid);
    });
}
int LibLdapApi::ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                                LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout,
                                int sizelimit, int* msgidp) {
    // Only starts the search; its messages are read later through ldap_result with the id stored
    // in *msgidp.
    return ::ldap_search_ext(startRequest(ld), base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                             sizelimit, msgidp);
}
// Reading responses writes nothing to the socket: no SIGPIPE guard, which would cost three system calls for
// every message of a stream.
int LibLdapApi::ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
    return readResult(ld, msgid, all, timeout, result);
}
int LibLdapApi::ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    // Abandon sends a request too, so it goes through startRequest like every other call here that
    // writes to the server.
    return ::ldap_abandon_ext(startRequest(ld), msgid, serverctrls, clientctrls);
}
int LibLdapApi::ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                                  char*** referralsp, LDAPControl*** serverctrls, int freeit) {
    // With freeit nonzero libldap releases res after parsing; the matched DN and message go to
    // ldap_memfree (LdapString), referrals to ldap_memvfree (TextsOwner) and controls to
    // ldap_controls_free (ControlsOwner).
    return ::ldap_parse_result(ld, res, errcodep, matcheddnp, errmsgp, referralsp, serverctrls, freeit);
}
int LibLdapApi::ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp, LDAPControl*** serverctrls,
                                     int freeit) {
    return ::ldap_parse_reference(ld, ref, referralsp, serverctrls, freeit);
}
int LibLdapApi::ldap_create_page_control(LDAP* ld, ber_int_t pagesize, struct berval* cookie, int iscritical,
                                         LDAPControl** ctrlp) {
    return ::ldap_create_page_control(ld, pagesize, cookie, iscritical, ctrlp);
}
// count is the server's estimate of the total entries; the cookie filled here is the one to send
// with the next page, and an empty cookie means the last page has been returned.
int LibLdapApi::ldap_parse_pageresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* count, struct berval* cookie) {
    return ::ldap_parse_pageresponse_control(ld, ctrl, count, cookie);
}
LDAPControl* LibLdapApi::ldap_control_find(const char* oid, LDAPControl** ctrls, LDAPControl*** nextctrlp) {
    return ::ldap_control_find(oid, ctrls, nextctrlp);
}
void LibLdapApi::ldap_control_free(LDAPControl* ctrl) { ::ldap_control_free(ctrl); }
void LibLdapApi::ldap_controls_free(LDAPControl** ctrls) { ::ldap_controls_free(ctrls); }
int LibLdapApi::ldap_count_entries(LDAP* ld, LDAPMessage* chain) { return ::ldap_count_entries(ld, chain); }
// Entries are walked from ldap_first_entry through ldap_next_entry until null; both point into the
// chain, which stays owned by whoever holds the result (MessageOwner).
LDAPMessage* LibLdapApi::ldap_first_entry(LDAP* ld, LDAPMessage* chain) { return ::ldap_first_entry(ld, chain); }
LDAPMessage* LibLdapApi::ldap_next_entry(LDAP* ld, LDAPMessage* entry) { return ::ldap_next_entry(ld, entry); }
int LibLdapApi::ldap_msgfree(LDAPMessage* msg) { return ::ldap_msgfree(msg); }
void LibLdapApi::ldap_memfree(void* p) { ::ldap_memfree(p); }
int LibLdapApi::ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) { return ::ldap_str2dn(str, dn, flags); }
void LibLdapApi::ldap_dnfree(LDAPDN dn) { ::ldap_dnfree(dn); }
void LibLdapApi::ber_free(BerElement* ber, int freebuf) { ::ber_free(ber, freebuf); }
void LibLdapApi::ldap_memvfree(void** v) { ::ldap_memvfree(v); }
// Starts the attribute walk: the BerElement handed out here is passed to each
// ldap_get_attribute_ber and released with ber_free(ber, 0) by BerOwner, and each values array is
// released with ldap_memfree by BerArray.
int LibLdapApi::ldap_get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) {
    return ::ldap_get_dn_ber(ld, entry, ber, dn);
}
int LibLdapApi::ldap_get_attribute_ber(LDAP* ld, LDAPMessage* entry, BerElement* ber, struct berval* attr,
                                       struct berval** vals) {
    return ::ldap_get_attribute_ber(ld, entry, ber, attr, vals);
}
int LibLdapApi::ldap_rename_ext_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                                  LDAPControl** serverctrls, LDAPControl** clientctrls) {
    // Synchronous rename through the request runner; the asynchronous ldap_rename below only
    // starts one.
    return runRequest(ld, [&](int& msgid) {
        return ::ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, &msgid);
    });
}
// The asynchronous changes write their request to the socket: SIGPIPE blocked, as for every request.
int LibLdapApi::ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_modify_ext(startRequest(ld), dn, mods, serverctrls, clientctrls, msgidp);
}
// Started only; the result is read later with ldap_result and the message id stored in *msgidp.
int LibLdapApi::ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                             LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_add_ext(startRequest(ld), dn, attrs, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                int* msgidp) {
    return ::ldap_delete_ext(startRequest(ld), dn, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                            LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_rename(startRequest(ld), dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_msgid(LDAPMessage* msg) { return ::ldap_msgid(msg); }
// The classic synchronous changes send no controls; libldap only reads the LDAPMod arrays, so an
// array from NameValueCollection2LDAPMods stays the caller's to free with FreeMods.
int LibLdapApi::ldap_delete_s(LDAP* ld, const char* dn) {
    return runRequest(ld, [&](int& msgid) { return ::ldap_delete_ext(ld, dn, nullptr, nullptr, &msgid); });
}
int LibLdapApi::ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) {
    return runRequest(ld, [&](int& msgid) { return ::ldap_add_ext(ld, dn, attrs, nullptr, nullptr, &msgid); });
}
int LibLdapApi::ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) {
    return runRequest(ld, [&](int& msgid) { return ::ldap_modify_ext(ld, dn, mods, nullptr, nullptr, &msgid); });
}
int LibLdapApi::ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                  LDAPControl** clientctrls) {
    return runRequest(ld,
                      [&](int& msgid) { return ::ldap_modify_ext(ld, dn, mods, serverctrls, clientctrls, &msgid); });
}
// A compare's answer is a result code of its own: LDAP_COMPARE_TRUE or LDAP_COMPARE_FALSE.
int LibLdapApi::ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                   LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return runRequest(ld, [&](int& msgid) {
        return ::ldap_compare_ext(ld, dn, attr, bvalue, serverctrls, clientctrls, &msgid);
    });
}
int LibLdapApi::ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                              struct berval* newpasswd, LDAPControl** sctrls, LDAPControl** cctrls) {
    // Cleared first so that every path yielding no generated password leaves an empty berval.
    if (newpasswd != nullptr) *newpasswd = berval{};
    return runRequest(
        ld, [&](int& msgid) { return ::ldap_passwd(ld, user, oldpw, newpw, sctrls, cctrls, &msgid); },
        [&](LDAPMessage* result) {
            // With nowhere to put a value, the result is not examined at all.
            if (newpasswd == nullptr) return LDAP_SUCCESS;
            // Only a success carries a generated password; a refusal's code is the answer, whatever else it
            // holds. A value that cannot be read leaves *newpasswd empty: the password was changed all the same.
            int code = LDAP_OTHER;
            // freeit is 0 so the result stays readable for ldap_parse_passwd afterwards.
            if (::ldap_parse_result(ld, result, &code, nullptr, nullptr, nullptr, nullptr, 0) != LDAP_SUCCESS ||
                code != LDAP_SUCCESS) {
                return LDAP_SUCCESS;
            }
            if (::ldap_parse_passwd(ld, result, newpasswd) != LDAP_SUCCESS) {
                // A failed parse may leave a partial allocation; it is released with ber_memfree
                // before the berval is reset. A value that is read belongs to the caller.
                if (newpasswd->bv_val != nullptr) ::ber_memfree(newpasswd->bv_val);
                *newpasswd = berval{};
            }
            return LDAP_SUCCESS;
        });
}
int LibLdapApi::ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism, struct berval* cred,
                               LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_sasl_bind(startRequest(ld), dn, mechanism, cred, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_compare_ext(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                 LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_compare_ext(startRequest(ld), dn, attr, bvalue, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_extended_operation(LDAP* ld, const char* reqoid, struct berval* reqdata, LDAPControl** serverctrls,
                                        LDAPControl** clientctrls, int* msgidp) {
    return ::ldap_extended_operation(startRequest(ld), reqoid, reqdata, serverctrls, clientctrls, msgidp);
}
int LibLdapApi::ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                          LDAPControl** serverctrls, LDAPControl** clientctrls, char** retoidp,
                                          struct berval** retdatap) {
    // Both outputs are cleared before the request so a failure leaves them null; a returned name
    // is released with ldap_memfree and a value with ber_bvfree (LdapString, BervalOwner).
    if (retoidp != nullptr) *retoidp = nullptr;
    if (retdatap != nullptr) *retdatap = nullptr;
    return runRequest(
        ld,
        [&](int& msgid) { return ::ldap_extended_operation(ld, reqoid, reqdata, serverctrls, clientctrls, &msgid); },
        [&](LDAPMessage* result) {
            // The response's name and value are read whatever its code; a refusal's code is the answer.
            (void)::ldap_parse_extended_result(ld, result, retoidp, retdatap, 0);
            // The parse's own code is discarded and the callback returns LDAP_SUCCESS on every
            // path, so a response without a name or value is not an error here.
            return LDAP_SUCCESS;
        });
}
int LibLdapApi::ldap_passwd(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                            LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) {
    return ::ldap_passwd(startRequest(ld), user, oldpw, newpw, sctrls, cctrls, msgidp);
}
int LibLdapApi::ldap_parse_passwd(LDAP* ld, LDAPMessage* res, struct berval* newpasswd) {
    return ::ldap_parse_passwd(ld, res, newpasswd);
}
int LibLdapApi::ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                           int freeit) {
    return ::ldap_parse_extended_result(ld, res, retoidp, retdatap, freeit);
}
// The entry's controls are the caller's to release with ldap_controls_free (ControlsOwner).
int LibLdapApi::ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry, LDAPControl*** sctrls) {
    return ::ldap_get_entry_controls(ld, entry, sctrls);
}

int LibLdapApi::ldap_parse_intermediate(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                        LDAPControl*** serverctrls, int freeit) {
    return ::ldap_parse_intermediate(ld, res, retoidp, retdatap, serverctrls, freeit);
}
LDAP* LibLdapApi::ldap_dup(LDAP* old) { return ::ldap_dup(old); }
int LibLdapApi::ldap_cancel(LDAP* ld, int cancelid, LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) {
    // Cancel is a request of its own, so it goes through startRequest; cancelid names the
    // operation to stop and *msgidp receives the cancel's own id.
    return ::ldap_cancel(startRequest(ld), cancelid, sctrls, cctrls, msgidp);
}
int LibLdapApi::ldap_create_sort_control_value(LDAP* ld, LDAPSortKey** keyList, struct berval* value) {
    return ::ldap_create_sort_control_value(ld, keyList, value);
}
int LibLdapApi::ldap_parse_sortresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* result, char** attribute) {
    return ::ldap_parse_sortresponse_control(ld, ctrl, result, attribute);
}
int LibLdapApi::ldap_create_vlv_control_value(LDAP* ld, LDAPVLVInfo* info, struct berval* value) {
    return ::ldap_create_vlv_control_value(ld, info, value);
}
int LibLdapApi::ldap_parse_vlvresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* target_posp,
                                               ber_int_t* list_countp, struct berval** contextp, ber_int_t* errcodep) {
    return ::ldap_parse_vlvresponse_control(ld, ctrl, target_posp, list_countp, contextp, errcodep);
}
int LibLdapApi::ldap_create_assertion_control_value(LDAP* ld, char* assertion, struct berval* value) {
    return ::ldap_create_assertion_control_value(ld, assertion, value);
}
int LibLdapApi::ldap_parse_passwordpolicy_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* expirep, ber_int_t* gracep,
                                                  LDAPPasswordPolicyError* errorp) {
    return ::ldap_parse_passwordpolicy_control(ld, ctrl, expirep, gracep, errorp);
}
// On failure these parsers return null with the error code in *code and the failing position in
// *errp; a returned description is released with the matching free call below.
LDAPAttributeType* LibLdapApi::ldap_str2attributetype(const char* s, int* code, const char** errp, unsigned flags) {
    return ::ldap_str2attributetype(s, code, errp, flags);
}
void LibLdapApi::ldap_attributetype_free(LDAPAttributeType* at) { ::ldap_attributetype_free(at); }
LDAPObjectClass* LibLdapApi::ldap_str2objectclass(const char* s, int* code, const char** errp, unsigned flags) {
    return ::ldap_str2objectclass(s, code, errp, flags);
}
void LibLdapApi::ldap_objectclass_free(LDAPObjectClass* oc) { ::ldap_objectclass_free(oc); }
// The text belongs to libldap and is not freed by the caller.
const char* LibLdapApi::ldap_err2string(int err) { return ::ldap_err2string(err); }

// One LibLdapApi for the whole program, built on the first call; a function-local static is
// initialized once even under concurrent first calls, and every caller gets a reference to the
// same shared pointer.
const std::shared_ptr<LdapApi>& defaultLdapApi() {
    static const std::shared_ptr<LdapApi> api = std::make_shared<LibLdapApi>();
    return api;
}

}  // namespace Varnel::Ldap
