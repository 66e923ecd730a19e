// docs/toolkit.md's filters and DNs example (region filters-dn): a name typed by a user becomes an RDN value
// and a filter value, and can change neither the DN nor the filter. ctest runs it against the test server
// with a name full of special characters.
#include <iostream>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: readme_filters_dn <host> <port> <bindDn> <password> <base> <name>\n";
        return 2;
    }
    const std::string base = argv[5];
    const std::string name = argv[6];  // typed by a user: any characters at all
    try {
        Client client;
        client.Connect(argv[1], std::stoi(argv[2]), argv[3], argv[4]);

        // [docs:filters-dn]
        // The name is one RDN value, escaped where needed: the new entry lands directly below base.
        const DistinguishedName dn = DistinguishedName(base).Child(Rdn("cn", name));
        client.AddNewEntry(dn.ToString(), {{"objectClass", "inetOrgPerson"}, {"cn", name}, {"sn", "Example"}});

        // The same name in a filter matches that value and nothing else.
        const Filter filter = Filter::Equal("objectClass", "inetOrgPerson") && Filter::Equal("cn", name);
        std::cout << filter.ToString() << "\n";
        for (const auto& entry : client.Search(base, filter, Scope::OneLevel)) {
            // The server spells DNs its own way; as DistinguishedName values they are the same name.
            std::cout << entry->get_DN() << (entry->get_DistinguishedName() == dn ? " is " : " is not ")
                      << "the DN added\n";
        }
        // [docs-end]
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
