/*
 * Routes libldap calls through an attached-control slot. begin takes the waiting slot, and when
 * there is none each call goes straight to the inner API unchanged. With a slot, a synchronous
 * call is rebuilt on its asynchronous counterpart through exchange, which merges the caller's and
 * the slot's controls, sends, waits with ldap_result, parses the result and writes its code,
 * diagnostic, matched DN and referrals back onto the handle. Asynchronous calls go through
 * sendAsync, which only merges and sends. m_lastLd and m_last keep the critical OIDs sent and the
 * response controls received for lastRequestControls, and are left alone while the connection is
 * inside its observer.
 */
#include "connection/control_attaching_api.hpp"

#include <cstring>

#include "connection/connection.hpp"
#include "foundation/control_arrays.hpp"
#include "foundation/ldap_owners.hpp"

namespace Varnel::Ldap {

namespace {

// Controls a request sent: the critical ones are named when the server cannot honour one (code 12).
void noteCritical(LastRequestControls& last, const ControlArray& controls) {
    // The OIDs come from the merged array, so the caller's own critical controls count as well as
    // the attached ones; the previous list is replaced.
    last.criticalSent = controls.criticalOids();
}

}  // namespace

std::shared_ptr<ControlSlot> ControlAttachingLdapApi::begin(LDAP* ld) {
    // Inside the observer the record belongs to the request being reported, so a nested request
    // must not overwrite m_lastLd or clear m_last.
    if (!m_connection->insideObserver()) {
        m_lastLd = ld;
        m_last = {};
    }
    // Moving out empties m_pending, so the attachment goes to this one request whatever happens to
    // it afterwards.
    std::shared_ptr<ControlSlot> slot = std::move(m_pending);
    m_pending.reset();
    // Marked before anything is sent, so a request that fails to send has still used the
    // attachment.
    if (slot) slot->taken = true;
    return slot;
}

LastRequestControls ControlAttachingLdapApi::lastRequestControls(LDAP* ld) {
    // A null handle, or one other than the last request's, yields an empty record, so one handle's
    // controls are never reported for another.
    return ld != nullptr && ld == m_lastLd ? m_last : LastRequestControls{};
}

template <class Send, class Read>
int ControlAttachingLdapApi::exchange(LDAP* ld, ControlSlot& slot, LDAPControl** given, const timeval* searchLimit,
                                      LDAPMessage** chain, Send send, Read read) {
    LdapApi& api = *inner();
    // Cleared first so every early return (send failure, timeout, error) leaves the caller no
    // stale chain.
    if (chain != nullptr) *chain = nullptr;
    // The caller's controls and the attached ones go together in one array that lives until the
    // exchange returns.
    ControlArray controls(given, slot.request);
    if (!m_connection->insideObserver()) noteCritical(m_last, controls);
    int msgid = -1;
    const int sent = send(controls.get(), msgid);
    // A failing send is returned at once; there is no message id to wait on.
    if (sent != LDAP_SUCCESS) return sent;

    // The connection's operation timeout wins; a search's own limit is used only when there is
    // none. Example: no operation timeout and searchLimit {5, 0} wait up to five seconds; with
    // neither, {-1, 0} is passed.
    std::optional<timeval> limit = operationTimeout(api, ld);
    if (!limit && searchLimit != nullptr) limit = *searchLimit;
    timeval wait = limit ? *limit : timeval{-1, 0};
    LDAPMessage* received = nullptr;
    // LDAP_MSG_ALL waits for the complete response, so a search returns its entries, references
    // and final result as one chain.
    const int type = api.ldap_result(ld, msgid, LDAP_MSG_ALL, &wait, &received);
    // The owner frees the message on every return path unless it is released to the caller at the
    // end.
    MessageOwner result(api, received);
    if (type == 0) {
        // Not answered in time: abandoned, so that its late answer does not pile up on the connection.
        (void)api.ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        const int timedOut = LDAP_TIMEOUT;
        (void)api.ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &timedOut);
        return LDAP_TIMEOUT;
    }
    // An error or an empty result reports the handle's own code; when the handle still says
    // success, LDAP_OTHER is returned so an unanswered request is never reported as a success.
    if (type < 0 || !result) {
        int rc = LDAP_OTHER;
        (void)api.ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &rc);
        return rc != LDAP_SUCCESS ? rc : LDAP_OTHER;
    }

    int code = LDAP_OTHER;
    char* matched = nullptr;
    char* diagnostic = nullptr;
    char** referrals = nullptr;
    LDAPControl** responseControls = nullptr;
    // The final 0 leaves the message to its owner instead of letting the parse free it.
    const int parsed =
        api.ldap_parse_result(ld, result.get(), &code, &matched, &diagnostic, &referrals, &responseControls, 0);
    // The owners are made before the parse status is checked so whatever the parse allocated is
    // freed even when it fails.
    const LdapString matchedOwner(api, matched);
    const LdapString diagnosticOwner(api, diagnostic);
    const TextsOwner referralsOwner(api, referrals);
    const ControlsOwner controlsOwner(api, responseControls);
    if (parsed != LDAP_SUCCESS) return parsed;

    // The response controls go to the slot for the attaching client and, outside the observer, to
    // the record lastRequestControls reads.
    slot.response = controlsOf(responseControls);
    if (!m_connection->insideObserver()) m_last.response = slot.response;
    // The handle says what the result said, as after libldap's own synchronous calls: the exception made from
    // the code reads it there.
    (void)api.ldap_set_option(ld, LDAP_OPT_RESULT_CODE, &code);
    (void)api.ldap_set_option(ld, LDAP_OPT_DIAGNOSTIC_MESSAGE,
                              diagnostic != nullptr && *diagnostic ? diagnostic : nullptr);
    (void)api.ldap_set_option(ld, LDAP_OPT_MATCHED_DN, matched != nullptr && *matched ? matched : nullptr);
    (void)api.ldap_set_option(ld, LDAP_OPT_REFERRAL_URLS, referrals);

    // read runs after the handle is updated and while the result is still owned here, before any
    // hand-off.
    read(result.get(), code);
    // Without a chain the owner frees the result on return; with one, the caller now owns it.
    if (chain != nullptr) *chain = result.release();
    // The server's result code is returned, not the parse status; a non-success code has still
    // recorded its response controls.
    return code;
}

