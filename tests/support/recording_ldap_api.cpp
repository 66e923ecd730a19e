// The tests' recording LdapApi: every call kept with its arguments, and faults injected on the k-th call.
// Long because each recorded call copies its own arguments (modifications, controls, texts) for the tests.
#include "recording_ldap_api.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace Varnel::Ldap::TestSupport {

namespace {

// Copies a C string into an optional, so a null argument stays distinct from an empty string. The
// text is copied, so the record outlives the caller's buffer.
std::optional<std::string> text(const char* p) { return p ? std::optional<std::string>(p) : std::nullopt; }

// Copies a berval by its length rather than up to a terminator, so values with embedded zero bytes
// are kept whole. A null berval and a berval with a null bv_val both give nullopt.
std::optional<std::string> berText(const struct berval* bv) {
    if (!bv || !bv->bv_val) return std::nullopt;
    return std::string(bv->bv_val, bv->bv_len);
}

void recordAttrs(LdapCall& call, char** attrs) {
    // attrsNull separates a null list from a list that is present but empty, which the attrs
    // vector alone cannot show. The loop stops at the list's terminating null entry, and it does
    // not run at all when the list is null.
    call.attrsNull = attrs == nullptr;
    for (char** a = attrs; a && *a; ++a) call.attrs.emplace_back(*a);
}

void recordTimeLimit(LdapCall& call, const struct timeval* timeout) {
    // A null timeout leaves timeLimit unset, so a test can tell "no limit passed" from a zero
    // limit. Both fields are narrowed to long whatever the platform's timeval types are.
    if (timeout) call.timeLimit = TimeLimit{static_cast<long>(timeout->tv_sec), static_cast<long>(timeout->tv_usec)};
}

// Records each modification in order with its operation, attribute name and values. modsNull keeps
// a null array apart from an array whose first entry is the terminator.
void recordMods(LdapCall& call, LDAPMod** mods) {
    call.modsNull = mods == nullptr;
    for (LDAPMod** m = mods; m && *m; ++m) {
        RecordedMod mod;
        mod.op = (*m)->mod_op;
        // A null mod_type is recorded as an empty name, so the record never holds a null pointer.
        mod.type = (*m)->mod_type ? (*m)->mod_type : "";
        // The LDAP_MOD_BVALUES bit in mod_op tells which member of the value union is live. With
        // the bit set, values are bervals copied by length; without it, they are C strings.
        // Reading the wrong member would misread the pointers.
        if ((*m)->mod_op & LDAP_MOD_BVALUES) {
            mod.valuesNull = (*m)->mod_bvalues == nullptr;
            for (berval** v = (*m)->mod_bvalues; v && *v; ++v) {
                // A berval with a null bv_val becomes an empty string instead of being skipped, so
                // the number of recorded values still matches the number passed.
                mod.values.emplace_back((*v)->bv_val ? std::string((*v)->bv_val, (*v)->bv_len) : std::string());
            }
        } else {
            // valuesNull keeps a null value array apart from an empty one, as modsNull does for
            // the whole list.
            mod.valuesNull = (*m)->mod_values == nullptr;
            for (char** v = (*m)->mod_values; v && *v; ++v) mod.values.emplace_back(*v);
        }
        call.mods.push_back(std::move(mod));
    }
}

// Options whose value is passed as a pointer to an int. ldap_set_option and ldap_get_option read a
// value as int only for these options; any option not listed here gets no optionValue.
bool hasIntValue(int option) {
    switch (option) {
        case LDAP_OPT_PROTOCOL_VERSION:
        case LDAP_OPT_SIZELIMIT:
        case LDAP_OPT_X_TLS_REQUIRE_CERT:
        case LDAP_OPT_X_TLS_PROTOCOL_MIN:
        case LDAP_OPT_X_TLS_NEWCTX:
        case LDAP_OPT_X_KEEPALIVE_IDLE:
        case LDAP_OPT_X_KEEPALIVE_PROBES:
        case LDAP_OPT_X_KEEPALIVE_INTERVAL:
            return true;
        default:
            return false;
    }
}

// Options whose value is a C string: the TLS certificate, key and CA file and directory paths.
// ldap_set_option copies these into optionText.
bool hasTextValue(int option) {
    switch (option) {
        case LDAP_OPT_X_TLS_CACERTFILE:
        case LDAP_OPT_X_TLS_CACERTDIR:
        case LDAP_OPT_X_TLS_CERTFILE:
        case LDAP_OPT_X_TLS_KEYFILE:
            return true;
        default:
            return false;
    }
}

// Records each server control as its OID, prefixed with "!" when critical: a critical control with
// OID X becomes "!X", a non-critical one just "X". A null list records nothing, and a control with
// a null OID is recorded as "" or "!".
void recordControls(LdapCall& call, LDAPControl** controls) {
    if (controls == nullptr) return;
    for (LDAPControl** c = controls; *c != nullptr; ++c) {
        call.controls.push_back(std::string((*c)->ldctl_iscritical ? "!" : "") +
                                ((*c)->ldctl_oid ? (*c)->ldctl_oid : ""));
    }
}

// Options whose value is passed as a pointer to a timeval. ldap_set_option records them in
// timeLimit, the same field a search's timeout uses.
bool hasTimeValue(int option) { return option == LDAP_OPT_NETWORK_TIMEOUT || option == LDAP_OPT_TIMEOUT; }

}  // namespace

