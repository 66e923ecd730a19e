// docs/connecting.md's example (region connecting): two servers tried in order, the CA set in code, a bind,
// timeouts. ctest runs it against the test server with no LDAPTLS_* variable in its environment.
#include <chrono>
#include <iostream>
#include <string>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    if (argc != 6) {
        std::cerr << "usage: readme_connecting <server1> <server2> <caFile> <bindDn> <password>\n";
        return 2;
    }
    const std::string caFile = argv[3], bindDn = argv[4], password = argv[5];

    try {
        // The guide shows this region as it is laid out here.
        // clang-format off
        // [docs:connecting]
        Client client;
        ConnectionOptions options;
        options.servers = {argv[1], argv[2]};  // tried in order, e.g. "ldaps://ldap1.example.com"
        options.tls.caFile = caFile;           // trusted by this connection only
        options.bind = SimpleBind{bindDn, password};
        options.connectTimeout = 5s;           // per server: TCP, TLS handshake and bind
        options.operationTimeout = 30s;        // every later request; abandoned when it takes longer
        options.reconnect = true;              // a lost connection is made again by the next call
        client.Connect(options);
        std::cout << client.WhoAmI() << "\n";
        // [docs-end]
        // clang-format on
        client.Disconnect();
    } catch (const LdapTlsException& e) {
        std::cerr << "TLS failed: " << e.what() << "\n";
        return 1;
    } catch (const LdapException& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