template <class Send>
int ControlAttachingLdapApi::exchange(LDAP* ld, ControlSlot& slot, LDAPControl** given, Send send) {
    // For requests whose response holds nothing beyond the result: no search limit, no chain,
    // nothing extra to read.
    return exchange(ld, slot, given, nullptr, nullptr, send, [](LDAPMessage*, int) {});
}

template <class Send>
int ControlAttachingLdapApi::sendAsync(LDAP* ld, LDAPControl** given, Send send) {
    const auto slot = begin(ld);
    // Without an attachment the caller's controls pass unchanged and no critical OIDs are noted.
    if (!slot) return send(given);
    ControlArray controls(given, slot->request);
    if (!m_connection->insideObserver()) noteCritical(m_last, controls);
    // The merged array lives only through send; the responses, and their controls, are left for
    // the caller to read.
    return send(controls.get());
}

// ---- binds and Who am I? ------------------------------------------------------------------------------------

int ControlAttachingLdapApi::ldap_simple_bind_s(LDAP* ld, const char* who, const char* passwd) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_simple_bind_s(ld, who, passwd);
    // An absent password is sent as an empty one, as the classic call sends it.
    berval credentials{};
    // credentials points into passwd or the literal, both of which outlive the synchronous
    // exchange that sends it.
    credentials.bv_val = const_cast<char*>(passwd != nullptr ? passwd : "");
    credentials.bv_len = passwd != nullptr ? std::strlen(passwd) : 0;
    // The simple bind is sent as an asynchronous bind with LDAP_SASL_SIMPLE so its response can be
    // read whole.
    return exchange(ld, *slot, nullptr, [&](LDAPControl** controls, int& msgid) {
        return inner()->ldap_sasl_bind(ld, who, LDAP_SASL_SIMPLE, &credentials, controls, nullptr, &msgid);
    });
}

