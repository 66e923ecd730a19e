/*
 * Wraps another LdapApi and, for each request it forwards, fills a RequestRecord (operation, DN,
 * filter, attribute names, values only when asked, result code, duration, server) and hands it to
 * the observer. Blocking calls go through observe, which times the inner call and reports at once.
 * Asynchronous sends go through sendAsynchronous, which parks a PendingRequest in m_pending, keyed
 * by handle and message id, until ldap_result, ldap_abandon_ext or ldap_unbind ends it through
 * endRequest. m_reporting is set around each observer call so that requests made from inside it
 * pass unreported, and m_server (set by ReportedServer) overrides the server a record names.
 */
#include "foundation/observing_ldap_api.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Varnel::Ldap {

namespace {

// Builds an empty string from a null pointer, since a std::string cannot be constructed from a
// null pointer; every record field read from a C argument goes through here.
std::string text(const char* p) { return p != nullptr ? std::string(p) : std::string(); }

// The servers of a URI list: scheme, host and port of each, without the DN and what follows it.
// One URI without the DN and what follows it: "ldap://host:389" of "ldap://host:389/ou=a,dc=b??sub".
std::string authorityOf(std::string_view uri) {
    // Without "://" the search for the path's '/' starts at 0, so "host:389/dc=b" gives
    // "host:389"; with a scheme it starts after "://", so the scheme's own slashes are skipped.
    const std::size_t authority = uri.find("://");
    // When no '/' follows, find gives npos and substr keeps the whole URI.
    return std::string(uri.substr(0, uri.find('/', authority == std::string_view::npos ? 0 : authority + 3)));
}

std::string serversOf(const std::string& server) {
    std::string out;
    std::size_t pos = 0;
    while (pos < server.size()) {
        std::size_t end = server.find_first_of(" ,", pos);
        if (end == std::string::npos) end = server.size();
        const std::string one = authorityOf(std::string_view(server).substr(pos, end - pos));
        if (!one.empty()) out += (out.empty() ? "" : " ") + one;
        // When end is the string's size, pos moves past it and the loop ends.
        pos = end + 1;
    }
    return out;
}

// The connection's URI, which says which server a request went to (after a failover, the one that answered).
// A handle of the classic forms holds a DN part too ("ldap://host:389/??base").
std::string serverOf(LdapApi& api, LDAP* ld) {
    char* uri = nullptr;
    std::string server;
    // The URI libldap returns here is released with ldap_memfree. With a null handle, or when the
    // option cannot be read, server stays empty and the record names no server.
    if (ld != nullptr && api.ldap_get_option(ld, LDAP_OPT_URI, &uri) == LDAP_OPT_SUCCESS && uri != nullptr) {
        server = uri;
        api.ldap_memfree(uri);
    }
    return serversOf(server);
}

// A null array yields no names; in an LDAP search, an empty attribute list asks for all user
// attributes.
std::vector<std::string> namesOf(char** attrs) {
    std::vector<std::string> names;
    for (char** a = attrs; a != nullptr && *a != nullptr; ++a) names.emplace_back(*a);
    return names;
}

// What a search record says of its request, on every search path.
void describeSearch(RequestRecord& record, const char* base, const char* filter, char** attrs) {
    record.dn = text(base);
    // A null filter is recorded as the match-all filter, so a search record always shows a filter.
    record.filter = filter != nullptr ? filter : "(objectClass=*)";
    record.attributes = namesOf(attrs);
}

// Marks the observer as running for as long as it runs, however it ends.
class Reporting {
public:
    // Sets the flag on construction and clears it in the destructor, so it is cleared even when
    // the observer throws.
    explicit Reporting(bool& flag) noexcept : m_flag(flag) { m_flag = true; }
    Reporting(const Reporting&) = delete;
    Reporting& operator=(const Reporting&) = delete;
    ~Reporting() { m_flag = false; }

private:
    bool& m_flag;
};

}  // namespace

