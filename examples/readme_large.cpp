// docs/large-directories.md's example (regions large and views): a paged search as one collection, a stream read
// entry by entry in bounded memory, and the collection's attributes read in place. ctest runs it against the test
// server's 10,500 entries.
#include <cstdint>
#include <iostream>
#include <span>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: readme_large <host> <port> <bindDn> <password> <base>\n";
        return 2;
    }
    const std::string base = argv[5];
    try {
        Client client;
        client.Connect(argv[1], std::stoi(argv[2]), argv[3], argv[4]);

        // [docs:large]
        // Past the server's size limit: pages of 1,000, followed until the result is complete.
        SearchOptions paged;
        paged.attributes = {"cn", "mail"};
        paged.pageSize = 1000;
        auto everyone = client.Search(base, "(objectClass=inetOrgPerson)", paged);
        std::cout << everyone->get_Count() << " entries in one collection\n";

        // Entry by entry as they arrive; memory stays flat however large the result.
        std::size_t withMail = 0, mailBytes = 0;
        for (const auto& entry : client.SearchStream(base, "(objectClass=inetOrgPerson)", paged)) {
            if (!entry->get_Attributes()->Exists("mail")) continue;
            ++withMail;
            // Values read in place: a view of their bytes, no copy.
            for (const auto& value : entry->get_Attributes()->get_Item("mail")->get_Values())
                mailBytes += value->get_BinaryView().size();
        }
        // [docs-end]
        std::cout << withMail << " entries with mail, streamed, " << mailBytes << " bytes of mail\n";

        // [docs:views]
        // Every attribute and value of every entry, read in place: no object per attribute or value, no copy.
        std::size_t values = 0, bytes = 0;
        for (const auto& entry : *everyone) {
            for (const AttributeView& attribute : entry->get_AttributeViews()) {
                for (const std::span<const std::uint8_t> value : attribute.values) {
                    ++values;
                    bytes += value.size();
                }
            }
        }
        // [docs-end]
        std::cout << values << " values of cn and mail, " << bytes << " bytes, read in place\n";
    } catch (const LdapException& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
