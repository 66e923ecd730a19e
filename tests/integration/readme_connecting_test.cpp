// The README's "Connecting in production" example, run as its own program with no LDAPTLS_* variable in its
// environment: the first server is a port nobody listens on, the second the test server over LDAPS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

TEST(ReadmeConnectingTest, FailsOverToTheSecondServerAndTrustsTheCaSetInCode) {
    SlapdServer& server = SlapdServer::instance();
    const std::string closed = "ldaps://127.0.0.1:1";
    const std::vector<std::string> command{"env",
                                           "-u",
                                           "LDAPTLS_CACERT",
                                           "-u",
                                           "LDAPTLS_REQCERT",
                                           VARNEL_README_CONNECTING,
                                           closed,
                                           server.ldapsUri(),
                                           server.caCertFile(),
                                           server.rootDn(),
                                           server.rootPassword()};
    const auto run = TestSupport::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);
    EXPECT_EQ(run.out, "dn:" + server.rootDn() + "\n");
}

}  // namespace
}  // namespace Varnel::Ldap
