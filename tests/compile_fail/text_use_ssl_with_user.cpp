// A text as the useSSL of the form with user and password: even "false" would convert to true.
#include <string>

#include <varnel/ldap.hpp>

void connect(Varnel::Ldap::Client& client, const std::string& user) {
    client.Connect("ldap.example.com", user, "secret", false);
#ifdef VARNEL_TRAP
    client.Connect("ldap.example.com", user, "secret", "false");
#endif
}