// The wrapped API is checked here, once, so every wrapper below can call inner() without testing
// it for null.
RecordingLdapApi::RecordingLdapApi(std::shared_ptr<LdapApi> wrapped) : ForwardingLdapApi(std::move(wrapped)) {
    if (!inner()) throw std::invalid_argument("RecordingLdapApi needs an inner LdapApi");
}

// Returns copies of the matching records in the order the calls were made. A name that was never
// called gives an empty vector.
std::vector<LdapCall> RecordingLdapApi::callsTo(std::string_view function) const {
    std::vector<LdapCall> out;
    std::copy_if(m_calls.begin(), m_calls.end(), std::back_inserter(out),
                 [&](const LdapCall& c) { return c.function == function; });
    return out;
}

std::size_t RecordingLdapApi::count(std::string_view function) const {
    // Counts records whose name matches exactly, so count("ldap_search_ext") does not also count
    // "ldap_search_ext_s".
    return static_cast<std::size_t>(
        std::count_if(m_calls.begin(), m_calls.end(), [&](const LdapCall& c) { return c.function == function; }));
}

std::vector<std::string> RecordingLdapApi::functions() const {
    // Keeps every name in call order, duplicates included, so a test can compare the whole
    // sequence at once.
    std::vector<std::string> out;
    for (const auto& c : m_calls) out.push_back(c.function);
    return out;
}

void RecordingLdapApi::failCall(std::string function, int k, int rc) {
    // Arms a fault for the k-th call of function from now, counted from the moment it is armed.
    // remaining starts at k and takeFault counts it down on each matching call. For example, k = 3
    // lets two calls through, reports rc on the third, and then removes the fault, so a fourth
    // call goes through again.
    if (function.empty() || k < 1) throw std::invalid_argument("failCall: a function name and k >= 1");
    m_faults.push_back(Fault{std::move(function), k, rc});
}

void RecordingLdapApi::failServerChange(int k, int rc) {
    if (k < 1) throw std::invalid_argument("failServerChange: k >= 1");
    // The empty function name is the marker takeFault reads as "any server change". Its k
    // therefore counts add, modify, delete, rename and password calls together, in whatever mix
    // they happen.
    m_faults.push_back(Fault{std::string(), k, rc});
}

void RecordingLdapApi::dropSearchResult(std::string function, int k) {
    // Only the two synchronous searches hand back a result message that dropResultIfArmed can
    // discard, so any other name is refused here instead of staying armed and never firing.
    if ((function != "ldap_search_ext_s" && function != "ldap_search_st") || k < 1) {
        throw std::invalid_argument("dropSearchResult: ldap_search_ext_s or ldap_search_st, and k >= 1");
    }
    m_droppedResults.push_back(Fault{std::move(function), k, LDAP_SUCCESS});
}

void RecordingLdapApi::loseAnswer(int k, int rc) {
    // Counted over server changes, like failServerChange, but kept in a separate list so that
    // takeLostAnswer, and not takeFault, consumes it.
    if (k < 1) throw std::invalid_argument("loseAnswer: k >= 1");
    m_lostAnswers.push_back(Fault{std::string(), k, rc});
}

