// The README's "Several changes at once" example, run as its own program against the test server over
// StartTLS: the password changed in one request with the description, checked by binding, and a refused first
// step that changes nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

bool bindsWith(SlapdServer& server, const std::string& dn, const std::string& password) {
    const auto run = TestSupport::runProcess({"ldapwhoami", "-x", "-H", server.uri(), "-D", dn, "-w", password});
    return run.ok();
}

TEST(ReadmeChangesTest, ChangesAllAtOnceOrNothing) {
    SlapdServer& server = SlapdServer::instance();
    const std::string base = server.uniqueSubtree("readme-changes");
    const std::string user = "cn=Carol Example," + base;
    server.ldapadd("dn: " + user + "\nobjectClass: inetOrgPerson\ncn: Carol Example\nsn: Example\n" +
                   "description: Before\nuserPassword: Tr0ub4dor\n");
    std::vector<std::string> command{VARNEL_README_CHANGES, server.uri(), server.caCertFile(), server.rootDn(),
                                     server.rootPassword(), user,         "not-the-password"};

    // A wrong old password: the whole request is refused, the description stays.
    const auto refused = TestSupport::runProcess(command);
    EXPECT_EQ(refused.exitCode, 1) << refused.describe(command);
    EXPECT_NE(refused.err.find("No such attribute"), std::string::npos) << refused.err;
    EXPECT_EQ(server.ldapsearch(user, "base", "(objectClass=*)", {"description"}),
              "dn: " + user + "\ndescription: Before\n\n");
    EXPECT_TRUE(bindsWith(server, user, "Tr0ub4dor"));

    command.back() = "Tr0ub4dor";
    const auto run = TestSupport::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);
    EXPECT_EQ(run.out, "paged results: yes\nPassword changed\ncompare: true\ngenerated: yes\n");
    EXPECT_EQ(server.ldapsearch(user, "base", "(objectClass=*)", {"description"}),
              "dn: " + user + "\ndescription: Password changed\n\n");
    // The generated password replaced the one the example set.
    EXPECT_FALSE(bindsWith(server, user, "Tr0ub4dor"));
    EXPECT_FALSE(bindsWith(server, user, "Correct-Horse-7"));
}

}  // namespace
}  // namespace Varnel::Ldap
