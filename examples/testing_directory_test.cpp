// docs/testing.md's examples: a test of code that uses the library, against a private slapd that
// Varnel::LdapTesting starts for the test program (region testing-gtest), and Testing::Slapd without
// GoogleTest (region testing-slapd). ctest's install_consumer builds this file against the installed package
// and runs its test; the function without GoogleTest is compiled, never called (it would start servers of
// its own, from files this file does not ship).
// [docs:testing-gtest]
#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/gtest.hpp>
using namespace Varnel::Ldap;

auto* const directory = Testing::AddSlapdEnvironment(Testing::SlapdOptions{
    .ldif = {"dn: dc=example,dc=com\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Example\n"}});

TEST(Directory, FindsWhatWasAdded) {
    Testing::Slapd& server = directory->get_Server();
    server.Add("dn: cn=Ada,dc=example,dc=com\nobjectClass: person\ncn: Ada\nsn: Lovelace\n");
    ConnectionOptions options;
    options.servers = {server.get_LdapsUri()};
    options.tls.caFile = server.get_CaFile();  // trust the server's throwaway CA, in code
    options.bind = SimpleBind{server.get_RootDn(), server.get_RootPassword()};
    Client client;
    client.Connect(options);
    EXPECT_EQ(client.Search("dc=example,dc=com", "(sn=Lovelace)", Scope::SubTree)->get_Count(), 1);
}
// [docs-end]

[[maybe_unused]] static void withoutGoogleTest() {
    // [docs:testing-slapd]
    Testing::SlapdOptions options;
    options.suffix = "dc=shop,dc=test";  // root DN: cn=Manager,<suffix>
    options.rootPassword = "s3cret";
    options.schemas = {"core", "cosine", "inetorgperson"};          // the default adds nis
    options.configLines = {"access to * by users read by * none"};  // ACLs, limits, overlays
    options.ldifFiles = {"tests/data/shop.ldif"};                   // loaded with slapadd before start
    Testing::Slapd shop(options);
    shop.Modify("dn: cn=Ada,dc=shop,dc=test\nchangetype: modify\nreplace: sn\nsn: King\n");
    shop.Freeze();  // SIGSTOP: connections are taken, nothing is answered (timeout tests)
    shop.Resume();
    shop.Restart();  // a new process on the same ports with the same data
    // [docs-end]
}
