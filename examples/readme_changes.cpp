// docs/toolkit.md's example of several changes at once (region changes): an Active Directory style password change and
// another change in one request, a compare, a password the server generates, and the root DSE, over a connection
// StartTLS protects. ctest runs it against the test server.
#include <algorithm>
#include <iostream>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    if (argc != 7) {
        std::cerr << "usage: readme_changes <ldap://host:port> <caFile> <bindDn> <password> <userDn> <userPassword>\n";
        return 2;
    }
    const std::string userDn = argv[5], oldPassword = argv[6];
    try {
        // [docs:changes]
        // Passwords cross this connection: StartTLS protects it before the bind (many servers refuse a
        // password change over plain LDAP, with 13, confidentiality required).
        ConnectionOptions options;
        options.servers = {argv[1]};
        options.tls.mode = TlsMode::StartTls;
        options.tls.caFile = argv[2];
        options.bind = SimpleBind{argv[3], argv[4]};
        Client client;
        client.Connect(options);

        // What the server offers: its root DSE.
        auto rootDse = client.GetRootDse();
        bool paging = false;
        for (const auto& control : rootDse->get_Attributes()->get_Item("supportedControl")->get_Values())
            paging = paging || control->get_StringValue() == "1.2.840.113556.1.4.319";
        std::cout << "paged results: " << (paging ? "yes" : "no") << "\n";

        // Several changes in one request: all are applied, or none.
        auto user = client.Search(userDn, "(objectClass=*)", Scope::Base)->get_Item(0);
        user->Modify({
            Modification::Delete("userPassword", {oldPassword}),  // refused unless it is the current one
            Modification::Add("userPassword", {"Correct-Horse-7"}),
            Modification::Replace("description", {"Password changed"}),
        });
        // The objects in memory follow: no need to search again.
        std::cout << user->get_Attributes()->get_Item("description")->get_Values()->get_Item(0)->get_StringValue()
                  << "\n";
        // The server compares by the attribute's own rule.
        std::cout << "compare: " << std::boolalpha << user->Compare("userPassword", std::string("Correct-Horse-7"))
                  << "\n";

        // Or let the server make one up (RFC 3062).
        const std::optional<std::string> generated = client.ModifyPassword(userDn, std::nullopt, std::nullopt);
        std::cout << "generated: " << (generated && !generated->empty() ? "yes" : "no") << "\n";
        // [docs-end]
    } catch (const LdapException& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
