// docs/batches.md's example (region batch): changes pipelined on one connection, each result told apart, and entries
// that follow their own requests. ctest runs it against the test server.
#include <iostream>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: readme_batch <host> <port> <bindDn> <password> <base>\n";
        return 2;
    }
    const std::string base = argv[5];
    try {
        Client client;
        client.Connect(argv[1], std::stoi(argv[2]), argv[3], argv[4]);

        // [docs:batch]
        // Sent without waiting for each answer, at most 32 unanswered (BatchOptions::maxInFlight). The modify
        // of an entry waits for its add: requests on the same or related DNs go one after the other.
        Batch batch(client);
        for (int i = 1; i <= 3; ++i) {
            const std::string cn = "Batch Person " + std::to_string(i);
            batch.Add("cn=" + cn + "," + base, {Modification::Add("objectClass", {"inetOrgPerson"}),
                                                Modification::Add("cn", {cn}), Modification::Add("sn", {"Person"})});
            batch.Modify("cn=" + cn + "," + base, {Modification::Replace("description", {"Imported in a batch"})});
        }
        batch.Modify("cn=Nobody," + base, {Modification::Replace("description", {"Never there"})});

        // One result per request, in the order added; a refusal stops nothing.
        const std::vector<BatchResult> results = batch.Run();
        for (std::size_t i = 0; i < results.size(); ++i) {
            const BatchResult& r = results[i];
            switch (r.outcome) {
                case BatchOutcome::Succeeded:
                    break;
                case BatchOutcome::Refused:  // nothing of it was applied
                    std::cout << "request " << i << " refused: " << ResultCodeName(r.get_Code()) << ", exists up to "
                              << r.get_MatchedDN().value_or("") << "\n";
                    break;
                case BatchOutcome::Unknown:  // sent, never answered: search to learn whether it was applied
                case BatchOutcome::NotSent:  // the batch stopped first (connection lost, timeout)
                    std::cout << "request " << i << " unfinished: " << r.message << "\n";
                    break;
            }
        }

        // Entries of a search follow their own request once the server has accepted it.
        auto people = client.Search(base, "(description=Imported in a batch)", Scope::OneLevel);
        std::cout << people->get_Count() << " imported\n";
        for (const auto& person : people) batch.Delete(*person);
        std::size_t deleted = 0;
        for (const BatchResult& r : batch.Run()) deleted += r.outcome == BatchOutcome::Succeeded ? 1 : 0;
        std::cout << deleted << " deleted\n";
        // [docs-end]
    } catch (const LdapException& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
