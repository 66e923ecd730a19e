// The typical use of Varnel LDAP, step by step, against a directory whose people live below <baseDn>.
// scripts/demo runs it against a throwaway local slapd.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

namespace {

// Returns "-" when the attribute is absent or has no values, so every column of the people listing
// prints something; otherwise only the first value is shown.
std::string firstValue(const std::shared_ptr<Entry>& entry, const std::string& name) {
    auto attribute = entry->get_Attributes()->get_Item(name);
    if (!attribute || attribute->get_Values()->get_Count() == 0) return "-";
    return attribute->get_Values()->get_Item(0)->get_StringValue();
}

// Joins every value with " | " between them, so an attribute with no values gives an empty string
// and one with values "a" and "b" gives "a | b".
std::string allValues(const std::shared_ptr<Attribute>& attribute) {
    std::string out;
    for (const auto& value : attribute->get_Values()) {
        if (!out.empty()) out += " | ";
        out += value->get_StringValue();
    }
    return out;
}

// What the server holds now: a fresh search of one entry, printed attribute by attribute.
void showOnServer(Client& client, const std::string& dn, const std::vector<std::string>& names) {
    // A Base-scope search at the entry's own DN, asking only for the named attributes, so the
    // output shows the server's copy rather than the object the demo has been changing.
    auto found = client.Search(dn, "(objectClass=*)", Scope::Base, names);
    auto entry = found->get_Item(0);
    std::cout << "    server holds " << entry->get_DN() << "\n";
    for (const auto& attribute : entry->get_Attributes()) {
        std::cout << "      " << attribute->get_Name() << ": " << allValues(attribute) << "\n";
    }
}

// Prints a blank line and a "== title" banner before each stage of the demo.
void step(const std::string& title) { std::cout << "\n== " << title << "\n"; }

// A loopback port where the kernel accepts connections and nobody ever answers: what a hung server looks like.
class SilentServer {
public:
    SilentServer() {
        // Binding to loopback with the port left at zero lets the kernel pick a free port, which
        // getsockname then reads back.
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The short-circuit order matters: a failed socket() is caught before bind is tried on a
        // negative descriptor, and each later call runs only if the earlier one succeeded.
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(m_fd, 8) != 0 || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot open a listening socket");
        }
        // The port comes back in network byte order and is converted before clients are given it.
        m_port = ntohs(address.sin_port);
    }
    // Copying is deleted so that only one object owns the descriptor and the destructor closes it
    // once.
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() { ::close(m_fd); }
    int port() const { return m_port; }

private:
    int m_fd = -1;
    int m_port = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Seven arguments plus the program name; a wrong count exits with 2, while failures inside the
    // try exit with 1.
    if (argc != 8) {
        std::cerr << "usage: demo <host> <port> <ldapsPort> <caFile> <bindDn> <password> <baseDn>\n";
        return 2;
    }
    const std::string host = argv[1], caFile = argv[4], bindDn = argv[5], password = argv[6], base = argv[7];
    const int port = std::stoi(argv[2]);
    const int ldapsPort = std::stoi(argv[3]);

