// An LdapApi that forwards every call to another one (the real libldap binding by default), records it with
// its arguments, and can make chosen calls fail without reaching the inner api.
//
//   auto api = std::make_shared<RecordingLdapApi>();
//   auto client = rootClient(api);
//   api->clear();
//   api->failCall("ldap_modify_ext_s", 1, LDAP_INSUFFICIENT_ACCESS);  // the next modify is refused
//   ... the operation under test ...
//   EXPECT_EQ(api->callsTo("ldap_modify_ext_s").at(0).mods.at(0).op, LDAP_MOD_REPLACE | LDAP_MOD_BVALUES);
//
// Everything a call receives is copied when the call is made, so the records stay valid after the library
// has released its arguments. Not thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/forwarding_ldap_api.hpp"

namespace Varnel::Ldap::TestSupport {

/// One LDAPMod of an add or modify request.
struct RecordedMod {
    int op = 0;                       // mod_op as sent, LDAP_MOD_BVALUES included
    std::string type;                 // mod_type
    bool valuesNull = false;          // mod_vals was a null pointer
    std::vector<std::string> values;  // the bytes of each value, from the bervals or the texts
};

struct TimeLimit {
    long sec = 0;
    long usec = 0;
};

/// One call. Only the fields that the function has are filled in; the others keep their defaults.
struct LdapCall {
    std::string function;                    // "ldap_modify_ext_s"
    const void* ld = nullptr;                // the handle passed in
    std::optional<std::string> dn;           // the DN, the search base, the host of ldap_init/ldap_sslinit or
                                             // the URI of ldap_initialize
    std::optional<std::string> filter;       // search
    std::optional<std::string> newRdn;       // rename
    std::optional<std::string> newParent;    // rename
    std::optional<std::string> user;         // bind
    std::optional<std::string> password;     // bind
    std::optional<std::string> mechanism;    // SASL bind
    std::optional<std::string> attribute;    // ldap_compare_ext_s; the name ldap_get_attribute_ber read
    std::optional<std::string> value;        // ldap_compare_ext_s: the value compared; ldap_str2*: the text
    std::optional<std::string> newPassword;  // ldap_passwd_s (user: the user, password: the old password)
    int port = 0;                            // ldap_init, ldap_sslinit
    int secure = 0;                          // ldap_sslinit
    int scope = 0;                           // search
    int attrsOnly = 0;                       // search
    int sizeLimit = 0;                       // ldap_search_ext_s
    int deleteOldRdn = 0;                    // rename
    int msgid = 0;                           // ldap_search_ext and the asynchronous changes (the id given out),
                                             // ldap_result, ldap_abandon_ext, ldap_msgid (the id it read)
    int all = 0;                             // ldap_result: LDAP_MSG_ONE (0) or LDAP_MSG_ALL (1)
    std::vector<std::string> controls;       // requests: the OIDs of the server controls sent, "!" before a
                                             // critical one
    unsigned flags = 0;                      // ldap_str2dn, ldap_str2attributetype, ldap_str2objectclass
    int freeBuf = 0;                         // ber_free
    int errorCode = 0;                       // ldap_err2string
    int option = 0;                          // ldap_set_option, ldap_get_option
    /// The int behind the option pointer for LDAP_OPT_PROTOCOL_VERSION and LDAP_OPT_SIZELIMIT: the value
    /// passed in (set), or the value read when the call succeeded (get).
    std::optional<int> optionValue;
    /// The text behind the option pointer for the TLS file and directory options.
    std::optional<std::string> optionText;
    /// ldap_set_option of LDAP_OPT_REFERRALS: 0 for LDAP_OPT_OFF, 1 for any other value.
    std::optional<int> referralsValue;
    bool attrsNull = false;              // search: the attribute array was a null pointer
    std::vector<std::string> attrs;      // search: the attribute names
    std::optional<TimeLimit> timeLimit;  // search: absent when the timeval pointer was null; the value of
                                         // LDAP_OPT_NETWORK_TIMEOUT and LDAP_OPT_TIMEOUT
    bool modsNull = false;               // add, modify: the LDAPMod array was a null pointer
    std::vector<RecordedMod> mods;       // add, modify
    int result = 0;                      // what an int function returned
    const void* returned = nullptr;      // what a pointer function returned; the pointer a release got;
                                         // ldap_set_rebind_proc: the params pointer
    bool procSet = false;                // ldap_set_rebind_proc: a function was given (not null)
    bool injected = false;               // failed by failCall/failServerChange without reaching the api,
                                         // or answered by dropSearchResult or loseAnswer
};

class RecordingLdapApi final : public ForwardingLdapApi {
public:
    explicit RecordingLdapApi(std::shared_ptr<LdapApi> inner = defaultLdapApi());