// libldap runs the SASL exchange itself: the controls go with each of its bind requests, and what its responses
// carried is not kept.
int ControlAttachingLdapApi::ldap_sasl_interactive_bind_s(LDAP* ld, const char* dn, const char* mechanism,
                                                          LDAPControl** serverctrls, LDAPControl** clientctrls,
                                                          unsigned flags, LDAP_SASL_INTERACT_PROC* interact,
                                                          void* defaults) {
    const auto slot = begin(ld);
    if (!slot) {
        return inner()->ldap_sasl_interactive_bind_s(ld, dn, mechanism, serverctrls, clientctrls, flags, interact,
                                                     defaults);
    }
    ControlArray controls(serverctrls, slot->request);
    if (!m_connection->insideObserver()) noteCritical(m_last, controls);
    return inner()->ldap_sasl_interactive_bind_s(ld, dn, mechanism, controls.get(), clientctrls, flags, interact,
                                                 defaults);
}

int ControlAttachingLdapApi::ldap_whoami_s(LDAP* ld, struct berval** authzid, LDAPControl** serverctrls,
                                           LDAPControl** clientctrls) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_whoami_s(ld, authzid, serverctrls, clientctrls);
    // Cleared first so every failure path leaves *authzid null.
    if (authzid != nullptr) *authzid = nullptr;
    return exchange(
        ld, *slot, serverctrls, nullptr, nullptr,
        [&](LDAPControl** controls, int& msgid) {
            return inner()->ldap_extended_operation(ld, LDAP_EXOP_WHO_AM_I, nullptr, controls, clientctrls, &msgid);
        },
        [&](LDAPMessage* result, int code) {
            // The identity is parsed only from a successful answer; a parse that fails sets
            // *authzid back to null.
            if (authzid == nullptr || code != LDAP_SUCCESS) return;
            if (inner()->ldap_parse_extended_result(ld, result, nullptr, authzid, 0) != LDAP_SUCCESS)
                *authzid = nullptr;
        });
}

// ---- searches -----------------------------------------------------------------------------------------------

int ControlAttachingLdapApi::ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                            int attrsonly, struct timeval* timeout, LDAPMessage** res) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_search_st(ld, base, scope, filter, attrs, attrsonly, timeout, res);
    // ldap_search_ext takes the size limit explicitly, so the handle's own limit is read to match
    // ldap_search_st; it stays 0 if the read fails.
    int sizelimit = 0;
    (void)inner()->ldap_get_option(ld, LDAP_OPT_SIZELIMIT, &sizelimit);
    // timeout goes to the server as the search's time limit and, lacking an operation timeout,
    // also bounds the local wait; res receives the whole chain.
    return exchange(
        ld, *slot, nullptr, timeout, res,
        [&](LDAPControl** controls, int& msgid) {
            return inner()->ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, controls, nullptr, timeout,
                                            sizelimit, &msgid);
        },
        [](LDAPMessage*, int) {});
}

int ControlAttachingLdapApi::ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                               int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                               struct timeval* timeout, int sizelimit, LDAPMessage** res) {
    const auto slot = begin(ld);
    if (!slot) {
        return inner()->ldap_search_ext_s(ld, base, scope, filter, attrs, attrsonly, serverctrls, clientctrls, timeout,
                                          sizelimit, res);
    }
    // As ldap_search_st, but with the caller's controls merged in and its own size limit.
    return exchange(
        ld, *slot, serverctrls, timeout, res,
        [&](LDAPControl** controls, int& msgid) {
            return inner()->ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, controls, clientctrls, timeout,
                                            sizelimit, &msgid);
        },
        [](LDAPMessage*, int) {});
}