std::optional<int> RecordingLdapApi::takeLostAnswer(const std::string& function) {
    // Calls that do not change the directory leave the counters untouched. On a change, every
    // armed entry is counted down, not just the first; all entries that reach zero are removed,
    // but only the first one's rc is returned.
    if (!isServerChange(function)) return std::nullopt;
    std::optional<int> fired;
    for (auto it = m_lostAnswers.begin(); it != m_lostAnswers.end();) {
        if (--it->remaining == 0) {
            if (!fired) fired = it->rc;
            it = m_lostAnswers.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

bool RecordingLdapApi::takeDroppedResult(const std::string& function) {
    bool fired = false;
    for (auto it = m_droppedResults.begin(); it != m_droppedResults.end();) {
        // Only entries for this function are counted down. Entries armed with the same k for the
        // same function all fire on the same call and are all removed together.
        if (it->function == function && --it->remaining == 0) {
            fired = true;
            it = m_droppedResults.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

void RecordingLdapApi::dropResultIfArmed(LdapCall& call, LDAPMessage** res) {
    // Runs after the real search returned. It frees the server's message through inner() directly,
    // so no ldap_msgfree record is added, then clears *res. It also overwrites the real result
    // code with success, so the caller sees a successful search that carries no message.
    if (!takeDroppedResult(call.function)) return;
    if (res && *res) inner()->ldap_msgfree(std::exchange(*res, nullptr));
    call.injected = true;
    call.result = LDAP_SUCCESS;
    call.returned = nullptr;
}

bool RecordingLdapApi::isServerChange(std::string_view f) {
    // The synchronous calls that change the directory, plus the asynchronous ones.
    // failServerChange faults and lost answers count only these calls.
    return f == "ldap_add_s" || f == "ldap_modify_s" || f == "ldap_modify_ext_s" || f == "ldap_delete_s" ||
           f == "ldap_rename_ext_s" || f == "ldap_passwd_s" || isAsynchronousChange(f);
}

bool RecordingLdapApi::isAsynchronousChange(std::string_view f) {
    // Asynchronous changes: each starts an operation and reports a message id instead of the
    // server's answer.
    return f == "ldap_add_ext" || f == "ldap_modify_ext" || f == "ldap_delete_ext" || f == "ldap_rename";
}

std::optional<int> RecordingLdapApi::takeFault(const std::string& function) {
    std::optional<int> fired;
    for (auto it = m_faults.begin(); it != m_faults.end();) {
        // A fault with an empty name applies to any server change; any other fault applies only to
        // its own function. Each applying fault is counted down, even after another one has fired
        // on this call. For example, two faults armed with k = 2 on ldap_add_s both fire on the
        // second add and are both removed, and the rc of the one armed first is returned.
        const bool applies = it->function.empty() ? isServerChange(function) : it->function == function;
        if (applies && --it->remaining == 0) {
            if (!fired) fired = it->rc;
            it = m_faults.erase(it);
        } else {
            ++it;
        }
    }
    return fired;
}

LdapCall RecordingLdapApi::begin(std::string function, LDAP* ld) {
    // Starts a record with only the function's name and handle. Each wrapper fills in its own
    // arguments before forwarding, and output fields after.
    LdapCall call;
    call.function = std::move(function);
    call.ld = ld;
    return call;
}

// ---- connection ----------------------------------------------------------------------------------------

LDAP* RecordingLdapApi::ldap_init(const char* host, int port) {
    LdapCall call = begin("ldap_init", nullptr);
    // ldap_init has no handle yet, so ld is null and the host is kept in the dn field.
    call.dn = text(host);
    call.port = port;
    return forwardPointer(std::move(call), [&] { return inner()->ldap_init(host, port); });
}

int RecordingLdapApi::ldap_initialize(LDAP** ld, const char* uri) {
    LdapCall call = begin("ldap_initialize", nullptr);
    call.dn = text(uri);
    if (ld) *ld = nullptr;  // what a refused call leaves
    const int rc = forward(std::move(call), [&] { return inner()->ldap_initialize(ld, uri); });
    // The new handle is known only once the call has returned, so it is patched into
    // m_calls.back(), the record just added for this call. If the call was refused, it records the
    // null left above.
    m_calls.back().returned = ld ? *ld : nullptr;
    return rc;
}

int RecordingLdapApi::ldap_connect(LDAP* ld) {
    return forward(begin("ldap_connect", ld), [&] { return inner()->ldap_connect(ld); });
}

int RecordingLdapApi::ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return forward(begin("ldap_start_tls_s", ld),
                   [&] { return inner()->ldap_start_tls_s(ld, serverctrls, clientctrls); });
}

LDAP* RecordingLdapApi::ldap_sslinit(const char* host, int port, int secure) {
    LdapCall call = begin("ldap_sslinit", nullptr);
    call.dn = text(host);
    call.port = port;
    call.secure = secure;
    // The secure flag is kept beside the host and port, so a test can tell a TLS connection from a
    // plain one.
    return forwardPointer(std::move(call), [&] { return inner()->ldap_sslinit(host, port, secure); });
}

int RecordingLdapApi::ldap_set_option(LDAP* ld, int option, const void* invalue) {
    LdapCall call = begin("ldap_set_option", ld);
    call.option = option;
    // The value is read only when the pointer is non-null. An int option passed a null pointer
    // still records the option, but no optionValue.
    if (hasIntValue(option) && invalue) call.optionValue = *static_cast<const int*>(invalue);
    // Text options go through text(), which handles a null pointer itself, so this line needs no
    // separate null check.
    if (hasTextValue(option)) call.optionText = text(static_cast<const char*>(invalue));
    if (hasTimeValue(option) && invalue) {
        const auto* tv = static_cast<const timeval*>(invalue);
        call.timeLimit = TimeLimit{tv->tv_sec, tv->tv_usec};
    }
    // Referrals is passed as a pointer constant, not as a pointer to an int, so the pointer itself
    // is compared: LDAP_OPT_OFF records 0 and any other pointer records 1.
    if (option == LDAP_OPT_REFERRALS) call.referralsValue = invalue == LDAP_OPT_OFF ? 0 : 1;
    return forward(std::move(call), [&] { return inner()->ldap_set_option(ld, option, invalue); });
}

int RecordingLdapApi::ldap_get_option(LDAP* ld, int option, void* outvalue) {
    LdapCall call = begin("ldap_get_option", ld);
    call.option = option;
    // The fault is checked here rather than left to forward, because the output can be copied only
    // after a real call has succeeded. An injected result leaves outvalue untouched and records no
    // optionValue.
    if (auto rc = takeFault(call.function)) {
        call.injected = true;
        call.result = *rc;
    } else {
        call.result = inner()->ldap_get_option(ld, option, outvalue);
        // Only int options are read back, and only on success, since a failed call may have left
        // outvalue unwritten.
        if (call.result == LDAP_OPT_SUCCESS && hasIntValue(option) && outvalue) {
            call.optionValue = *static_cast<const int*>(outvalue);
        }
    }
    const int result = call.result;
    finish(std::move(call));
    return result;
}

int RecordingLdapApi::ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism,
                                                   LDAPControl** serverctrls, LDAPControl** clientctrls, unsigned flags,
                                                   LDAP_SASL_INTERACT_PROC* interact, void* defaults) {
    LdapCall call = begin("ldap_sasl_interactive_bind_s", ld);
    // Controls, DN and mechanism are recorded; the interaction callback and its defaults are not.
    recordControls(call, serverctrls);
    call.dn = text(dn);
    call.mechanism = text(mechanism);
    return forward(std::move(call), [&] {
        return inner()->ldap_sasl_interactive_bind_s(ld, dn, mechanism, serverctrls, clientctrls, flags, interact,
                                                     defaults);
    });
}

int RecordingLdapApi::ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls,
                                    LDAPControl** clientctrls) {
    if (authzid) *authzid = nullptr;  // what a refused call leaves
    LdapCall call = begin("ldap_whoami_s", ld);
    recordControls(call, serverctrls);
    return forward(std::move(call), [&] { return inner()->ldap_whoami_s(ld, authzid, serverctrls, clientctrls); });
}

void RecordingLdapApi::ber_bvfree(struct berval* bv) {
    LdapCall call = begin("ber_bvfree", nullptr);
    // The freed pointer is stored in returned, so a test can compare it with the pointer an
    // earlier call handed out.
    call.returned = bv;
    // The void free is wrapped in a lambda that returns 0. This gives it the same int-returning
    // shape that the other release calls pass.
    release(std::move(call), [&] {
        inner()->ber_bvfree(bv);
        return 0;
    });
}

int RecordingLdapApi::ldap_set_rebind_proc(LDAP* ld, LDAP_REBIND_PROC* proc, void* params) {
    LdapCall call = begin("ldap_set_rebind_proc", ld);
    // Only whether a procedure was given is kept. The params pointer is stored in returned, so a
    // test can compare it by identity.
    call.procSet = proc != nullptr;
    call.returned = params;
    return forward(std::move(call), [&] { return inner()->ldap_set_rebind_proc(ld, proc, params); });
}

int RecordingLdapApi::ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) {
    LdapCall call = begin("ldap_simple_bind_s", ld);
    call.user = text(who);
    // The password is copied into the record as given, so a test can check exactly what the bind
    // sent.
    call.password = text(passwd);
    return forward(std::move(call), [&] { return inner()->ldap_simple_bind_s(ld, who, passwd); });
}

int RecordingLdapApi::ldap_unbind(LDAP* ld) {
    LdapCall call = begin("ldap_unbind", ld);
    // Unbind goes through release, like the free functions, since it disposes of the handle
    // itself.
    return release(std::move(call), [&] { return inner()->ldap_unbind(ld); });
}

// ---- search and results --------------------------------------------------------------------------------

int RecordingLdapApi::ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                     int attrsonly, struct timeval* timeout, LDAPMessage** res) {
    LdapCall call = begin("ldap_search_st", ld);
    call.dn = text(base);
    call.scope = scope;
    call.filter = text(filter);
    recordAttrs(call, attrs);
    call.attrsOnly = attrsonly;
    recordTimeLimit(call, timeout);
    // As in ldap_get_option, the fault is checked inline because the search writes *res. An
    // injected fault clears *res, so the caller is never left holding an old pointer.
    if (auto rc = takeFault(call.function)) {
        call.injected = true;
        call.result = *rc;
        if (res) *res = nullptr;
    } else {
        call.result = inner()->ldap_search_st(ld, base, scope, filter, attrs, attrsonly, timeout, res);
        // returned holds the real message first. dropResultIfArmed may then free it and clear both
        // the field and *res.
        call.returned = res ? *res : nullptr;
        dropResultIfArmed(call, res);
    }
    const int result = call.result;
    finish(std::move(call));
    return result;
}

int RecordingLdapApi::ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                        int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                        struct timeval* timeout, int sizelimit, LDAPMessage** res) {
    LdapCall call = begin("ldap_search_ext_s", ld);
    call.dn = text(base);
    call.scope = scope;
    call.filter = text(filter);
    recordAttrs(call, attrs);
    call.attrsOnly = attrsonly;
    recordTimeLimit(call, timeout);
    // The size limit is recorded only for this call and ldap_search_ext, since ldap_search_st
    // takes none.
    call.sizeLimit = sizelimit;
    recordControls(call, serverctrls);
    if (auto rc = takeFault(call.function)) {
        call.injected = true;
        call.result = *rc;
        if (res) *res = nullptr;
    } else {
        call.result = inner()->ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls,
                                                 timeout, sizelimit, res);
        call.returned = res ? *res : nullptr;
        dropResultIfArmed(call, res);
    }
    const int result = call.result;
    finish(std::move(call));
    return result;
}

