// The README's "Large directories" example, run as its own program against the test server's 10,500 entries
// as the ordinary user, whose searches stop at 1,000 entries without paging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using testing::SlapdServer;

const bool kManyEntries = SlapdServer::withManyEntries();

TEST(ReadmeLargeTest, PagesPastTheSizeLimitAndStreamsEveryEntry) {
    ASSERT_TRUE(kManyEntries);
    SlapdServer& server = SlapdServer::instance();
    const std::vector<std::string> command{VARNEL_README_LARGE, server.host(), std::to_string(server.port()),
                                           server.userDn(), server.userPassword(), server.manySubtree()};
    const auto run = testing::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);
    const auto withMail = testing::runProcess({"sh", "-c",
                                               "ldapsearch -x -H " + server.uri() + " -D '" + server.rootDn() +
                                                   "' -w " + server.rootPassword() + " -LLL -b " +
                                                   server.manySubtree() + " '(mail=*)' 1.1 | grep -c '^dn:'"});
    std::string mailCount = withMail.out;
    while (!mailCount.empty() && mailCount.back() == '\n') mailCount.pop_back();
    EXPECT_EQ(run.out, std::to_string(server.manyEntryCount()) + " entries in one collection\n" + mailCount +
                           " entries with mail, streamed\n");
}

}  // namespace
}  // namespace Varnel::Ldap
