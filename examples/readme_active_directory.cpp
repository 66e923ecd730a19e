// docs/active-directory.md's example and the README's: connect to Active Directory over LDAPS with its CA,
// read a group's members (all of them, however many AD sends at once), a user's GUID and SID, and change the
// user's own password, naming AD's reason when it refuses. ctest runs it against a throwaway Samba domain.
#include <iostream>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: readme_active_directory <ldapsUri> <caFile> <userPrincipalName> <password> <baseDn> "
                     "<groupDn> <newPassword>\n";
        return 2;
    }
    const std::string uri = argv[1], caFile = argv[2], upn = argv[3], password = argv[4], base = argv[5],
                      groupDn = argv[6], newPassword = argv[7];
    try {
        // clang-format off
        // [docs:connect]
        ConnectionOptions options;
        options.servers = {uri};                       // "ldaps://dc1.example.com"
        options.tls.caFile = caFile;                   // the domain's CA
        options.bind = SimpleBind{upn, password};      // "ada@example.com", a DN or "EXAMPLE\\ada"
        Client client;
        try {
            client.Connect(options);
        } catch (const LdapNetworkLibraryException& e) {
            const auto ad = e.get_ActiveDirectoryDiagnostic();  // AD's "data 52e" and friends, named
            if (ad && ad->bindReason) std::cout << "bind refused: " << ToString(*ad->bindReason) << "\n";
            return 1;
        }
        // [docs-end]

        // [docs:members]
        // A group of more than 1,500 members arrives in ranges; the library asks for the rest, so member holds
        // every one of them (and a change of one member sends exactly that change).
        auto group = client.Search(groupDn, "(objectClass=group)", Scope::Base, {"member"}, 30)->get_Item(0);
        std::cout << "members: " << group->get_Attributes()->get_Item("member")->get_Values()->get_Count() << "\n";
        // [docs-end]

        // [docs:identity]
        auto user = client.Search(base, Filter::Equal("userPrincipalName", upn).ToString(), Scope::SubTree,
                                  {"objectGUID", "objectSid"}, 30)->get_Item(0);
        auto attributes = user->get_Attributes();
        const ObjectGuid guid = ObjectGuid::FromBytes(attributes->get_Item("objectGUID")->get_Values()->get_Item(0)->get_BinaryView());
        const SecurityIdentifier sid = SecurityIdentifier::FromBytes(attributes->get_Item("objectSid")->get_Values()->get_Item(0)->get_BinaryView());
        std::cout << "guid: " << guid.ToString() << "\nsid: " << sid.ToString() << "\nrid: " << sid.get_Rid().value_or(0) << "\n";
        // The GUID stays when the user is renamed or moved: store it, and find the user by it.
        auto again = client.Search(base, guid.ToFilter().ToString(), Scope::SubTree, {"cn"}, 30);
        std::cout << "found by guid: " << again->get_Item(0)->get_DN() << "\n";
        // [docs-end]

        // [docs:password]
        // A user's own change: the old password deleted and the new one added in one request, over TLS.
        try {
            client.Modify(user->get_DN(), ActiveDirectoryPasswordChange(password, newPassword));
            std::cout << "password changed\n";
        } catch (const LdapNetworkLibraryException& e) {
            const auto ad = e.get_ActiveDirectoryDiagnostic();
            if (ad && ad->code == 0x52D) std::cout << "refused by the password policy\n";
            else if (ad && ad->code == 0x56) std::cout << "refused: the old password is wrong\n";
            else throw;
        }
        // [docs-end]
        // clang-format on
    } catch (const std::exception& e) {
        std::cerr << "readme_active_directory: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