// ---- the asynchronous requests: the controls go with them; their responses are read by their callers ---------

int ControlAttachingLdapApi::ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                                             int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                             struct timeval* timeout, int sizelimit, int* msgidp) {
    const auto send = [&](LDAPControl** controls) {
        return inner()->ldap_search_ext(ld, base, scope, filter, attrs, attrsonly, controls, clientctrls, timeout,
                                        sizelimit, msgidp);
    };
    // The msgid goes straight to the caller through msgidp; only the controls sent are changed.
    return sendAsync(ld, serverctrls, send);
}

int ControlAttachingLdapApi::ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                             LDAPControl** clientctrls, int* msgidp) {
    return sendAsync(ld, serverctrls, [&](LDAPControl** controls) {
        return inner()->ldap_modify_ext(ld, dn, mods, controls, clientctrls, msgidp);
    });
}

int ControlAttachingLdapApi::ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                                          LDAPControl** clientctrls, int* msgidp) {
    return sendAsync(ld, serverctrls, [&](LDAPControl** controls) {
        return inner()->ldap_add_ext(ld, dn, attrs, controls, clientctrls, msgidp);
    });
}

int ControlAttachingLdapApi::ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls,
                                             LDAPControl** clientctrls, int* msgidp) {
    return sendAsync(ld, serverctrls, [&](LDAPControl** controls) {
        return inner()->ldap_delete_ext(ld, dn, controls, clientctrls, msgidp);
    });
}

int ControlAttachingLdapApi::ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newparent,
                                         int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                                         int* msgidp) {
    return sendAsync(ld, serverctrls, [&](LDAPControl** controls) {
        return inner()->ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, controls, clientctrls, msgidp);
    });
}

int ControlAttachingLdapApi::ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism, struct berval* cred,
                                            LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    return sendAsync(ld, serverctrls, [&](LDAPControl** controls) {
        return inner()->ldap_sasl_bind(ld, dn, mechanism, cred, controls, clientctrls, msgidp);
    });
}

int ControlAttachingLdapApi::ldap_compare_ext(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                              LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp) {
    return sendAsync(ld, serverctrls, [&](LDAPControl** controls) {
        return inner()->ldap_compare_ext(ld, dn, attr, bvalue, controls, clientctrls, msgidp);
    });
}

int ControlAttachingLdapApi::ldap_extended_operation(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                                     LDAPControl** serverctrls, LDAPControl** clientctrls,
                                                     int* msgidp) {
    return sendAsync(ld, serverctrls, [&](LDAPControl** controls) {
        return inner()->ldap_extended_operation(ld, reqoid, reqdata, controls, clientctrls, msgidp);
    });
}

int ControlAttachingLdapApi::ldap_passwd(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                                         LDAPControl** sctrls, LDAPControl** cctrls, int* msgidp) {
    return sendAsync(ld, sctrls, [&](LDAPControl** controls) {
        return inner()->ldap_passwd(ld, user, oldpw, newpw, controls, cctrls, msgidp);
    });
}

// ---- the synchronous changes, compare and extended operations -------------------------------------------------

int ControlAttachingLdapApi::ldap_rename_ext_s(LDAP* ld, const char* dn, const char* newrdn, const char* newparent,
                                               int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_rename_ext_s(ld, dn, newrdn, newparent, deleteoldrdn, serverctrls, clientctrls);
    // The synchronous rename is rebuilt on the asynchronous ldap_rename so its response controls
    // can be read.
    return exchange(ld, *slot, serverctrls, [&](LDAPControl** controls, int& msgid) {
        return inner()->ldap_rename(ld, dn, newrdn, newparent, deleteoldrdn, controls, clientctrls, &msgid);
    });
}

int ControlAttachingLdapApi::ldap_delete_s(LDAP* ld, const char* dn) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_delete_s(ld, dn);
    // The classic call takes no controls, so only the attached ones are sent, with no client
    // controls.
    return exchange(ld, *slot, nullptr, [&](LDAPControl** controls, int& msgid) {
        return inner()->ldap_delete_ext(ld, dn, controls, nullptr, &msgid);
    });
}

