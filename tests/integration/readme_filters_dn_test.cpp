// The README's "Filters and DNs from untrusted input" example, run as its own program against the test server
// with a name that holds every character that could change a DN or a filter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "server_ldif.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

TEST(ReadmeFiltersDnTest, AHostileNameNamesOneEntryAndMatchesOnlyIt) {
    SlapdServer& server = SlapdServer::instance();
    const std::string base = server.uniqueSubtree("readme-filters");
    // What the name would reach if it leaked into the structure.
    server.ldapadd("dn: cn=Doe," + base + "\nobjectClass: inetOrgPerson\ncn: Doe\nsn: Decoy\n\n" + "dn: cn=x," + base +
                   "\nobjectClass: inetOrgPerson\ncn: x\nsn: Decoy\n");
    const std::string name = "Doe, Jane (*)+cn=x";

    const std::vector<std::string> command{VARNEL_README_FILTERS_DN,
                                           server.host(),
                                           std::to_string(server.port()),
                                           server.rootDn(),
                                           server.rootPassword(),
                                           base,
                                           name};
    const auto run = TestSupport::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);

    // One new entry directly below base, holding the name as its only cn.
    const auto added = TestSupport::parseLdif(server.ldapsearch(base, "one", "(sn=Example)", {"cn"}));
    ASSERT_EQ(added.size(), 1u);
    EXPECT_EQ(added[0].values("cn"), std::vector<ByteArray>{TestSupport::bytesOf(name)});
    EXPECT_EQ(TestSupport::parseLdif(server.ldapsearch(base, "one", "(sn=Decoy)")).size(), 2u);
    EXPECT_EQ(run.out,
              "(&(objectClass=inetOrgPerson)(cn=Doe, Jane \\28\\2A\\29+cn=x))\n" + added[0].dn + " is the DN added\n");
}

}  // namespace
}  // namespace Varnel::Ldap
