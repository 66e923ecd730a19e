// An integer as the useSSL of the form with user and password: 1 or 636 would convert to true.
#include <varnel/ldap.hpp>

void connect(Varnel::Ldap::Client& client) {
    client.Connect("ldap.example.com", "cn=user,dc=example,dc=com", "secret", true);
#ifdef VARNEL_TRAP
    client.Connect("ldap.example.com", "cn=user,dc=example,dc=com", "secret", 1);
#endif
}