    // ---- records
    const std::vector<LdapCall>& calls() const noexcept { return m_calls; }
    std::vector<LdapCall> callsTo(std::string_view function) const;
    std::size_t count(std::string_view function) const;
    /// The function names of all calls, in order.
    std::vector<std::string> functions() const;
    /// Forgets the records (armed faults stay armed).
    void clear() { m_calls.clear(); }

    // ---- fault injection
    /// The k-th following call to `function` (1 = the next) returns `rc` without reaching the inner api:
    /// pointer functions return nullptr, the search functions set *res = nullptr, the getters leave their
    /// output untouched (ldap_get_dn_ber and ldap_get_attribute_ber clear theirs: no state, name or values).
    /// Releases (ldap_unbind, ldap_msgfree, ldap_memfree, ldap_memvfree, ber_free, ldap_dnfree) still
    /// release, so a test does not leak; they only report `rc`.
    void failCall(std::string function, int k, int rc);
    /// The k-th following server-changing call of any kind (isServerChange) returns `rc` without reaching
    /// the server.
    void failServerChange(int k, int rc);
    /// The k-th following call to `function` (ldap_search_ext_s or ldap_search_st) reaches the inner api,
    /// which runs the search; whatever it answered, the result chain is released and the caller gets
    /// LDAP_SUCCESS with *res = nullptr, as libldap answers after a failed referral chase. The call is
    /// recorded with that answer (result LDAP_SUCCESS, returned nullptr, injected).
    void dropSearchResult(std::string function, int k);
    /// The k-th following server-changing call of any kind reaches the server, which applies (or refuses)
    /// the change, and then returns `rc` as if its answer had been lost on the way (LDAP_TIMEOUT,
    /// LDAP_SERVER_DOWN): a change the server did apply although the caller was told it failed.
    void loseAnswer(int k, int rc);
    /// Faults armed but not yet fired.
    std::size_t pendingFaults() const noexcept {
        return m_faults.size() + m_droppedResults.size() + m_lostAnswers.size();
    }
    void clearFaults() {
        m_faults.clear();
        m_droppedResults.clear();
        m_lostAnswers.clear();
    }
    /// ldap_add_s, ldap_modify_s, ldap_modify_ext_s, ldap_delete_s, ldap_rename_ext_s, ldap_passwd_s, and the
    /// asynchronous changes (isAsynchronousChange). A fault on an asynchronous change answers for its sending;
    /// loseAnswer makes one that was sent report that it could not be.
    static bool isServerChange(std::string_view function);
    /// ldap_add_ext, ldap_modify_ext, ldap_delete_ext, ldap_rename: sent, their results read with ldap_result.
    static bool isAsynchronousChange(std::string_view function);

