// ICU is loaded only when something needs it: a program on the shared library connects, searches and reads
// without it, and loads it with the library's Unicode module at its first ordering; a library moved without the
// module works until then, and then says what is missing.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "process.hpp"
#include "slapd_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

class UnicodeModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        base = server.uniqueSubtree("unicode");
        std::string ldif;
        // Swedish orders Ö after Z; the root collation puts it beside O.
        for (const char* sn : {"Östberg", "Zetterlund", "Olsson"}) {
            ldif +=
                "dn: cn=" + std::string(sn) + "," + base + "\nobjectClass: person\ncn: " + sn + "\nsn: " + sn + "\n\n";
        }
        server.ldapadd(ldif);
    }

    std::vector<std::string> command() const {
        return {VARNEL_UNICODE_MODULE_PROGRAM, server.host(), std::to_string(server.port()), server.rootDn(),
                server.rootPassword(),         base};
    }

    SlapdServer& server = SlapdServer::instance();
    std::string base;
};

TEST_F(UnicodeModuleTest, IcuIsLoadedAtTheFirstOrdering) {
    const auto run = TestSupport::runProcess(command());
    ASSERT_TRUE(run.ok()) << run.describe(command());
    EXPECT_EQ(run.out,
              "started: no ICU\n"
              "connected, searched and read 3 people: no ICU\n"
              "ordered: Olsson Zetterlund Östberg\n"
              "ordered: ICU\n"
              "é in ISO-8859-1: 1 byte, e9\n");
}

TEST_F(UnicodeModuleTest, ALibraryWithoutItsModuleSaysWhatIsMissingAtFirstNeed) {
    // The library alone in a folder of its own, found there first through LD_LIBRARY_PATH.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("varnel-unicode-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::filesystem::path library(VARNEL_LIBRARY_FILE);
    std::filesystem::copy_file(library, folder / VARNEL_LIBRARY_SONAME,
                               std::filesystem::copy_options::overwrite_existing);
    std::vector<std::string> moved{"env", "LD_LIBRARY_PATH=" + folder.string()};
    for (const std::string& part : command()) moved.push_back(part);
    const auto run = TestSupport::runProcess(moved);
    std::filesystem::remove_all(folder);
    ASSERT_TRUE(run.ok()) << run.describe(moved);
    EXPECT_EQ(run.out,
              std::string("started: no ICU\n") +
                  "connected, searched and read 3 people: no ICU\n"
                  "exception: The library's Unicode module (libvarnel_ldap_unicode4.so, for collation, names outside "
                  "ASCII and encodings other than UTF-8) could not be loaded: " +
                  (folder / "libvarnel_ldap_unicode4.so").string() +
                  ": cannot open shared object file: No such file or directory\n"
                  "after the failure: no ICU\n");
}

}  // namespace
}  // namespace Varnel::Ldap