ObservingLdapApi::ObservingLdapApi(std::shared_ptr<LdapApi> inner) : ForwardingLdapApi(std::move(inner)) {}

// With an empty observer, observe and sendAsynchronous pass calls straight through. Requests
// already in m_pending are still removed when they end, but report then finds no observer and
// records nothing.
void ObservingLdapApi::setObserver(RequestObserver observer, bool includeValues) {
    m_observer = std::move(observer);
    m_includeValues = includeValues;
}

template <class Send, class Describe>
int ObservingLdapApi::observe(LDAP* ld, const char* operation, Send send, Describe describe) {
    // Inside the observer the call is only forwarded, so the observer's own requests are never
    // reported from within its own report.
    if (!m_observer || m_reporting) return send();
    // The measured time covers only the inner call, not the building of the record.
    const auto start = std::chrono::steady_clock::now();
    const int rc = send();
    const auto duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    // Reporting never changes the request's outcome: whatever fails here, the observer above all, is dropped.
    try {
        RequestRecord record;
        record.operation = operation;
        record.resultCode = rc;
        record.duration = duration;
        // describe runs after send and reads only the call's arguments, so what it records is what
        // was sent.
        describe(record);
        report(ld, record);
    } catch (...) {
    }
    return rc;
}

void ObservingLdapApi::report(LDAP* ld, RequestRecord& record) noexcept {
    try {
        // The server is looked up after the request, so after a failover it names the one that
        // answered. A URI set through ReportedServer wins over the handle's.
        record.server = m_server ? authorityOf(*m_server) : serverOf(*inner(), ld);
        // The copy keeps the running function alive even if the observer calls setObserver and
        // replaces m_observer.
        const RequestObserver observer = m_observer;  // the observer may replace or remove itself
        if (!observer) return;
        const Reporting reporting(m_reporting);
        observer(record);
    } catch (...) {
    }
}

void ObservingLdapApi::endRequest(LDAP* ld, int msgid, int rc) noexcept {
    const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                 [&](const PendingRequest& p) { return p.ld == ld && p.msgid == msgid; });
    // A message id that is not followed, or was already ended, is ignored, so ending the same
    // request twice reports it once.
    if (it == m_pending.end()) return;
    // The entry leaves m_pending before the observer runs, so nothing the observer does can end it
    // a second time.
    PendingRequest ended = std::move(*it);
    m_pending.erase(it);
    ended.record.resultCode = rc;
    ended.record.duration =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - ended.start);
    report(ld, ended.record);
}

void ObservingLdapApi::endChanges(LDAP* ld, int rc) noexcept {
    // The search restarts from the beginning after each removal, because endRequest erases from
    // m_pending and invalidates the iterator. Searches on the same handle are left pending.
    for (;;) {
        const auto it = std::find_if(m_pending.begin(), m_pending.end(),
                                     [&](const PendingRequest& p) { return p.ld == ld && p.change; });
        if (it == m_pending.end()) return;
        endRequest(ld, it->msgid, rc);
    }
}

// ---- asynchronous requests: reported when they end ------------------------------------------------------

template <class Send, class Describe>
int ObservingLdapApi::sendAsynchronous(LDAP* ld, const char* operation, bool change, int* msgidp, Send send,
                                       Describe describe) {
    // The clock starts before sending, so a followed request's duration runs from its send to its
    // end.
    const auto start = std::chrono::steady_clock::now();
    const int rc = send();
    // Unlike observe, this sends first and checks afterwards; when not observing, nothing is
    // followed.
    if (!m_observer || m_reporting) return rc;
    try {
        RequestRecord record;
        record.operation = operation;
        describe(record);
        // A send that failed, or that gives out no message id, can never be matched to a result,
        // so it is reported at once with the send's own code.
        if (rc != LDAP_SUCCESS || msgidp == nullptr) {
            record.resultCode = rc;
            record.duration =
                std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
            report(ld, record);
        } else {
            // resultCode and duration are filled in later by endRequest from the stored start
            // time.
            m_pending.push_back(PendingRequest{ld, *msgidp, change, start, std::move(record)});
        }
    } catch (...) {
    }
    return rc;
}

