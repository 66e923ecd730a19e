// W2 as a whole plain program (libldap and ICU): connect, bind, ldap_search_ext_s, order the DNs by sn, then
// givenName with ICU collator sort keys (en_US, as the runner fixes for both sides), free, unbind.
#include <lber.h>
#include <ldap.h>

#include <stdexcept>
#include <string>

#include "plain_sort.hpp"
#include "process_common.hpp"

using namespace VarnelBench;

int main(int argc, char** argv) {
    return runProcess(argc, argv, [](const ProcessArgs& a) {
        if (a.mode != "sort") throw std::invalid_argument("--mode is sort");
        LDAP* ld = nullptr;
        const std::string uri = "ldap://" + a.host + ":" + std::to_string(a.port) + "/";
        if (ldap_initialize(&ld, uri.c_str()) != LDAP_SUCCESS) throw std::runtime_error("ldap_initialize");
        const int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        berval password{a.password.size(), const_cast<char*>(a.password.data())};
        int rc = ldap_sasl_bind_s(ld, a.bindDn.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr);
        if (rc != LDAP_SUCCESS) throw std::runtime_error(std::string("bind: ") + ldap_err2string(rc));
        LDAPMessage* chain = nullptr;
        rc = ldap_search_ext_s(ld, a.base.c_str(), LDAP_SCOPE_SUBTREE, a.filter.c_str(), nullptr, 0, nullptr, nullptr,
                               nullptr, LDAP_NO_LIMIT, &chain);
        if (rc != LDAP_SUCCESS) {
            ldap_msgfree(chain);
            throw std::runtime_error(std::string("search: ") + ldap_err2string(rc));
        }
        const Checksum ck = sortedDnHash(ld, chain, icu::Locale("en", "US"));
        ldap_msgfree(chain);
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        return ck;
    });
}