int RecordingLdapApi::ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                      int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                      struct timeval* timeout, int sizelimit, int* msgidp) {
    LdapCall call = begin("ldap_search_ext", ld);
    call.dn = text(base);
    call.scope = scope;
    call.filter = text(filter);
    recordAttrs(call, attrs);
    call.attrsOnly = attrsonly;
    recordTimeLimit(call, timeout);
    call.sizeLimit = sizelimit;
    recordControls(call, serverctrls);
    const int rc = forward(std::move(call), [&] {
        return inner()->ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                        sizelimit, msgidp);
    });
    // The message id exists only after the call returns, so it is patched into the record just
    // added, m_calls.back().
    if (msgidp) m_calls.back().msgid = *msgidp;
    return rc;
}

int RecordingLdapApi::ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
    LdapCall call = begin("ldap_result", ld);
    call.msgid = msgid;
    call.all = all;
    recordTimeLimit(call, timeout);
    // *result is cleared before the call, so a refused call leaves no pointer that the caller
    // might free. The message actually returned is patched in afterwards.
    if (result) *result = nullptr;
    const int rc = forward(std::move(call), [&] { return inner()->ldap_result(ld, msgid, all, timeout, result); });
    m_calls.back().returned = result ? *result : nullptr;
    return rc;
}

int RecordingLdapApi::ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    LdapCall call = begin("ldap_abandon_ext", ld);
    call.msgid = msgid;
    return forward(std::move(call), [&] { return inner()->ldap_abandon_ext(ld, msgid, serverctrls, clientctrls); });
}