int ObservingLdapApi::ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                      int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                      struct timeval* timeout, int sizelimit, int* msgidp) {
    // A search is marked as not a change, so endChanges leaves it pending when a wait times out or
    // fails.
    return sendAsynchronous(
        ld, "search", false, msgidp,
        [&] {
            return inner()->ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls,
                                            timeout, sizelimit, msgidp);
        },
        [&](RequestRecord& record) { describeSearch(record, base, filter, attrs); });
}

int ObservingLdapApi::ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                      LDAPControl** clientctrls, int* msgidp) {
    return sendAsynchronous(
        ld, "modify", true, msgidp,
        [&] { return inner()->ldap_modify_ext(ld, dn, mods, serverctrls, clientctrls, msgidp); },
        [&](RequestRecord& record) { describeChange(record, dn, mods); });
}

int ObservingLdapApi::ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                                   LDAPControl** clientctrls, int* msgidp) {
    return sendAsynchronous(
        ld, "add", true, msgidp, [&] { return inner()->ldap_add_ext(ld, dn, attrs, serverctrls, clientctrls, msgidp); },
        [&](RequestRecord& record) { describeChange(record, dn, attrs); });
}

int ObservingLdapApi::ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                      int* msgidp) {
    return sendAsynchronous(
        ld, "delete", true, msgidp, [&] { return inner()->ldap_delete_ext(ld, dn, serverctrls, clientctrls, msgidp); },
        [&](RequestRecord& record) { record.dn = text(dn); });
}

int ObservingLdapApi::ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent, int deleteoldrdn,
                                  LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    return sendAsynchronous(
        ld, "rename", true, msgidp,
        [&] { return inner()->ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls, msgidp); },
        [&](RequestRecord& record) {
            record.dn = text(dn);
            record.newRdn = text(newrdn);
            record.newParent = text(newparent);
        });
}

namespace {

bool changeResponse(int type) noexcept {
    return type == LDAP_RES_MODIFY || type == LDAP_RES_ADD || type == LDAP_RES_DELETE || type == LDAP_RES_MODDN;
}

}  // namespace

int ObservingLdapApi::ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
    const int type = inner()->ldap_result(ld, msgid, all, timeout, result);
    // With nothing followed there is nothing to match, and the result passes through untouched.
    if (m_pending.empty()) return type;
    if (type < 0) {
        // Starts as LDAP_OTHER; the option call is meant to replace it with the handle's last
        // result code.
        int rc = LDAP_OTHER;
        (void)inner()->ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        endRequest(ld, msgid, rc);
        endChanges(ld, rc);  // the connection is gone, and with it the answers to every change sent on it
    } else if (type == 0) {
        endRequest(ld, msgid, LDAP_TIMEOUT);  // the caller abandons it now
        endChanges(ld, LDAP_TIMEOUT);         // a batch abandons all it has in flight
    } else if (type == LDAP_RES_SEARCH_RESULT && result != nullptr && *result != nullptr) {
        int rc = LDAP_OTHER;
        (void)inner()->ldap_parse_result(ld, *result, &rc, nullptr, nullptr, nullptr, nullptr, 0);
        endRequest(ld, msgid, rc);
    } else if (changeResponse(type) && result != nullptr && *result != nullptr) {
        int rc = LDAP_OTHER;
        (void)inner()->ldap_parse_result(ld, *result, &rc, nullptr, nullptr, nullptr, nullptr, 0);
        // A change is matched by the message id in the response rather than by the argument, so a
        // wait for any message still ends the right change.
        endRequest(ld, inner()->ldap_msgid(*result), rc);
    }
    return type;
}

