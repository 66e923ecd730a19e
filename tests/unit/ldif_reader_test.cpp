// LdifReader: every record kind, the LDIF line syntax (folds, comments, base64, CRLF, version), and malformed
// input refused with the line it is on.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <variant>
#include <varnel/ldap/ldif.hpp>
#include <vector>

namespace Varnel::Ldap {
namespace {

// Collects every record through the reader's range-for iteration. An LdifException from a
// malformed record propagates to the caller.
std::vector<LdifRecord> readAll(const std::string& text) {
    std::istringstream in(text);
    LdifReader reader(in);
    std::vector<LdifRecord> records;
    for (const LdifRecord& record : reader) records.push_back(record);
    return records;
}

// std::get throws if a value is not a ByteArray, so every value read back here must hold bytes,
// whether it was written as plain text or base64.
std::vector<std::string> texts(const Modification& m) {
    std::vector<std::string> out;
    for (const auto& v : m.values) {
        const auto& bytes = std::get<ByteArray>(v);
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

TEST(LdifReaderTest, ReadsContentAndEveryChangeRecord) {
    // "description" continues on a line starting with one space: that space is dropped, so "a
    // long" + " folded value" gives "a long folded value". The `::` lines are base64, and the CRLF
    // record must read like the others.
    const std::string ldif =
        "version: 1\n"
        "# a comment\n"
        "#  folded comment\n"
        "dn: cn=Ann,dc=example,dc=com\n"
        "objectClass: person\n"
        "cn: Ann\n"
        "description: a long\n"
        "  folded value\n"
        "CN: Annie\n"
        "jpegPhoto:: AAEC/w==\n"
        "\n"
        "\n"
        "dn:: Y249QmrDtnJuLGRjPWV4YW1wbGUsZGM9Y29t\n"
        "changetype: add\n"
        "cn:: QmrDtnJu\n"
        "sn: B\n"
        "\n"
        "dn: cn=Gone,dc=example,dc=com\r\n"
        "changetype: delete\r\n"
        "\r\n"
        "dn: cn=Ann,dc=example,dc=com\n"
        "changetype: modify\n"
        "add: mail\n"
        "mail: a@example.com\n"
        "mail: b@example.com\n"
        "-\n"
        "delete: title\n"
        "-\n"
        "delete: telephoneNumber\n"
        "telephoneNumber: 1\n"
        "-\n"
        "replace: sn\n"
        "sn: Smith\n"
        "-\n"
        "replace: seeAlso\n"
        "-\n"
        "increment: uidNumber\n"
        "uidNumber: 5\n"
        "\n"
        "dn: cn=Ann,dc=example,dc=com\n"
        "changetype: modrdn\n"
        "newrdn: cn=Anna\n"
        "deleteoldrdn: 1\n"
        "newsuperior: ou=people,dc=example,dc=com\n"
        "\n"
        "dn: cn=Bob,dc=example,dc=com\n"
        "changetype: moddn\n"
        "newrdn: cn=Robert\n"
        "deleteoldrdn: 0\n";
    const auto records = readAll(ldif);
    // Two blank lines in a row still separate just one pair of records, giving six in all.
    ASSERT_EQ(records.size(), 6u);

    const LdifRecord& content = records[0];
    // A record without a changetype line is a content record and comes back as an add.
    EXPECT_EQ(content.changeType, LdifChangeType::Add);
    EXPECT_EQ(content.dn, "cn=Ann,dc=example,dc=com");
    EXPECT_EQ(content.line, 4u);
    // The four are objectClass, cn with CN merged into it, description and jpegPhoto.
    ASSERT_EQ(content.modifications.size(), 4u);  // cn and CN are one attribute
    EXPECT_EQ(content.modifications[1].attribute, "cn");
    EXPECT_EQ(texts(content.modifications[1]), (std::vector<std::string>{"Ann", "Annie"}));
    EXPECT_EQ(texts(content.modifications[2]), (std::vector<std::string>{"a long folded value"}));
    EXPECT_EQ(texts(content.modifications[3]), (std::vector<std::string>{std::string("\0\1\2\xff", 4)}));

    EXPECT_EQ(records[1].dn, "cn=Bj\xc3\xb6rn,dc=example,dc=com");
    EXPECT_EQ(texts(records[1].modifications[0]), (std::vector<std::string>{"Bj\xc3\xb6rn"}));

    EXPECT_EQ(records[2].changeType, LdifChangeType::Delete);
    // The CRLF line endings leave no carriage return in the dn.
    EXPECT_EQ(records[2].dn, "cn=Gone,dc=example,dc=com");

    const LdifRecord& modify = records[3];
    EXPECT_EQ(modify.changeType, LdifChangeType::Modify);
    const struct {
        ModificationKind kind;
        const char* attribute;
        std::vector<std::string> values;
    } changes[] = {
        {ModificationKind::Add, "mail", {"a@example.com", "b@example.com"}},
        {ModificationKind::Delete, "title", {}},
        {ModificationKind::Delete, "telephoneNumber", {"1"}},
        {ModificationKind::Replace, "sn", {"Smith"}},
        {ModificationKind::Replace, "seeAlso", {}},
        {ModificationKind::Increment, "uidNumber", {"5"}},
    };
    ASSERT_EQ(modify.modifications.size(), std::size(changes));
    for (std::size_t i = 0; i < std::size(changes); ++i) {
        SCOPED_TRACE(changes[i].attribute);
        EXPECT_EQ(modify.modifications[i].kind, changes[i].kind);
        EXPECT_EQ(modify.modifications[i].attribute, changes[i].attribute);
        EXPECT_EQ(texts(modify.modifications[i]), changes[i].values);
    }

    // modrdn and moddn both read as ModifyDn, and deleteoldrdn 1 and 0 become true and false.
    EXPECT_EQ(records[4].changeType, LdifChangeType::ModifyDn);
    EXPECT_EQ(records[4].newRdn, "cn=Anna");
    EXPECT_TRUE(records[4].deleteOldRdn);
    EXPECT_EQ(records[4].newSuperior, "ou=people,dc=example,dc=com");
    EXPECT_EQ(records[5].newRdn, "cn=Robert");
    EXPECT_FALSE(records[5].deleteOldRdn);
    // Without a newsuperior line the value stays empty.
    EXPECT_FALSE(records[5].newSuperior.has_value());
}

TEST(LdifReaderTest, EmptyInputHasNoRecords) {
    EXPECT_TRUE(readAll("").empty());
    EXPECT_TRUE(readAll("\n\n# only a comment\n").empty());
    EXPECT_TRUE(readAll("version: 1\n").empty());
}

// Each malformed record is refused with the line the fault is on; records before it were returned.
TEST(LdifReaderTest, MalformedRecordsNameTheirLine) {
    const std::string good = "dn: cn=ok,dc=example,dc=com\ncn: ok\n\n";  // lines 1-3
    const struct {
        const char* ldif;
        std::size_t line;
        const char* words;
    } cases[] = {
        {"cn: no dn first\n", 4, "starts with \"dn:\""},
        {"dn: cn=x\nno colon here\n", 5, "expected"},
        {"dn: cn=x\ncn:: not*base64\n", 5, "base64"},
        {"dn: cn=x\ncn:: QQ\n", 5, "base64"},
        {"dn: cn=x\njpegPhoto:< file:///etc/passwd\n", 5, "URL"},
        {"dn: cn=x\ncontrol: 1.2.3 true\nchangetype: delete\n", 5, "controls"},
        {"dn: cn=x\nchangetype: explode\n", 5, "unknown changetype"},
        {"dn: cn=x\nchangetype: delete\ncn: x\n", 6, "delete record"},
        {"dn: cn=x\nchangetype: modify\nadd: mail\nsn: wrong attribute\n-\n", 7, "\"-\""},
        {"dn: cn=x\nchangetype: modify\nadd: mail\n-\n", 6, "without values"},
        {"dn: cn=x\nchangetype: modify\nincrement: n\nn: 1\nn: 2\n-\n", 6, "exactly one"},
        {"dn: cn=x\nchangetype: modify\nmail: a\n", 6, "expected add:"},
        {"dn: cn=x\nchangetype: modify\n", 4, "without changes"},
        {"dn: cn=x\nchangetype: modrdn\nnewrdn: cn=y\n", 4, "deleteoldrdn"},
        {"dn: cn=x\nchangetype: modrdn\nnewrdn: cn=y\ndeleteoldrdn: yes\n", 7, "0 or 1"},
        {"dn: cn=x\nchangetype: modrdn\ndeleteoldrdn: 1\n", 6, "unexpected"},
        {"dn: cn=x\n", 4, "without attributes"},
        {"dn: cn=x\nc)n: bad name\n", 5, "attribute description"},
        {" continued\n", 4, "continuation"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ldif);
        std::istringstream in(good + c.ldif);
        LdifReader reader(in);
        // The good record is returned before the fault, so one bad record does not lose the
        // records before it.
        ASSERT_TRUE(reader.Next().has_value());
        try {
            (void)reader.Next();
            ADD_FAILURE() << "accepted";
        } catch (const LdifException& e) {
            // The line is available both from get_Line and in the message text as "line N".
            EXPECT_EQ(e.get_Line(), c.line) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("line " + std::to_string(c.line)), std::string::npos) << e.what();
        }
    }
    // Only version 1 is accepted, and the refusal comes on the first Next.
    std::istringstream version("version: 2\n\ndn: cn=x\ncn: x\n");
    LdifReader reader(version);
    EXPECT_THROW((void)reader.Next(), LdifException);
}

}  // namespace
}  // namespace Varnel::Ldap
