// A program on the shared library alone, as a user's program is: it says whether ICU is in the process at each
// step, so the test can see that ICU is loaded only when an ordering or an encoding needs it.
//   unicode_module_program <host> <port> <bindDn> <password> <base>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <span>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

namespace {

bool icuLoaded() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        if (line.find("libicuuc") != std::string::npos) return true;
    }
    return false;
}

void say(const std::string& step) { std::cout << step << ": " << (icuLoaded() ? "ICU" : "no ICU") << "\n"; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: unicode_module_program <host> <port> <bindDn> <password> <base>\n";
        return 2;
    }
    say("started");
    Client client;
    try {
        client.Connect(argv[1], std::stoi(argv[2]), argv[3], argv[4]);
        client.set_Encoding(Encoding::ForName("UTF-8"));  // UTF-8 by name needs no ICU either
        auto people = client.Search(argv[5], "(objectClass=person)", Scope::OneLevel);
        std::size_t bytes = 0;
        for (const auto& entry : *people) {
            for (const AttributeView& attribute : entry->get_AttributeViews()) {
                for (const std::span<const std::uint8_t> value : attribute.values) bytes += value.size();
            }
            bytes += entry->get_Attributes()->get_Item("sn")->get_Values()->get_Item(0)->get_StringValue().size();
        }
        say("connected, searched and read " + std::to_string(people->get_Count()) + " people" +
            (bytes > 0 ? "" : " without values"));

        client.set_SortLocale("sv_SE");
        people->SortBy("sn");
        std::cout << "ordered:";
        for (const auto& entry : *people) {
            std::cout << " " << entry->get_Attributes()->get_Item("sn")->get_Values()->get_Item(0)->get_StringValue();
        }
        std::cout << "\n";
        say("ordered");

        const ByteArray latin1 = Encoding::ForName("ISO-8859-1").GetBytes("\xc3\xa9");  // é
        std::printf("é in ISO-8859-1: %zu byte, %02x\n", latin1.size(), latin1.empty() ? 0U : latin1[0]);
    } catch (const LdapException& e) {
        std::cout << "LdapException: " << e.what() << "\n";
        say("after the failure");
    } catch (const std::exception& e) {
        std::cout << "exception: " << e.what() << "\n";
        say("after the failure");
    }
    client.Dispose();
    return 0;
}
