// The README's controls example, run as its own program against the test server: the login reports the days
// the password has left under the fixture's expiry policy (just under 30 days), the sorted window is the one an
// independent sort gives, and the conditional change is refused and leaves the server as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

TEST(ReadmeControlsTest, ReportsThePolicyTheWindowAndTheRefusedChange) {
    SlapdServer& server = SlapdServer::instance();
    const std::string base = server.uniqueSubtree("readme-controls");
    const std::string user = "cn=Pat Login," + server.uniquePolicySubtree("readme-controls");
    server.ldapadd("dn: " + user +
                   "\nobjectClass: inetOrgPerson\ncn: Pat Login\nsn: Login\ndescription: as read\n"
                   "userPassword: pat-secret\npwdPolicySubentry: " +
                   server.policyDn("expiry") + "\n");
    for (const char* cn : {"carol", "Alice", "dave", "Bob"}) {
        server.ldapadd("dn: cn=" + std::string(cn) + "," + base + "\nobjectClass: person\ncn: " + cn + "\nsn: x\n");
    }
    const std::vector<std::string> command{VARNEL_README_CONTROLS,
                                           server.host(),
                                           std::to_string(server.port()),
                                           server.rootDn(),
                                           server.rootPassword(),
                                           base,
                                           user,
                                           "pat-secret"};
    const auto run = TestSupport::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);
    // Sorted without regard to case: Alice, Bob, carol, dave; the 2nd and one on each side.
    EXPECT_EQ(run.out,
              "password expires in 29 days\nAlice\nBob\ncarol\nof 4\nnot changed: assertionFailed; still as read\n");
    EXPECT_NE(server.ldapsearch(user, "base", "(description=changed meanwhile)"), "");
}

}  // namespace
}  // namespace Varnel::Ldap
