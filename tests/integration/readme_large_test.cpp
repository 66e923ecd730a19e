// The README's "Large directories" example, run as its own program against the test server's 10,500 entries
// as the ordinary user, whose searches stop at 1,000 entries without paging.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

const bool kManyEntries = SlapdServer::withManyEntries();

TEST(ReadmeLargeTest, PagesPastTheSizeLimitAndStreamsEveryEntry) {
    ASSERT_TRUE(kManyEntries);
    SlapdServer& server = SlapdServer::instance();
    const std::vector<std::string> command{VARNEL_README_LARGE, server.host(),         std::to_string(server.port()),
                                           server.userDn(),     server.userPassword(), server.manySubtree()};
    const auto run = TestSupport::runProcess(command);
    ASSERT_TRUE(run.ok()) << run.describe(command);
    const auto withMail = TestSupport::runProcess({"sh", "-c",
                                                   "ldapsearch -x -H " + server.uri() + " -D '" + server.rootDn() +
                                                       "' -w " + server.rootPassword() + " -LLL -b " +
                                                       server.manySubtree() + " '(mail=*)' 1.1 | grep -c '^dn:'"});
    // Every byte of every mail value (ASCII, never base64), as ldapsearch prints them.
    const auto mailBytes =
        TestSupport::runProcess({"sh", "-c",
                                 "ldapsearch -x -H " + server.uri() + " -D '" + server.rootDn() + "' -w " +
                                     server.rootPassword() + " -LLL -o ldif-wrap=no -b " + server.manySubtree() +
                                     " '(mail=*)' mail | sed -n 's/^mail: //p'" + " | tr -d '\\n' | wc -c"});
    const auto trimmed = [](std::string text) {
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        return text.substr(text.find_first_not_of(' '));
    };
    // Every cn and mail value, and their bytes (ASCII, never base64): what the views read.
    const std::string values = "ldapsearch -x -H " + server.uri() + " -D '" + server.rootDn() + "' -w " +
                               server.rootPassword() + " -LLL -o ldif-wrap=no -b " + server.manySubtree() +
                               " '(objectClass=inetOrgPerson)' cn mail | grep -E '^(cn|mail):'";
    const auto valueCount = TestSupport::runProcess({"sh", "-c", values + " | wc -l"});
    const auto base64 = TestSupport::runProcess({"sh", "-c", values + " | grep -c '^[a-z]*::' || true"});
    const auto valueBytes =
        TestSupport::runProcess({"sh", "-c", values + " | sed 's/^[a-z]*: //' | tr -d '\\n' | wc -c"});
    ASSERT_EQ(trimmed(base64.out), "0");
    EXPECT_EQ(run.out, std::to_string(server.manyEntryCount()) + " entries in one collection\n" +
                           trimmed(withMail.out) + " entries with mail, streamed, " + trimmed(mailBytes.out) +
                           " bytes of mail\n" + trimmed(valueCount.out) + " values of cn and mail, " +
                           trimmed(valueBytes.out) + " bytes, read in place\n");
}

}  // namespace
}  // namespace Varnel::Ldap