// The followed request is reported as cancelled whatever the abandon returned; the abandon's own
// code goes back to the caller unchanged.
int ObservingLdapApi::ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    const int rc = inner()->ldap_abandon_ext(ld, msgid, serverctrls, clientctrls);
    endRequest(ld, msgid, LDAP_USER_CANCELLED);
    return rc;
}

// Attribute names are kept once each, compared exactly as written, in the order first met. Values
// from all mods go into one flat list.
void ObservingLdapApi::describeChange(RequestRecord& record, const char* dn, LDAPMod** mods) const {
    record.dn = text(dn);
    for (LDAPMod** m = mods; m != nullptr && *m != nullptr; ++m) {
        const std::string name = text((*m)->mod_type);
        if (std::find(record.attributes.begin(), record.attributes.end(), name) == record.attributes.end()) {
            record.attributes.push_back(name);
        }
        if (!m_includeValues) continue;
        // LDAP_MOD_BVALUES decides which member holds the values. Binary values are copied with
        // their length, so embedded zero bytes survive.
        if (((*m)->mod_op & LDAP_MOD_BVALUES) != 0) {
            for (berval** v = (*m)->mod_bvalues; v != nullptr && *v != nullptr; ++v) {
                record.values.emplace_back((*v)->bv_val != nullptr ? std::string((*v)->bv_val, (*v)->bv_len)
                                                                   : std::string());
            }
        } else {
            for (char** v = (*m)->mod_values; v != nullptr && *v != nullptr; ++v) record.values.emplace_back(*v);
        }
    }
}

// ---- requests: reported ---------------------------------------------------------------------------------

int ObservingLdapApi::ldap_connect(LDAP* ld) {
    // A connect has nothing to describe beyond its operation, result and server.
    return observe(
        ld, "connect", [&] { return inner()->ldap_connect(ld); }, [](RequestRecord&) {});
}

int ObservingLdapApi::ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return observe(
        ld, "starttls", [&] { return inner()->ldap_start_tls_s(ld, serverctrls, clientctrls); }, [](RequestRecord&) {});
}

// The password is never looked at.
int ObservingLdapApi::ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) {
    return observe(
        ld, "bind", [&] { return inner()->ldap_simple_bind_s(ld, who, passwd); },
        [&](RequestRecord& record) { record.dn = text(who); });
}

// The credentials are in `defaults`, which is never looked at.
int ObservingLdapApi::ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism,
                                                   LDAPControl** serverctrls, LDAPControl** clientctrls, unsigned flags,
                                                   LDAP_SASL_INTERACT_PROC* interact, void* defaults) {
    return observe(
        ld, "bind",
        [&] {
            return inner()->ldap_sasl_interactive_bind_s(ld, dn, mechanism, serverctrls, clientctrls, flags, interact,
                                                         defaults);
        },
        [&](RequestRecord& record) { record.dn = text(dn); });
}

int ObservingLdapApi::ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls,
                                    LDAPControl** clientctrls) {
    return observe(
        ld, "whoami", [&] { return inner()->ldap_whoami_s(ld, authzid, serverctrls, clientctrls); },
        [](RequestRecord&) {});
}

int ObservingLdapApi::ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                     int attrsonly, struct timeval* timeout, LDAPMessage** res) {
    return observe(
        ld, "search", [&] { return inner()->ldap_search_st(ld, base, scope, filter, attrs, attrsonly, timeout, res); },
        [&](RequestRecord& record) { describeSearch(record, base, filter, attrs); });
}

int ObservingLdapApi::ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                        int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                        struct timeval* timeout, int sizelimit, LDAPMessage** res) {
    return observe(
        ld, "search",
        [&] {
            return inner()->ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls,
                                              timeout, sizelimit, res);
        },
        [&](RequestRecord& record) { describeSearch(record, base, filter, attrs); });
}

int ObservingLdapApi::ldap_rename_ext_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent,
                                        int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return observe(
        ld, "rename",
        [&] { return inner()->ldap_rename_ext_s(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls); },
        [&](RequestRecord& record) {
            record.dn = text(dn);
            record.newRdn = text(newrdn);
            record.newParent = text(newparent);
        });
}