    try {
        Client client;
        step("The client");
        std::cout << client.About() << "\n";
        // The cast makes the stream print the protocol version as an integer whatever its
        // underlying type.
        std::cout << "settings: protocol version " << static_cast<int>(client.get_ProtocolVersion())
                  << ", search size limit " << client.get_SearchSizeLimit() << " (0 = none), encoding "
                  << client.get_Encoding().get_Name() << "\n";

        step("A refused bind is an exception");
        {
            // A separate client, so the main client is untouched by the refused bind; it is
            // disposed whether or not the exception was caught here.
            Client intruder;
            try {
                intruder.Connect(host, port, bindDn, "not the password");
            } catch (const LdapNetworkLibraryException& e) {
                // value_or(0) prints 0 when the exception carries no result code.
                std::cout << "LdapNetworkLibraryException: \"" << e.what() << "\" (result code "
                          << e.get_ResultCode().value_or(0) << ")\n";
            }
            intruder.Dispose();
        }

        step("A server that accepts connections and never answers");
        {
            // Declared before the client, so the listening socket outlives it: locals are
            // destroyed in reverse order and the client goes first.
            SilentServer silent;
            ConnectionOptions hung;
            hung.servers = {"ldap://127.0.0.1:" + std::to_string(silent.port())};
            hung.connectTimeout = std::chrono::seconds(1);
            Client patient;
            // The clock starts before Connect, so the printed wait covers the whole attempt up to
            // the one-second connectTimeout.
            const auto start = std::chrono::steady_clock::now();
            try {
                patient.Connect(hung);
            } catch (const LdapTimeoutException& e) {
                const auto waited =
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                std::cout << "LdapTimeoutException after " << waited.count() << " ms: \"" << e.what()
                          << "\" (result code " << e.get_ResultCode().value_or(0) << ")\n";
            }
        }

        step("Connect over LDAPS with the CA set in code, and bind");
        ConnectionOptions options;
        options.servers = {"ldaps://" + host + ":" + std::to_string(ldapsPort)};
        options.tls.caFile = caFile;  // this connection trusts this CA; nothing process-wide changes
        options.bind = SimpleBind{bindDn, password};
        options.operationTimeout = std::chrono::seconds(30);
        client.Connect(options);
        std::cout << "bound to " << options.servers.front() << ", the server says we are \"" << client.WhoAmI()
                  << "\", negotiated protocol version " << static_cast<int>(client.get_ConnectedVersion()) << "\n";

        step("Search the subtree for people, ordered by sn then givenName");
        auto people = client.Search(base, "(objectClass=inetOrgPerson)", Scope::SubTree,
                                    {"cn", "sn", "givenName", "mail", "telephoneNumber"});
        people->SortBy("sn");
        people->SortBy("givenName");
        std::cout << people->get_Count() << " entries\n";
        for (const auto& person : people) {
            std::cout << "  " << firstValue(person, "sn") << ", " << firstValue(person, "givenName") << "  <"
                      << firstValue(person, "mail") << ">  " << person->get_DN() << "\n";
        }
        // Checked after the listing because every later step works on the first person found; with
        // none, the demo stops with exit code 1.
        if (people->get_Count() == 0) {
            std::cerr << "no people below " << base << "\n";
            return 1;
        }

        auto person = (*people)[0];
        const std::string dn = person->get_DN();
        auto attributes = person->get_Attributes();

        step("Change a value of " + dn);
        auto mail = attributes->get_Item("mail");
        // The fresh search printed next shows what the server holds after this assignment to the
        // object's first mail value.
        mail->get_Values()->get_Item(0)->set_StringValue("changed@example.com");
        std::cout << "    the object now reads: " << allValues(mail) << "\n";
        showOnServer(client, dn, {"mail"});

        step("Add a value, and add an attribute");
        mail->get_Values()->Add("second@example.com");
        attributes->Add("description", "Added through Varnel LDAP");
        showOnServer(client, dn, {"mail", "description"});

        step("A refused change leaves the objects as they were");
        try {
            // The catch prints the value count and values again, so the output shows whether the
            // refused Add left the object's values as they were.
            mail->get_Values()->Add("second@example.com");  // the server has this value already
        } catch (const LdapNetworkLibraryException& e) {
            std::cout << "    refused: \"" << e.what() << "\"; the object still holds "
                      << mail->get_Values()->get_Count() << " values: " << allValues(mail) << "\n";
        }

        step("Add a new entry and get it back");
        NameValueCollection newPerson;
        newPerson.Add("objectClass", "inetOrgPerson");
        newPerson.Add("cn", "Demo Person");
        newPerson.Add("sn", "Person");
        newPerson.Add("givenName", "Demo");
        newPerson.Add("mail", "demo@example.com");
        auto created = client.AddNewEntry("cn=Demo Person," + base, newPerson);
        std::cout << "    created " << created->get_DN() << " with " << created->get_Attributes()->get_Count()
                  << " attributes as the server returned them\n";

        step("Rename it, then move it under a new organisational unit");
        // Rename is given only the new RDN; the printed DN and cn show the result as the object
        // reads it.
        created->Rename("cn=Demo Renamed");
        std::cout << "    renamed: " << created->get_DN() << ", cn now reads \""
                  << allValues(created->get_Attributes()->get_Item("cn")) << "\"\n";
        NameValueCollection archive;
        archive.Add("objectClass", "organizationalUnit");
        archive.Add("ou", "Demo Archive");
        // The organisational unit is created first so that the entry has an existing parent to
        // move under, and its DN is taken as the server returned it.
        auto archiveUnit = client.AddNewEntry("ou=Demo Archive," + base, archive);
        created->Move(archiveUnit->get_DN());
        std::cout << "    moved: " << created->get_DN() << "\n";
        showOnServer(client, created->get_DN(), {"cn", "sn"});

        step("Delete it");
        // The moved entry is deleted before its unit, because LDAP refuses to delete an entry that
        // still has children.
        created->Delete();
        archiveUnit->Delete();
        // The filter matches on cn only, so the unit (named by ou) would not be counted either
        // way.
        auto gone = client.Search(base, "(cn=Demo*)");
        std::cout << "    entries named Demo* on the server: " << gone->get_Count() << "\n";

        step("Disconnect");
        // After Disconnect the search is expected to throw InvalidStateException; should it return
        // instead, the count is printed with a note that this cannot be.
        client.Disconnect();
        try {
            auto after = client.Search(base, "(objectClass=*)");
            std::cout << "    " << after->get_Count() << " entries, which cannot be\n";
        } catch (const InvalidStateException& e) {
            std::cout << "    a search now gives InvalidStateException: \"" << e.what() << "\"\n";
        }
        // Dispose follows Disconnect, as the other clients in this demo also end with Dispose.
        client.Dispose();
    } catch (const LdapNetworkLibraryException& e) {
        std::cerr << "LDAP error " << e.get_ResultCode().value_or(0) << ": " << e.what() << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
