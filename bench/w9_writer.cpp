// W9's writer, a process of its own so that its CPU is not the consumer's: --changes modifies of the W9 entries
// (change k replaces the description of entry k modulo --entries with w9ChangeText(token, k)), sent with
// ldap_modify_ext and at most --window of them in flight, each result read and checked. Prints
// "written=N seconds=S". A window below the number of entries keeps one modify at a time on each entry, so
// that the server applies each entry's changes in the order they were sent.
#include <lber.h>
#include <ldap.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "w9_common.hpp"
#include "w9_plain_connection.hpp"

using namespace VarnelBench;

int main(int argc, char** argv) {
    return runW9Program(argc, argv, [](const W9Args& a) {
        if (a.entries == 0 || a.window == 0 || a.window >= a.entries) {
            throw std::invalid_argument("--window must be at least 1 and below --entries");
        }
        LDAP* ld = plainConnection(a);
        std::vector<std::string> dns;
        for (std::size_t i = 0; i < a.entries; ++i) {
            char uid[32];
            std::snprintf(uid, sizeof uid, "uid=w9-%03zu,", i);
            dns.push_back(uid + a.base);
        }
        char type[] = "description";
        const auto start = std::chrono::steady_clock::now();
        std::size_t sent = 0;
        std::size_t done = 0;
        while (done < a.changes) {
            while (sent < a.changes && sent - done < a.window) {
                std::string text = w9ChangeText(a.token, sent);
                berval value{text.size(), text.data()};
                berval* values[] = {&value, nullptr};
                LDAPMod mod{};
                mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
                mod.mod_type = type;
                mod.mod_bvalues = values;
                LDAPMod* mods[] = {&mod, nullptr};
                int msgid = 0;
                check(ldap_modify_ext(ld, dns[sent % a.entries].c_str(), mods, nullptr, nullptr, &msgid),
                      "ldap_modify_ext");
                ++sent;
            }
            LDAPMessage* result = nullptr;
            if (ldap_result(ld, LDAP_RES_ANY, LDAP_MSG_ONE, nullptr, &result) != LDAP_RES_MODIFY) {
                ldap_msgfree(result);
                throw std::runtime_error("ldap_result: no modify result");
            }
            int rc = LDAP_OTHER;
            check(ldap_parse_result(ld, result, &rc, nullptr, nullptr, nullptr, nullptr, 1), "ldap_parse_result");
            check(rc, "a modify");
            ++done;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ldap_unbind_ext_s(ld, nullptr, nullptr);
        std::cout << "written=" << done << " seconds=" << seconds << "\n" << std::flush;
    });
}