int RecordingLdapApi::ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matcheddnp, char** errmsgp,
                                        char*** referralsp, LDAPControl*** serverctrls, int freeit) {
    return forward(begin("ldap_parse_result", ld), [&] {
        return inner()->ldap_parse_result(ld, res, errcodep, matcheddnp, errmsgp, referralsp, serverctrls, freeit);
    });
}

int RecordingLdapApi::ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp, LDAPControl*** serverctrls,
                                           int freeit) {
    return forward(begin("ldap_parse_reference", ld),
                   [&] { return inner()->ldap_parse_reference(ld, ref, referralsp, serverctrls, freeit); });
}

int RecordingLdapApi::ldap_create_page_control(LDAP* ld, ber_int_t pagesize, struct berval* cookie, int iscritical,
                                               LDAPControl** ctrlp) {
    LdapCall call = begin("ldap_create_page_control", ld);
    // The page size is kept in the sizeLimit field, since the record has no separate field for it.
    call.sizeLimit = pagesize;
    // Cleared first, so a refused call leaves no control pointer for the caller to free.
    if (ctrlp) *ctrlp = nullptr;
    return forward(std::move(call),
                   [&] { return inner()->ldap_create_page_control(ld, pagesize, cookie, iscritical, ctrlp); });
}

int RecordingLdapApi::ldap_parse_pageresponse_control(LDAP* ld, LDAPControl* ctrl, ber_int_t* count,
                                                      struct berval* cookie) {
    return forward(begin("ldap_parse_pageresponse_control", ld),
                   [&] { return inner()->ldap_parse_pageresponse_control(ld, ctrl, count, cookie); });
}

void RecordingLdapApi::ldap_control_free(LDAPControl* ctrl) {
    LdapCall call = begin("ldap_control_free", nullptr);
    call.returned = ctrl;
    release(std::move(call), [&] {
        inner()->ldap_control_free(ctrl);
        return 0;
    });
}

void RecordingLdapApi::ldap_controls_free(LDAPControl** ctrls) {
    LdapCall call = begin("ldap_controls_free", nullptr);
    call.returned = ctrls;
    release(std::move(call), [&] {
        inner()->ldap_controls_free(ctrls);
        return 0;
    });
}

int RecordingLdapApi::ldap_count_entries(LDAP* ld, LDAPMessage* chain) {
    LdapCall call = begin("ldap_count_entries", ld);
    return forward(std::move(call), [&] { return inner()->ldap_count_entries(ld, chain); });
}

LDAPMessage* RecordingLdapApi::ldap_first_entry(LDAP* ld, LDAPMessage* chain) {
    LdapCall call = begin("ldap_first_entry", ld);
    return forwardPointer(std::move(call), [&] { return inner()->ldap_first_entry(ld, chain); });
}

LDAPMessage* RecordingLdapApi::ldap_next_entry(LDAP* ld, LDAPMessage* entry) {
    LdapCall call = begin("ldap_next_entry", ld);
    return forwardPointer(std::move(call), [&] { return inner()->ldap_next_entry(ld, entry); });
}

int RecordingLdapApi::ldap_msgfree(LDAPMessage* msg) {
    LdapCall call = begin("ldap_msgfree", nullptr);
    call.returned = msg;  // the message released
    return release(std::move(call), [&] { return inner()->ldap_msgfree(msg); });
}

