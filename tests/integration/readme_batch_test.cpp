// The README's batch example, run as its own program against the test server: the one refusal it provokes is
// reported with its name and matched DN, and the server holds what it says (the people added, changed and
// deleted again, nothing made of the refused request).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

TEST(ReadmeBatchTest, ReportsTheRefusalAndLeavesTheServerAsItSays) {
    SlapdServer& server = SlapdServer::instance();
    const std::string base = server.uniqueSubtree("readme-batch");
    const std::vector<std::string> command{VARNEL_README_BATCH, server.host(),         std::to_string(server.port()),
                                           server.rootDn(),     server.rootPassword(), base};
    const auto run = TestSupport::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);
    EXPECT_EQ(run.out, "request 6 refused: noSuchObject, exists up to " + base + "\n3 imported\n3 deleted\n");
    EXPECT_EQ(server.ldapsearch(base, "one", "(objectClass=*)"), "");
}

}  // namespace
}  // namespace Varnel::Ldap
