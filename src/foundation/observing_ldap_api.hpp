// An LdapApi that reports each request it passes on (Client::set_RequestObserver): every request path of the
// library goes through the connection's LdapApi, so wrapping it covers them all without touching a call site.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap/connection_options.hpp>

#include "foundation/forwarding_ldap_api.hpp"

namespace Varnel::Ldap {

/// Forwards every call to `inner`. The requests (ldap_connect, ldap_start_tls_s, the binds, the searches,
/// the changes, ldap_whoami_s) are reported to the observer once they returned, with one RequestRecord each;
/// an asynchronous search or change once its result, a failure or its abandon comes (ldap_result); everything
/// else only passes through. Never records a bind's password; records the values a change sends
/// only when asked to. An observer that throws is ignored; a request made from inside the observer is not
/// reported. Not thread-safe.
class ObservingLdapApi final : public ForwardingLdapApi {
public:
    explicit ObservingLdapApi(std::shared_ptr<LdapApi> inner);

    /// An empty function stops the reports.
    void setObserver(RequestObserver observer, bool includeValues);
    [[nodiscard]] bool observing() const noexcept { return static_cast<bool>(m_observer); }
    /// True while the observer runs.
    [[nodiscard]] bool reporting() const noexcept { return m_reporting; }

    /// For its lifetime, the records name `uri`'s server instead of the handle's: a bind libldap makes on a
    /// connection it opened to follow a referral goes to the server referred to.
    class ReportedServer {
    public:
        ReportedServer(ObservingLdapApi& api, std::string uri) : m_api(api), m_before(std::move(api.m_server)) {
            m_api.m_server = std::move(uri);
        }
        ReportedServer(const ReportedServer&) = delete;
        ReportedServer& operator=(const ReportedServer&) = delete;
        ~ReportedServer() { m_api.m_server = std::move(m_before); }

    private:
        ObservingLdapApi& m_api;
        std::optional<std::string> m_before;
    };

    int ldap_connect(LDAP* ld) override;
    int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
    int ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) override;
    int ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism, LDAPControl** serverctrls,
                                     LDAPControl** clientctrls, unsigned flags, LDAP_SASL_INTERACT_PROC* interact,
                                     void* defaults) override;
    int ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls, LDAPControl** clientctrls) override;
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
    int ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata, LDAPControl** serverctrls,
                                  LDAPControl** clientctrls, char** retoidp, struct berval** retdatap) override;

private:
    /// Runs the request `send` and reports it; `describe` fills in what the request was about.
    template <class Send, class Describe>
    int observe(LDAP* ld, const char* operation, Send send, Describe describe);
    /// The record of a change: its DN, the attribute names of `mods` and, when asked, their values.
    void describeChange(RequestRecord& record, const char* dn, LDAPMod** mods) const;
    /// Hands `record` to the observer; nothing it does reaches the caller.
    void report(LDAP* ld, RequestRecord& record) noexcept;
    /// Sends the asynchronous request `send` (which gives out its message id in *msgidp) and follows it until
    /// it ends; one that could not be sent is reported at once.
    template <class Send, class Describe>
    int sendAsynchronous(LDAP* ld, const char* operation, bool change, int* msgidp, Send send, Describe describe);
    /// Reports the asynchronous request `msgid`, which ended with `rc`, if it is one being followed.
    void endRequest(LDAP* ld, int msgid, int rc) noexcept;
    /// Reports every asynchronous change followed on `ld` as ended with `rc`: the wait for the next of their
    /// results failed (the connection is gone) or timed out (they are abandoned, as a batch does).
    void endChanges(LDAP* ld, int rc) noexcept;

    /// An asynchronous search or change sent and not yet ended: reported when its result, a failure or its
    /// abandon comes.
    struct PendingRequest {
        LDAP* ld;
        int msgid;
        bool change;
        std::chrono::steady_clock::time_point start;
        RequestRecord record;
    };
    std::vector<PendingRequest> m_pending;

    RequestObserver m_observer;
    bool m_includeValues = false;
    bool m_reporting = false;             // the observer is running: its own requests are not reported
    std::optional<std::string> m_server;  // ReportedServer
};

}  // namespace Varnel::Ldap