// ---- entries, names and values -------------------------------------------------------------------------

void RecordingLdapApi::ldap_memfree(void* p) {
    LdapCall call = begin("ldap_memfree", nullptr);
    // As with the other frees, the pointer is kept only for comparison; nothing is read through
    // it.
    call.returned = p;
    release(std::move(call), [&] {
        inner()->ldap_memfree(p);
        return 0;
    });
}

int RecordingLdapApi::ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) {
    LdapCall call = begin("ldap_str2dn", nullptr);
    call.dn = text(str);
    call.flags = flags;
    if (dn) *dn = nullptr;  // what a refused call leaves
    // The DN text goes into dn and the parse flags into flags. The parsed DN itself is not
    // recorded.
    return forward(std::move(call), [&] { return inner()->ldap_str2dn(str, dn, flags); });
}

void RecordingLdapApi::ldap_dnfree(LDAPDN dn) {
    LdapCall call = begin("ldap_dnfree", nullptr);
    // The parsed DN is stored as a pointer only, so a test can pair it with the ldap_str2dn call
    // that produced it.
    call.returned = dn;
    release(std::move(call), [&] {
        inner()->ldap_dnfree(dn);
        return 0;
    });
}

void RecordingLdapApi::ber_free(BerElement* ber, int freebuf) {
    LdapCall call = begin("ber_free", nullptr);
    call.returned = ber;
    // freeBuf is kept, so a test can check whether the buffer was asked to be freed along with the
    // element.
    call.freeBuf = freebuf;
    release(std::move(call), [&] {
        inner()->ber_free(ber, freebuf);
        return 0;
    });
}

int RecordingLdapApi::ldap_get_dn_ber(LDAP* ld, LDAPMessage* entry, BerElement** ber, struct berval* dn) {
    LdapCall call = begin("ldap_get_dn_ber", ld);
    // Both outputs are cleared before the call, so a call that never reaches the server leaves an
    // empty dn and a null ber.
    if (ber) *ber = nullptr;
    if (dn) *dn = berval{};
    const int result = forward(std::move(call), [&] { return inner()->ldap_get_dn_ber(ld, entry, ber, dn); });
    // The entry's DN is recorded only on success with a set bv_val, copied by length. returned
    // keeps the BerElement that later ldap_get_attribute_ber calls read from.
    if (result == LDAP_SUCCESS && dn && dn->bv_val) m_calls.back().dn = std::string(dn->bv_val, dn->bv_len);
    m_calls.back().returned = ber ? *ber : nullptr;
    return result;
}

int RecordingLdapApi::ldap_get_attribute_ber(LDAP* ld, LDAPMessage* entry, BerElement* ber, struct berval* attr,
                                             struct berval** vals) {
    LdapCall call = begin("ldap_get_attribute_ber", ld);
    // Both outputs are cleared first, for the same reason as in ldap_get_dn_ber.
    if (attr) *attr = berval{};
    if (vals) *vals = nullptr;
    const int result =
        forward(std::move(call), [&] { return inner()->ldap_get_attribute_ber(ld, entry, ber, attr, vals); });
    // The attribute name is recorded whenever one was written, whatever the result code. returned
    // keeps the value array, or null.
    if (attr && attr->bv_val) m_calls.back().attribute = std::string(attr->bv_val, attr->bv_len);
    m_calls.back().returned = vals ? *vals : nullptr;
    return result;
}

void RecordingLdapApi::ldap_memvfree(void** v) {
    LdapCall call = begin("ldap_memvfree", nullptr);
    call.returned = v;
    release(std::move(call), [&] {
        inner()->ldap_memvfree(v);
        return 0;
    });
}

// ---- changes -------------------------------------------------------------------------------------------

int RecordingLdapApi::ldap_rename_ext_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent,
                                        int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    LdapCall call = begin("ldap_rename_ext_s", ld);
    // Controls, DN, new RDN, new parent and the deleteOldRdn flag are all copied, so a test can
    // check a move as well as a rename.
    recordControls(call, serverctrls);
    call.dn = text(dn);
    call.newRdn = text(newrdn);
    call.newParent = text(newparent);
    call.deleteOldRdn = deleteoldrdn;
    return forward(std::move(call), [&] {
        return inner()->ldap_rename_ext_s(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls);
    });
}

int RecordingLdapApi::ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                      LDAPControl** clientctrls, int* msgidp) {
    LdapCall call = begin("ldap_modify_ext", ld);
    recordControls(call, serverctrls);
    call.dn = text(dn);
    recordMods(call, mods);
    const int rc = forward(std::move(call),
                           [&] { return inner()->ldap_modify_ext(ld, dn, mods, serverctrls, clientctrls, msgidp); });
    // As for searches, the message id of this asynchronous change is patched in after the call
    // returns.
    if (msgidp) m_calls.back().msgid = *msgidp;
    return rc;
}

