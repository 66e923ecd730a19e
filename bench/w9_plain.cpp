// W9's plain consumer: libldap's own content synchronisation client (ldap_sync_initialize, ldap_sync_init with
// LDAP_SYNC_REFRESH_AND_PERSIST, ldap_sync_poll), each entry read in place in the search_entry callback
// (ldap_get_dn_ber, ldap_get_attribute_ber) into a copy keyed by the entryUUID's bytes, until every change the
// writer makes has come as an event; then one idle poll shows that nothing more comes. Links libldap alone.
#include <lber.h>
#include <ldap.h>

#include <stdexcept>
#include <string>
#include <unordered_map>

#include "w9_common.hpp"
#include "w9_plain_connection.hpp"

using namespace VarnelBench;

namespace {

struct Consumer {
    explicit Consumer(std::size_t changes) : progress(changes) {}
    std::unordered_map<std::string, W9Copy> copy;
    W9Progress progress;
    std::size_t callbacks = 0;  // to tell a poll that timed out from one that handled something
    bool ended = false;
};

Consumer& of(ldap_sync_t* ls) { return *static_cast<Consumer*>(ls->ls_private); }

int onEntry(ldap_sync_t* ls, LDAPMessage* message, berval* uuid, ldap_sync_refresh_t phase) {
    Consumer& c = of(ls);
    ++c.callbacks;
    const std::string key(uuid->bv_val, uuid->bv_len);
    if (phase == LDAP_SYNC_CAPI_DELETE) {
        c.copy.erase(key);
        c.progress.change({});
        return LDAP_SUCCESS;
    }
    if (phase != LDAP_SYNC_CAPI_ADD && phase != LDAP_SYNC_CAPI_MODIFY) return LDAP_SUCCESS;
    W9Copy& entry = c.copy[key];
    BerElement* ber = nullptr;
    berval dn{};
    if (ldap_get_dn_ber(ls->ls_ld, message, &ber, &dn) != LDAP_SUCCESS || ber == nullptr) return LDAP_OTHER;
    entry.dn.assign(dn.bv_val, dn.bv_len);
    entry.attributes.clear();
    std::string_view description;
    for (;;) {
        berval name{};
        berval* values = nullptr;
        if (ldap_get_attribute_ber(ls->ls_ld, message, ber, &name, &values) != LDAP_SUCCESS || name.bv_val == nullptr) {
            ber_memfree(values);
            break;
        }
        auto& [attribute, copied] = entry.attributes.emplace_back(std::string(name.bv_val, name.bv_len), 0);
        if (values != nullptr) {
            for (berval* v = values; v->bv_val != nullptr; ++v) copied.emplace_back(v->bv_val, v->bv_len);
            ber_memfree(values);
        }
        if (attribute == "description" && !copied.empty()) description = copied.front();
    }
    ber_free(ber, 0);
    c.progress.change(description);
    return LDAP_SUCCESS;
}

int onIntermediate(ldap_sync_t* ls, LDAPMessage*, BerVarray uuids, ldap_sync_refresh_t phase) {
    Consumer& c = of(ls);
    ++c.callbacks;
    if (phase == LDAP_SYNC_CAPI_DELETES_IDSET && uuids != nullptr) {
        for (BerVarray u = uuids; u->bv_val != nullptr; ++u) c.copy.erase(std::string(u->bv_val, u->bv_len));
    }
    if (phase == LDAP_SYNC_CAPI_DONE && !c.progress.refreshed()) c.progress.ready(c.copy.size());
    return LDAP_SUCCESS;
}

int onResult(ldap_sync_t* ls, LDAPMessage*, int) {
    of(ls).ended = true;
    ++of(ls).callbacks;
    return LDAP_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    return runW9Program(argc, argv, [](const W9Args& a) {
        LDAP* ld = plainConnection(a);

        Consumer consumer(a.changes);
        std::string base = a.base;
        std::string filter = a.filter;
        ldap_sync_t ls;
        ldap_sync_initialize(&ls);
        ls.ls_base = base.data();
        ls.ls_scope = LDAP_SCOPE_SUBTREE;
        ls.ls_filter = filter.data();
        ls.ls_attrs = nullptr;  // all user attributes
        ls.ls_timeout = 1;      // seconds: a poll with nothing to read returns, as the library's idle wait does
        ls.ls_search_entry = onEntry;
        ls.ls_intermediate = onIntermediate;
        ls.ls_search_result = onResult;
        ls.ls_private = &consumer;
        ls.ls_ld = ld;
        check(ldap_sync_init(&ls, LDAP_SYNC_REFRESH_AND_PERSIST), "ldap_sync_init");
        if (!consumer.progress.refreshed()) consumer.progress.ready(consumer.copy.size());
        while (!consumer.ended) {
            const std::size_t before = consumer.callbacks;
            check(ldap_sync_poll(&ls), "ldap_sync_poll");
            if (consumer.callbacks == before && consumer.progress.idle()) break;
        }
        (void)ldap_abandon_ext(ld, ls.ls_msgid, nullptr, nullptr);
        // The strings are this program's, and so is the connection: ldap_sync_destroy frees only its own.
        ls.ls_base = nullptr;
        ls.ls_filter = nullptr;
        ls.ls_ld = nullptr;
        ldap_sync_destroy(&ls, 0);
        const Checksum digest = w9DigestOf(consumer.copy, [](const std::string& bytes) { return w9UuidText(bytes); });
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        consumer.progress.report(digest);
    });
}