int ControlAttachingLdapApi::ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_add_s(ld, dn, attrs);
    return exchange(ld, *slot, nullptr, [&](LDAPControl** controls, int& msgid) {
        return inner()->ldap_add_ext(ld, dn, attrs, controls, nullptr, &msgid);
    });
}

int ControlAttachingLdapApi::ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_modify_s(ld, dn, mods);
    return exchange(ld, *slot, nullptr, [&](LDAPControl** controls, int& msgid) {
        return inner()->ldap_modify_ext(ld, dn, mods, controls, nullptr, &msgid);
    });
}

int ControlAttachingLdapApi::ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                                               LDAPControl** clientctrls) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_modify_ext_s(ld, dn, mods, serverctrls, clientctrls);
    return exchange(ld, *slot, serverctrls, [&](LDAPControl** controls, int& msgid) {
        return inner()->ldap_modify_ext(ld, dn, mods, controls, clientctrls, &msgid);
    });
}

int ControlAttachingLdapApi::ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr, struct berval* bvalue,
                                                LDAPControl** serverctrls, LDAPControl** clientctrls) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_compare_ext_s(ld, dn, attr, bvalue, serverctrls, clientctrls);
    return exchange(ld, *slot, serverctrls, [&](LDAPControl** controls, int& msgid) {
        return inner()->ldap_compare_ext(ld, dn, attr, bvalue, controls, clientctrls, &msgid);
    });
}

int ControlAttachingLdapApi::ldap_passwd_s(LDAP* ld, struct berval* user, struct berval* oldpw, struct berval* newpw,
                                           struct berval* newpasswd, LDAPControl** sctrls, LDAPControl** cctrls) {
    const auto slot = begin(ld);
    if (!slot) return inner()->ldap_passwd_s(ld, user, oldpw, newpw, newpasswd, sctrls, cctrls);
    // Emptied first so every failure path leaves *newpasswd empty.
    if (newpasswd != nullptr) *newpasswd = berval{};
    return exchange(
        ld, *slot, sctrls, nullptr, nullptr,
        [&](LDAPControl** controls, int& msgid) {
            return inner()->ldap_passwd(ld, user, oldpw, newpw, controls, cctrls, &msgid);
        },
        [&](LDAPMessage* result, int code) {
            // Only a success carries a generated password; one that cannot be read leaves *newpasswd empty.
            if (newpasswd == nullptr || code != LDAP_SUCCESS) return;
            if (inner()->ldap_parse_passwd(ld, result, newpasswd) != LDAP_SUCCESS) {
                // Anything the failed parse left in bv_val is freed before the berval is cleared.
                if (newpasswd->bv_val != nullptr) inner()->ldap_memfree(newpasswd->bv_val);
                *newpasswd = berval{};
            }
        });
}

int ControlAttachingLdapApi::ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                                       LDAPControl** serverctrls, LDAPControl** clientctrls,
                                                       char** retoidp, struct berval** retdatap) {
    const auto slot = begin(ld);
    if (!slot) {
        return inner()->ldap_extended_operation_s(ld, reqoid, reqdata, serverctrls, clientctrls, retoidp, retdatap);
    }
    // Both outputs are nulled first so a failure leaves nothing to free.
    if (retoidp != nullptr) *retoidp = nullptr;
    if (retdatap != nullptr) *retdatap = nullptr;
    return exchange(
        ld, *slot, serverctrls, nullptr, nullptr,
        [&](LDAPControl** controls, int& msgid) {
            return inner()->ldap_extended_operation(ld, reqoid, reqdata, controls, clientctrls, &msgid);
        },
        [&](LDAPMessage* result, int) { (void)inner()->ldap_parse_extended_result(ld, result, retoidp, retdatap, 0); });
}

}  // namespace Varnel::Ldap