int ObservingLdapApi::ldap_delete_s(LDAP* ld, const char* dn) {
    return observe(
        ld, "delete", [&] { return inner()->ldap_delete_s(ld, dn); },
        [&](RequestRecord& record) { record.dn = text(dn); });
}

int ObservingLdapApi::ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) {
    return observe(
        ld, "add", [&] { return inner()->ldap_add_s(ld, dn, attrs); },
        [&](RequestRecord& record) { describeChange(record, dn, attrs); });
}

int ObservingLdapApi::ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) {
    return observe(
        ld, "modify", [&] { return inner()->ldap_modify_s(ld, dn, mods); },
        [&](RequestRecord& record) { describeChange(record, dn, mods); });
}

int ObservingLdapApi::ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                        LDAPControl** clientctrls) {
    return observe(
        ld, "modify", [&] { return inner()->ldap_modify_ext_s(ld, dn, mods, serverctrls, clientctrls); },
        [&](RequestRecord& record) { describeChange(record, dn, mods); });
}

// The value compared is personal data, and may be a password: recorded only when values are asked for.
int ObservingLdapApi::ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                         LDAPControl** serverctrls, LDAPControl** clientctrls) {
    return observe(
        ld, "compare", [&] { return inner()->ldap_compare_ext_s(ld, dn, attr, bvalue, serverctrls, clientctrls); },
        [&](RequestRecord& record) {
            record.dn = text(dn);
            // The attribute is always recorded, even when its value is not.
            record.attributes.push_back(text(attr));
            if (m_includeValues && bvalue != nullptr && bvalue->bv_val != nullptr) {
                record.values.emplace_back(bvalue->bv_val, bvalue->bv_len);
            }
        });
}

// Neither password is ever looked at, nor the one the server generated.
int ObservingLdapApi::ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                                    struct berval* newpasswd, LDAPControl** sctrls, LDAPControl** cctrls) {
    return observe(
        ld, "passwordmodify", [&] { return inner()->ldap_passwd_s(ld, user, oldpw, newpw, newpasswd, sctrls, cctrls); },
        [&](RequestRecord& record) {
            // The user identity sent with the request is recorded in the dn field, copied with its
            // length; the password arguments are never touched.
            if (user != nullptr && user->bv_val != nullptr) record.dn.assign(user->bv_val, user->bv_len);
        });
}

// The request's value may be personal data: reported only with includeValues.
int ObservingLdapApi::ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                                LDAPControl** serverctrls, LDAPControl** clientctrls, char** retoidp,
                                                struct berval** retdatap) {
    return observe(
        ld, "extended",
        [&] {
            return inner()->ldap_extended_operation_s(ld, reqoid, reqdata, serverctrls, clientctrls, retoidp, retdatap);
        },
        [&](RequestRecord& record) {
            // The OID is always recorded; it names the operation, not data.
            record.requestOid = text(reqoid);
            if (m_includeValues && reqdata != nullptr && reqdata->bv_val != nullptr) {
                record.values.emplace_back(reqdata->bv_val, reqdata->bv_len);
            }
        });
}

// ---- the end of a handle -------------------------------------------------------------------------------

// The requests still followed on the handle end with it: their answers can no longer come, and a later handle
// at the same address must not take them for its own.
int ObservingLdapApi::ldap_unbind(LDAP* ld) {
    // Every request still followed on the handle, searches as well as changes, is ended before the
    // inner unbind, while the handle is still valid for report to read its URI.
    for (;;) {
        const auto it =
            std::find_if(m_pending.begin(), m_pending.end(), [&](const PendingRequest& p) { return p.ld == ld; });
        if (it == m_pending.end()) break;
        endRequest(ld, it->msgid, LDAP_SERVER_DOWN);
    }
    // The handle is released only after its pending requests have been reported.
    return inner()->ldap_unbind(ld);
}

}  // namespace Varnel::Ldap
