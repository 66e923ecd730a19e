// The six forms of Connect, with string literals, std::string and std::optional<std::string>, and a bool
// held in a variable: all of them compile next to the deleted overloads that guard useSSL.
#include <optional>
#include <string>

#include <varnel/ldap.hpp>

using Varnel::Ldap::Client;

// String literals decay to const char*, which would convert to bool without a word, so these calls
// must still reach the intended overloads and not the deleted ones that guard useSSL; each flag is
// passed as a real bool literal.
void literals(Client& client) {
    client.Connect("ldap.example.com");
    client.Connect("ldap.example.com", true);
    client.Connect("ldap.example.com", "cn=user,dc=example,dc=com", "secret");
    client.Connect("ldap.example.com", "cn=user,dc=example,dc=com", "secret", true);
    client.Connect("ldap.example.com", 389, "cn=user,dc=example,dc=com", "secret");
    client.Connect("ldap.example.com", 636, "cn=user,dc=example,dc=com", "secret", true);
}

// The port is an int held in a variable, not a literal, so the choice of overload rests on its
// type alone; the flag is the literal false.
void strings(Client& client, const std::string& host, const std::string& user, const std::string& password,
             int port) {
    client.Connect(host);
    client.Connect(host, false);
    client.Connect(host, user, password);
    client.Connect(host, user, password, false);
    client.Connect(host, port, user, password);
    client.Connect(host, port, user, password, false);
}

// useSSL comes as a const bool&, so a bool held in a variable, and not only a literal, passes the
// guards.
void optionals(Client& client, const std::optional<std::string>& host, const std::optional<std::string>& user,
               const std::optional<std::string>& password, const bool& useSSL) {
    client.Connect(host);
    client.Connect(host, useSSL);
    client.Connect(host, user, password);
    client.Connect(host, user, password, useSSL);
    client.Connect(host, 389, user, password);
    client.Connect(host, 636, user, password, useSSL);
    // std::nullopt for user and password, alone here and with the port -1 on the next line, still
    // compiles next to the guarded forms.
    client.Connect(host, std::nullopt, std::nullopt);
    client.Connect(host, -1, std::nullopt, std::nullopt, useSSL);
}