int RecordingLdapApi::ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                                   LDAPControl** clientctrls, int* msgidp) {
    LdapCall call = begin("ldap_add_ext", ld);
    recordControls(call, serverctrls);
    call.dn = text(dn);
    // The added entry's attributes use the same LDAPMod layout as a modify, so recordMods records
    // them the same way.
    recordMods(call, attrs);
    const int rc = forward(std::move(call),
                           [&] { return inner()->ldap_add_ext(ld, dn, attrs, serverctrls, clientctrls, msgidp); });
    if (msgidp) m_calls.back().msgid = *msgidp;
    return rc;
}

int RecordingLdapApi::ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                      int* msgidp) {
    LdapCall call = begin("ldap_delete_ext", ld);
    recordControls(call, serverctrls);
    call.dn = text(dn);
    const int rc =
        forward(std::move(call), [&] { return inner()->ldap_delete_ext(ld, dn, serverctrls, clientctrls, msgidp); });
    if (msgidp) m_calls.back().msgid = *msgidp;
    return rc;
}

int RecordingLdapApi::ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                                  LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    LdapCall call = begin("ldap_rename", ld);
    recordControls(call, serverctrls);
    call.dn = text(dn);
    call.newRdn = text(newrdn);
    call.newParent = text(newparent);
    call.deleteOldRdn = deleteoldrdn;
    const int rc = forward(std::move(call), [&] {
        return inner()->ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, msgidp);
    });
    if (msgidp) m_calls.back().msgid = *msgidp;
    return rc;
}

int RecordingLdapApi::ldap_msgid(LDAPMessage* msg) {
    LdapCall call = begin("ldap_msgid", nullptr);
    call.returned = msg;
    // The message id is the function's own return value, so it is copied into the record's msgid
    // as well as returned.
    const int msgid = forward(std::move(call), [&] { return inner()->ldap_msgid(msg); });
    // Written into m_calls.back(), the record forward has just added for this call.
    m_calls.back().msgid = msgid;
    return msgid;
}

int RecordingLdapApi::ldap_delete_s(LDAP* ld, const char* dn) {
    LdapCall call = begin("ldap_delete_s", ld);
    call.dn = text(dn);
    return forward(std::move(call), [&] { return inner()->ldap_delete_s(ld, dn); });
}

int RecordingLdapApi::ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) {
    LdapCall call = begin("ldap_add_s", ld);
    call.dn = text(dn);
    recordMods(call, attrs);
    return forward(std::move(call), [&] { return inner()->ldap_add_s(ld, dn, attrs); });
}

int RecordingLdapApi::ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) {
    LdapCall call = begin("ldap_modify_s", ld);
    call.dn = text(dn);
    recordMods(call, mods);
    return forward(std::move(call), [&] { return inner()->ldap_modify_s(ld, dn, mods); });
}

int RecordingLdapApi::ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                        LDAPControl** clientctrls) {
    LdapCall call = begin("ldap_modify_ext_s", ld);
    recordControls(call, serverctrls);
    call.dn = text(dn);
    recordMods(call, mods);
    return forward(std::move(call), [&] { return inner()->ldap_modify_ext_s(ld, dn, mods, serverctrls, clientctrls); });
}

int RecordingLdapApi::ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                         LDAPControl** serverctrls, LDAPControl** clientctrls) {
    LdapCall call = begin("ldap_compare_ext_s", ld);
    recordControls(call, serverctrls);
    call.dn = text(dn);
    call.attribute = text(attr);
    // The value is recorded only when one is given; berText copies it by length.
    if (bvalue) call.value = berText(bvalue);
    return forward(std::move(call),
                   [&] { return inner()->ldap_compare_ext_s(ld, dn, attr, bvalue, serverctrls, clientctrls); });
}

int RecordingLdapApi::ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                                    struct berval* newpasswd, LDAPControl** sctrls, LDAPControl** cctrls) {
    LdapCall call = begin("ldap_passwd_s", ld);
    recordControls(call, sctrls);
    // The user and both passwords go into the user, password and newPassword fields, each copied
    // by length. A null berval gives nullopt.
    call.user = berText(user);
    call.password = berText(oldpw);
    call.newPassword = berText(newpw);
    if (newpasswd) *newpasswd = berval{};  // what a refused call leaves
    return forward(std::move(call),
                   [&] { return inner()->ldap_passwd_s(ld, user, oldpw, newpw, newpasswd, sctrls, cctrls); });
}

// ---- controls and the requests that carry them --------------------------------------------------------------

int RecordingLdapApi::ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism, struct berval* cred,
                                     LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    LdapCall call = begin("ldap_sasl_bind", ld);
    // For this bind the DN is kept in the user field, as ldap_simple_bind_s does, and not in dn.
    // The credentials are not copied.
    call.user = text(dn);
    call.mechanism = text(mechanism);
    recordControls(call, serverctrls);
    const int rc = forward(std::move(call), [&] {
        return inner()->ldap_sasl_bind(ld, dn, mechanism, cred, serverctrls, clientctrls, msgidp);
    });
    if (msgidp) m_calls.back().msgid = *msgidp;
    return rc;
}

