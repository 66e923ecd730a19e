// docs/ldif.md's example (region ldif): a subtree written as LDIF, change records applied, and a refusal told
// apart by its code's name. ctest runs it against the test server.
#include <iostream>
#include <sstream>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: readme_ldif <host> <port> <bindDn> <password> <base>\n";
        return 2;
    }
    const std::string base = argv[5];
    try {
        Client client;
        client.Connect(argv[1], std::stoi(argv[2]), argv[3], argv[4]);

        // The guide shows this region as it is laid out here.
        // clang-format off
        // [docs:ldif]
        // A subtree as LDIF, entry by entry as the server sends them: what ldapsearch -LLL writes.
        LdifWriter writer(std::cout);
        writer.Write(client.SearchStream(base, "(objectClass=*)"));

        // Change records, each checked whole before it is sent.
        std::istringstream changes("dn: cn=Dana Example," + base + "\n"
                                   "changetype: add\n"
                                   "objectClass: inetOrgPerson\n"
                                   "cn: Dana Example\n"
                                   "sn: Example\n"
                                   "\n"
                                   "dn: cn=Dana Example," + base + "\n"
                                   "changetype: modify\n"
                                   "replace: description\n"
                                   "description: Imported\n"
                                   "-\n");
        std::cout << ApplyLdif(client, changes) << " records applied\n";

        // A refusal by name; the matched DN says how much of the name exists.
        try {
            auto missing = client.Search("ou=missing," + base, "(objectClass=*)");
            std::cout << missing->get_Count() << " entries\n";
        } catch (const LdapNetworkLibraryException& e) {
            if (e.get_Code() == ResultCode::NoSuchObject) {
                std::cout << ResultCodeName(*e.get_Code()) << ", exists up to " << e.get_MatchedDN().value_or("")
                          << "\n";
            }
        }
        // [docs-end]
        // clang-format on
    } catch (const LdapException& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