    // ---- LdapApi: every call recorded but ldap_control_find, a lookup in memory, which is passed on as it is
    LDAP* ldap_init(const char* host, int port) override;
    int ldap_initialize(LDAP** ld, const char* uri) override;
    int ldap_connect(LDAP* ld) override;
    int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    LDAP* ldap_sslinit(const char* host, int port, int secure) override;
    int ldap_set_option(LDAP* ld, int option, const void* invalue) override;
    int ldap_get_option(LDAP* ld, int option, void* outvalue) override;
    int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) override;
    int ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
                                     LDAPControl** clientctrls, unsigned flags, LDAP_SASL_INTERACT_PROC* interact,
                                     void* defaults) override;
    int ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    void ber_bvfree(struct berval* bv) override;
    int ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC* proc, void* params) override;
    int ldap_unbind(LDAP* ld) override;
    int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                       struct timeval* timeout, LDAPMessage** res) override;
    int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                          LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                          LDAPMessage** res) override;
    int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs, int attrsonly,
                        LDAPControl** serverctrls, LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                        int* msgidp) override;
    int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) override;
    int ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                          char*** referralsp, LDAPControl*** serverctrls, int freeit) override;
    int ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp, LDAPControl*** serverctrls,
                             int freeit) override;
    int ldap_create_page_control(LDAP* ld, ber_int_t pagesize, struct berval* cookie, int iscritical,
                                 LDAPControl** ctrlp) override;
    int ldap_parse_pageresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* count, struct berval* cookie) override;
    void ldap_control_free(LDAPControl* ctrl) override;
    void ldap_controls_free(LDAPControl** ctrls) override;
    int ldap_count_entries(LDAP* ld, LDAPMessage* chain) override;
    LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) override;
    LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) override;
    int ldap_msgfree(LDAPMessage* msg) override;
    void ldap_memfree(void* p) override;
    int ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) override;
    void ldap_dnfree(LDAPDN dn) override;
    void ber_free(BerElement* ber, int freebuf) override;
    void ldap_memvfree(void** v) override;
    int ldap_get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) override;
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
    int ldap_cancel(LDAP* ld, int cancelid, LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) override;
    int ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                   int freeit) override;
    LDAPAttributeType* ldap_str2attributetype(const char* s, int* code, const char** errp, unsigned flags) override;
    void ldap_attributetype_free(LDAPAttributeType* at) override;
    LDAPObjectClass* ldap_str2objectclass(const char* s, int* code, const char** errp, unsigned flags) override;
    void ldap_objectclass_free(LDAPObjectClass* oc) override;
    const char* ldap_err2string(int err) override;

private:
    struct Fault {
        std::string function;  // empty: any server-changing call
        int remaining;
        int rc;
    };

    static LdapCall begin(std::string function, LDAP* ld);
    void finish(LdapCall&& call) { m_calls.push_back(std::move(call)); }
    /// Ends a call that returns a result code: an armed fault answers instead of the inner api.
    template <class Call>
    int forward(LdapCall&& call, Call&& inner) {
        if (auto rc = takeFault(call.function)) {
            call.injected = true;
            call.result = *rc;
        } else {
            call.result = inner();
            if (auto lost = takeLostAnswer(call.function)) {
                call.injected = true;
                call.result = *lost;
            }
        }
        const int result = call.result;
        finish(std::move(call));
        return result;
    }
    /// Ends a call that returns a pointer: an armed fault answers with nullptr instead of the inner api.
    template <class Call>
    auto forwardPointer(LdapCall&& call, Call&& inner) {
        decltype(inner()) pointer = nullptr;
        if (auto rc = takeFault(call.function)) {
            call.injected = true;
            call.result = *rc;
        } else {
            pointer = inner();
        }
        call.returned = pointer;
        finish(std::move(call));
        return pointer;
    }
    /// Ends a release: it always reaches the inner api, so a test does not leak; an armed fault only
    /// changes the result reported.
    template <class Call>
    int release(LdapCall&& call, Call&& inner) {
        const auto rc = takeFault(call.function);
        call.result = inner();
        if (rc) {
            call.injected = true;
            call.result = *rc;
        }
        const int result = call.result;
        finish(std::move(call));
        return result;
    }
    /// Counts this call against the armed faults; the result code when one fires.
    std::optional<int> takeFault(const std::string& function);
    /// Counts this call against the armed loseAnswer faults; the result code when one fires.
    std::optional<int> takeLostAnswer(const std::string& function);
    /// Counts this search against the armed dropSearchResult faults; true when one fires.
    bool takeDroppedResult(const std::string& function);
    /// Ends a search that reached the inner api: an armed dropSearchResult releases its chain and answers
    /// success without one.
    void dropResultIfArmed(LdapCall& call, LDAPMessage** res);

    std::vector<LdapCall> m_calls;
    std::vector<Fault> m_faults;
    std::vector<Fault> m_droppedResults;  // dropSearchResult; rc unused
    std::vector<Fault> m_lostAnswers;     // loseAnswer: server changes only
};

}  // namespace Varnel::Ldap::TestSupport
