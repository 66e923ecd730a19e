// A user DN where useSSL goes: the pointer would convert to true and bind anonymously over LDAPS.
#include <varnel/ldap.hpp>

void connect(Varnel::Ldap::Client& client) {
    client.Connect("ldap.example.com", "cn=user,dc=example,dc=com", "secret");
#ifdef VARNEL_TRAP
    client.Connect("ldap.example.com", "cn=user,dc=example,dc=com");
#endif
}
