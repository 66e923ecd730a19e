// W1 as a whole plain libldap program, linked with libldap alone: connect, bind, ldap_search_ext_s, read
// every byte of every value of every attribute of every entry (--mode values: the classic calls; --mode ber:
// the in-place walk), free the result, unbind. --mode connect stops after the bind.
#include <lber.h>
#include <ldap.h>

#include <stdexcept>
#include <string>

#include "plain_walk.hpp"
#include "process_common.hpp"

using namespace VarnelBench;

int main(int argc, char** argv) {
    return runProcess(argc, argv, [](const ProcessArgs& a) {
        if (a.mode != "connect" && a.mode != "values" && a.mode != "ber") {
            throw std::invalid_argument("--mode is connect, values or ber");
        }
        const PlainWalk walk = a.mode == "ber" ? PlainWalk::ber : PlainWalk::values;
        LDAP* ld = nullptr;
        const std::string uri = "ldap://" + a.host + ":" + std::to_string(a.port) + "/";
        if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) throw std::runtime_error("ldap_initialize");
        const int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        berval password{a.password.size(), const_cast<char*>(a.password.data())};
        int rc = ldap_sasl_bind_s(ld, a.bindDn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string("bind: ") + ldap_err2string(rc));
        Checksum ck;
        if (a.mode == "connect") {
            ldap_unbind_ext_s(ld, nullptr, nullptr);
            return ck;
        }
        LDAPMessage* chain = nullptr;
        rc = ldap_search_ext_s(ld, a.base.c_str(), LDAP_SCOPE_SUBTREE, a.filter.c_str(), nullptr, 0, nullptr, nullptr,
                               nullptr, LDAP_NO_LIMIT, &chain);
        if (rc != LDAP_SUCCESS) {
            ldap_msgfree(chain);
            throw std::runtime_error(std::string("search: ") + ldap_err2string(rc));
        }
        for (LDAPMessage* e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
            readEntry(walk, ld, e, ck);
        }
        ldap_msgfree(chain);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return ck;
    });
}
