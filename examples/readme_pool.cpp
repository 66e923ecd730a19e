// docs/services.md's example (region pool): a pool shared by threads for lookups and password checks. ctest runs
// it against the test server.
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>

using namespace Varnel::Ldap;

int main(int argc, char** argv) {
    if (argc != 8) {
        std::cerr << "usage: readme_pool <uri> <bindDn> <password> <base> <uid> <userDn> <userPassword>\n";
        return 2;
    }
    const std::string base = argv[4];
    const std::string uid = argv[5];
    try {
        // clang-format off
        // [docs:pool]
        ConnectionPoolOptions options;
        options.servers = {argv[1]};
        options.connection.bind = SimpleBind{argv[2], argv[3]};
        options.connection.operationTimeout = std::chrono::seconds(10);
        options.maxConnections = 4;
        ConnectionPool pool(options);

        // Eight threads share four connections; each lookup borrows one for its own length.
        std::atomic<int> found{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 10; ++i) {
                    found += pool.Read([&](Client& client) {  // run again once if its connection was lost
                        return client.Search(base, Filter::Equal("uid", uid).ToString())->get_Count();
                    });
                }
            });
        }
        for (auto& thread : threads) thread.join();
        std::cout << found << " lookups found the user\n";

        // A password check binds on a pooled connection, which is bound back as the pool's before it is lent
        // again.
        const AuthenticationResult login = pool.Authenticate(argv[6], argv[7]);
        std::cout << "password " << (login.authenticated ? "right" : "wrong") << "\n";
        const ConnectionPoolStatistics stats = pool.get_Statistics();
        std::cout << "at most " << options.maxConnections << " connections: " << (stats.created <= 4 ? "yes" : "no") << "\n";
        // [docs-end]
        // clang-format on
    } catch (const LdapException& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
    return 0;
}
