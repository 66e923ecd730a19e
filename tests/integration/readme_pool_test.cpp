// The services guide's pool example, run as its own program against the test server: every lookup of eight
// threads finds the user, the password check answers, and the pool stays within its size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

TEST(ReadmePoolTest, EightThreadsShareFourConnections) {
    SlapdServer& server = SlapdServer::instance();
    const std::vector<std::string> command{VARNEL_README_POOL,    server.uri(),         server.rootDn(),
                                           server.rootPassword(), server.suffix(),      server.saslUser(),
                                           server.userDn(),       server.userPassword()};
    const auto run = TestSupport::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);
    EXPECT_EQ(run.out, "80 lookups found the user\npassword right\nat most 4 connections: yes\n");
}

}  // namespace
}  // namespace Varnel::Ldap
