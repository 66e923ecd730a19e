// LDIF against the test server: what LdifWriter writes is what ldapsearch writes for the same entries, folded
// or not; the test data exported, removed and loaded again with ldapadd comes back the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <variant>
#include <varnel/ldap.hpp>
#include <vector>

#include "entry_search_support.hpp"
#include "process.hpp"

namespace Varnel::Ldap {
namespace {

class LdifTest : public testing::DirectoryTest {
protected:
    std::string written(const std::string& searchBase, LdifWriterOptions options = {}) {
        std::ostringstream out;
        LdifWriter writer(out, options);
        writer.Write(client->Search(searchBase, "(objectClass=*)"));
        return out.str();
    }
    // ldapsearch -LLL as the root DN with its default line folding.
    std::string ldapsearchFolded(const std::string& searchBase) {
        return testing::runChecked({"ldapsearch", "-x", "-H", server.uri(), "-D", server.rootDn(), "-w",
                                    server.rootPassword(), "-LLL", "-b", searchBase, "-s", "sub", "(objectClass=*)"});
    }
};

// Values that LDIF must write in base64 or may write as they are, on entries of the test's own subtree.
TEST_F(LdifTest, WritesWhatLdapsearchWrites) {
    addPerson("Plain", base, "description: just text\ndescription:: IGxlYWRpbmcgc3BhY2U=\n");  // " leading space"
    addPerson("Edges", base,
              "description:: dHJhaWxpbmcgc3BhY2Ug\n"           // "trailing space "
              "description:: OmNvbG9uIGZpcnN0\n"               // ":colon first"
              "description:: PGxlc3MgdGhhbiBmaXJzdA==\n"       // "<less than first"
              "description:: dGFiCWluc2lkZQ==\n"               // "tab\tinside"
              "description:: bGluZQpicmVha3M=\n"               // "line\nbreaks"
              "description:: QmrDtnJu\n"                       // UTF-8
              "jpegPhoto:: AAECAwT/\n");                       // binary with NUL
    addPerson("Bj\xc3\xb6rn Long", base,
              "description: " + std::string(300, 'x') + "\nlabeledURI: http://example.com/" + std::string(90, 'y') +
                  " label\n");
    EXPECT_EQ(written(base, {.lineWidth = 0}), server.ldapsearch(base, "sub", "(objectClass=*)"));
    EXPECT_EQ(written(base), ldapsearchFolded(base));
    // The test data, with its base64 values, UTF-8 and passwords.
    EXPECT_EQ(written(server.suffix(), {.lineWidth = 0}), server.ldapsearch(server.suffix(), "sub", "(objectClass=*)"));
}

TEST_F(LdifTest, StreamsAndVersionLine) {
    addPerson("Ann", base);
    addPerson("Bob", base);
    std::ostringstream out;
    LdifWriter writer(out, {.lineWidth = 0, .versionLine = true});
    auto stream = client->SearchStream(base, "(objectClass=*)");
    writer.Write(stream);
    EXPECT_EQ(out.str(), "version: 1\n\n" + server.ldapsearch(base, "sub", "(objectClass=*)"));
}

// What ldapsearch writes, folded, with base64 values and passwords, reads back as the entries the library finds.
TEST_F(LdifTest, ReadsWhatLdapsearchWrites) {
    addPerson("Bj\xc3\xb6rn", base, "description: " + std::string(200, 'z') + "\njpegPhoto:: AAECAwT/\n");
    std::istringstream in(ldapsearchFolded(server.suffix()));
    LdifReader reader(in);
    auto entries = client->Search(server.suffix(), "(objectClass=*)");
    auto next = entries->begin();
    std::size_t count = 0;
    for (const LdifRecord& record : reader) {
        ASSERT_FALSE(next == entries->end());
        const std::shared_ptr<Entry> entry = *next;
        ++next;
        ++count;
        EXPECT_EQ(record.changeType, LdifChangeType::Add);
        EXPECT_EQ(record.dn, entry->get_DN());
        std::vector<std::pair<std::string, std::vector<ByteArray>>> read;
        for (const Modification& m : record.modifications) {
            std::vector<ByteArray> values;
            for (const auto& v : m.values) values.push_back(std::get<ByteArray>(v));
            read.emplace_back(m.attribute, std::move(values));
        }
        std::vector<std::pair<std::string, std::vector<ByteArray>>> held;
        for (const auto& attribute : *entry->get_Attributes()) {
            std::vector<ByteArray> values;
            for (const auto& value : *attribute->get_Values()) values.push_back(value->get_BinaryValue());
            held.emplace_back(attribute->get_Name(), std::move(values));
        }
        EXPECT_EQ(read, held) << record.dn;
    }
    EXPECT_TRUE(next == entries->end());
    EXPECT_EQ(count, static_cast<std::size_t>(entries->get_Count()));
}

// The test data written by the library and loaded again by ldapadd is what the server held before.
TEST_F(LdifTest, ExportedTestDataLoadsBackTheSame) {
    const std::vector<std::string> subtrees{"ou=People," + server.suffix(), "ou=Groups," + server.suffix()};
    std::string before;
    std::string exported;
    std::vector<std::string> dns;
    for (const auto& subtree : subtrees) {
        before += server.ldapsearch(subtree, "sub", "(objectClass=*)");
        exported += written(subtree);
        for (const auto& entry : client->Search(subtree, "(objectClass=*)")) dns.push_back(entry->get_DN());
    }
    ASSERT_GT(dns.size(), 10u);
    std::string removal;
    for (auto dn = dns.rbegin(); dn != dns.rend(); ++dn) removal += "dn: " + *dn + "\nchangetype: delete\n\n";
    server.ldapmodify(removal);
    EXPECT_EQ(server.ldapsearch(subtrees[0], "sub", "(objectClass=*)"), "");

    server.ldapadd(exported);
    std::string after;
    for (const auto& subtree : subtrees) after += server.ldapsearch(subtree, "sub", "(objectClass=*)");
    EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace Varnel::Ldap
