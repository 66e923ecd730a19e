// An integer as the useSSL of the form with a port: 0 or 1 would convert to a bool without a word.
#include <varnel/ldap.hpp>

void connect(Varnel::Ldap::Client& client) {
    client.Connect("ldap.example.com", 636, "cn=user,dc=example,dc=com", "secret", true);
#ifdef VARNEL_TRAP
    client.Connect("ldap.example.com", 636, "cn=user,dc=example,dc=com", "secret", 1);
#endif
}
