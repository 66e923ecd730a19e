// A port where useSSL goes: it would convert to true and connect with LDAPS to port 636.
#include <varnel/ldap.hpp>

void connect(Varnel::Ldap::Client& client) {
    client.Connect("ldap.example.com", true);
#ifdef VARNEL_TRAP
    client.Connect("ldap.example.com", 389);
#endif
}
