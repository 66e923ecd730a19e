// The README's LDIF example, run as its own program against the test server: its LDIF is ldapsearch's, its
// change records land, and the refusal it provokes is named with the matched DN.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

TEST(ReadmeLdifTest, WritesAppliesAndNamesTheRefusal) {
    SlapdServer& server = SlapdServer::instance();
    const std::string base = server.uniqueSubtree("readme-ldif");
    server.ldapadd("dn: cn=Bj\xc3\xb6rn Example," + base +
                   "\nobjectClass: inetOrgPerson\ncn: Bj\xc3\xb6rn Example\n"
                   "sn: Example\njpegPhoto:: AAECAwT/\n");
    // ldapsearch -LLL with its default folding of long lines, as the example writes.
    const std::string before =
        TestSupport::runChecked({"ldapsearch", "-x", "-H", server.uri(), "-D", server.rootDn(), "-w",
                                 server.rootPassword(), "-LLL", "-b", base, "-s", "sub", "(objectClass=*)"});
    const std::vector<std::string> command{VARNEL_README_LDIF, server.host(),         std::to_string(server.port()),
                                           server.rootDn(),    server.rootPassword(), base};
    const auto run = TestSupport::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);
    EXPECT_EQ(run.out, before + "2 records applied\nnoSuchObject, exists up to " + base + "\n");
    EXPECT_EQ(server.ldapsearch("cn=Dana Example," + base, "base", "(objectClass=*)", {"description"}),
              "dn: cn=Dana Example," + base + "\ndescription: Imported\n\n");
}

}  // namespace
}  // namespace Varnel::Ldap
