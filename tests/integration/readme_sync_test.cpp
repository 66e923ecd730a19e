// The "Following changes" example run as its own program against a server with content synchronisation: the
// first run copies everything, the next gets only what changed since the cookie it stored, and a run after no
// change gets nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <varnel/ldap/testing/slapd.hpp>

#include "process.hpp"

namespace Varnel::Ldap {
namespace {

const std::string kBase = "dc=example,dc=com";

std::string person(const std::string& cn) {
    return "dn: cn=" + cn + ",ou=people," + kBase + "\nobjectClass: person\ncn: " + cn + "\nsn: " + cn + "\n\n";
}

TEST(ReadmeSyncTest, FollowerResumesFromItsStoredCookie) {
    Testing::SlapdOptions options;
    options.tls = false;
    options.globalConfigLines = {"moduleload syncprov"};
    options.configLines = {"index entryCSN,entryUUID eq", "overlay syncprov", "syncprov-sessionlog 100"};
    options.ldif = {"dn: " + kBase + "\nobjectClass: dcObject\nobjectClass: organization\ndc: example\no: Ex\n\n" +
                    "dn: ou=people," + kBase + "\nobjectClass: organizationalUnit\nou: people\n\n" + person("Ada") +
                    person("Grace") + person("Alan")};
    Testing::Slapd server(options);
    const std::string state = server.get_Directory() + "/follower";
    std::filesystem::create_directory(state);
    const std::vector<std::string> command{
        VARNEL_README_SYNC, server.get_Uri(), server.get_RootDn(), server.get_RootPassword(), kBase, state};
    const auto run = [&] {
        const auto result = TestSupport::runProcess(command);
        EXPECT_TRUE(result.ok()) << result.describe(command);
        return result.out;
    };

    EXPECT_EQ(run(), "3 changed, 0 gone, 3 held\n");
    server.Add(person("Edsger"));
    server.Modify("dn: cn=Ada,ou=people," + kBase + "\nchangetype: modify\nreplace: sn\nsn: Lovelace\n\n" +
                  "dn: cn=Alan,ou=people," + kBase + "\nchangetype: delete\n");
    EXPECT_EQ(run(), "2 changed, 1 gone, 3 held\n");
    EXPECT_EQ(run(), "0 changed, 0 gone, 3 held\n");
}

}  // namespace
}  // namespace Varnel::Ldap
