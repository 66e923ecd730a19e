// The README's controls example (region login) and docs/controls.md's (regions sorted, conditional): a login
// that reports the password policy's state, a sorted window of a list, a change made only if the entry still
// holds what was read. ctest runs it against the test server.
#include <chrono>
#include <iostream>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: readme_controls <host> <port> <bindDn> <password> <base> <userDn> <userPassword>\n";
        return 2;
    }
    const std::string base = argv[5];
    const std::string userDn = argv[6];
    const std::string password = argv[7];
    try {
        Client client;
        client.Connect(argv[1], std::stoi(argv[2]), argv[3], argv[4]);

        // clang-format off
        // [docs:login]
        // One bind on the open connection, with the password policy control; the connection is bound back
        // as it was afterwards. A wrong password is an answer, not an exception.
        const AuthenticationResult login = client.Authenticate(userDn, password);
        const auto policy = PasswordPolicyState::From(login.controls);
        if (!login.authenticated) {
            std::cout << "login refused";
            if (policy && policy->error) std::cout << ": " << ToString(*policy->error);
            std::cout << "\n";
        } else if (policy && policy->expiresIn) {
            const auto days = std::chrono::duration_cast<std::chrono::days>(*policy->expiresIn).count();
            std::cout << "password expires in " << days << " days\n";
        } else if (policy && policy->graceLoginsRemaining) {
            std::cout << "password expired: " << *policy->graceLoginsRemaining << " logins left\n";
        } else {
            std::cout << "logged in\n";
        }
        // [docs-end]

        // [docs:sorted]
        // The server sorts (RFC 2891) and hands out a window of the sorted list (virtual list view): the
        // entries around the 2nd, one before it and one after.
        SearchOptions options;
        options.scope = Scope::OneLevel;
        options.attributes = {"cn"};
        const ServerSortKey byName[] = {{"cn", SortDirection::Ascending, "caseIgnoreOrderingMatch"}};
        VirtualListViewRequest window;
        window.offset = 2;
        window.beforeCount = 1;
        window.afterCount = 1;
        options.controls = {Controls::ServerSort(byName, true), Controls::VirtualListView(window)};
        const auto page = client.Search(base, "(objectClass=person)", options);
        for (const auto& person : page) std::cout << person->get_Attributes()->get_Item("cn")->get_Values()->get_Item(0)->get_StringValue() << "\n";
        if (const auto view = VirtualListViewResult::From(page->get_ResponseControls())) {
            std::cout << "of " << view->contentCount << "\n";
        }
        // [docs-end]

        // [docs:conditional]
        // Changed only if the entry still holds what was read (an assertion, RFC 4528). A write-through change
        // takes the controls attached to the client's next request, and no other request sees them.
        auto entry = client.Search(userDn, "(objectClass=*)", Scope::Base)->get_Item(0);
        auto description = entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
        const std::string read = description->get_StringValue();
        client.Modify(userDn, {Modification::Replace("description", {"changed meanwhile"})});  // someone else
        try {
            auto attached = client.AttachControls({Controls::Assertion(Filter::Equal("description", read).ToString())});
            description->set_StringValue("my change");
        } catch (const LdapNetworkLibraryException& e) {
            // assertionFailed: nothing changed, on the server or in memory.
            std::cout << "not changed: " << ResultCodeName(*e.get_Code()) << "; still " << description->get_StringValue() << "\n";
        }
        // [docs-end]
        // clang-format on
    } catch (const LdapException& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