int RecordingLdapApi::ldap_compare_ext(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                       LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    LdapCall call = begin("ldap_compare_ext", ld);
    // The DN, attribute and value are recorded as in ldap_compare_ext_s; only the message id is
    // added afterwards.
    call.dn = text(dn);
    call.attribute = text(attr);
    if (bvalue) call.value = berText(bvalue);
    recordControls(call, serverctrls);
    const int rc = forward(std::move(call), [&] {
        return inner()->ldap_compare_ext(ld, dn, attr, bvalue, serverctrls, clientctrls, msgidp);
    });
    if (msgidp) m_calls.back().msgid = *msgidp;
    return rc;
}

int RecordingLdapApi::ldap_extended_operation(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                              LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    LdapCall call = begin("ldap_extended_operation", ld);
    // The request OID is kept in the attribute field and its data in value, since the record has
    // no fields of its own for extended operations.
    call.attribute = text(reqoid);
    if (reqdata) call.value = berText(reqdata);
    recordControls(call, serverctrls);
    const int rc = forward(std::move(call), [&] {
        return inner()->ldap_extended_operation(ld, reqoid, reqdata, serverctrls, clientctrls, msgidp);
    });
    if (msgidp) m_calls.back().msgid = *msgidp;
    return rc;
}

int RecordingLdapApi::ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                                LDAPControl** serverctrls, LDAPControl** clientctrls, char** retoidp,
                                                struct berval** retdatap) {
    LdapCall call = begin("ldap_extended_operation_s", ld);
    call.attribute = text(reqoid);
    // Same recording as ldap_extended_operation. The reply's OID and data are written only by the
    // inner call.
    if (reqdata) call.value = berText(reqdata);
    recordControls(call, serverctrls);
    if (retoidp) *retoidp = nullptr;  // what a refused call leaves
    if (retdatap) *retdatap = nullptr;
    return forward(std::move(call), [&] {
        return inner()->ldap_extended_operation_s(ld, reqoid, reqdata, serverctrls, clientctrls, retoidp, retdatap);
    });
}

int RecordingLdapApi::ldap_cancel(LDAP* ld, int cancelid, LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) {
    LdapCall call = begin("ldap_cancel", ld);
    // The id of the operation to cancel is kept in the msgid field; the new message id in *msgidp
    // is not read back.
    call.msgid = cancelid;
    recordControls(call, sctrls);
    return forward(std::move(call), [&] { return inner()->ldap_cancel(ld, cancelid, sctrls, cctrls, msgidp); });
}

int RecordingLdapApi::ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap,
                                                 int freeit) {
    // Both outputs are cleared before the call, so a refused call leaves null pointers instead of
    // whatever the caller passed in.
    if (retoidp) *retoidp = nullptr;
    if (retdatap) *retdatap = nullptr;
    return forward(begin("ldap_parse_extended_result", ld),
                   [&] { return inner()->ldap_parse_extended_result(ld, res, retoidp, retdatap, freeit); });
}

// ---- schema --------------------------------------------------------------------------------------------

LDAPAttributeType* RecordingLdapApi::ldap_str2attributetype(const char* s, int* code, const char** errp,
                                                            unsigned flags) {
    LdapCall call = begin("ldap_str2attributetype", nullptr);
    // The schema text is kept in value and the parse flags in flags. The parsed structure is not
    // recorded.
    call.value = text(s);
    call.flags = flags;
    return forwardPointer(std::move(call), [&] { return inner()->ldap_str2attributetype(s, code, errp, flags); });
}

void RecordingLdapApi::ldap_attributetype_free(LDAPAttributeType* at) {
    LdapCall call = begin("ldap_attributetype_free", nullptr);
    // As with the other frees, the pointer is kept only for comparison with the one
    // ldap_str2attributetype returned.
    call.returned = at;
    release(std::move(call), [&] {
        inner()->ldap_attributetype_free(at);
        return 0;
    });
}

LDAPObjectClass* RecordingLdapApi::ldap_str2objectclass(const char* s, int* code, const char** errp, unsigned flags) {
    LdapCall call = begin("ldap_str2objectclass", nullptr);
    // Same recording as ldap_str2attributetype, for object classes.
    call.value = text(s);
    call.flags = flags;
    return forwardPointer(std::move(call), [&] { return inner()->ldap_str2objectclass(s, code, errp, flags); });
}

void RecordingLdapApi::ldap_objectclass_free(LDAPObjectClass* oc) {
    LdapCall call = begin("ldap_objectclass_free", nullptr);
    call.returned = oc;
    release(std::move(call), [&] {
        inner()->ldap_objectclass_free(oc);
        return 0;
    });
}

const char* RecordingLdapApi::ldap_err2string(int err) {
    LdapCall call = begin("ldap_err2string", nullptr);
    // The error code is kept in errorCode, so a test can see which result was turned into text.
    call.errorCode = err;
    return forwardPointer(std::move(call), [&] { return inner()->ldap_err2string(err); });
}

}  // namespace Varnel::Ldap::TestSupport
