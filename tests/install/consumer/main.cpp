#include <cstdio>
#include <iostream>

#include <varnel/ldap.hpp>

int main() {
    Varnel::Ldap::Client client;
    std::cout << client.About() << "\n";
    // An encoding other than UTF-8 needs the library's Unicode module, installed beside the library.
    const Varnel::Ldap::ByteArray latin1 = Varnel::Ldap::Encoding::ForName("ISO-8859-1").GetBytes("\xc3\xa9");
    std::printf("ISO-8859-1: %02x\n", latin1.size() == 1 ? latin1[0] : 0U);
    std::fflush(stdout);
    try {
        client.Disconnect();
    } catch (const Varnel::Ldap::InvalidStateException& e) {
        std::cout << e.what() << "\n";
        return 0;
    }
    return 1;
}
