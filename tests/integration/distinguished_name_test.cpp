// DistinguishedName against the test server: the DN the server returns for an entry is the DN it was added
// with in other spellings; DNs built with Child and Rdn from any value name exactly the entry that holds
// that value; after Move and Rename the entry's DN is still the server's.
#include <gtest/gtest.h>

#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::parseLdif;

class DistinguishedNameTest : public TestSupport::DirectoryTest {
protected:
    /// `text` with every ASCII letter in upper case.
    static std::string upper(std::string text) {
        for (char& c : text) {
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        }
        return text;
    }
    /// The DNs ldapsearch prints for the entries directly below `parent`.
    std::vector<std::string> serverDnsBelow(const std::string& parent) {
        std::vector<std::string> dns;
        for (const auto& entry : parseLdif(server.ldapsearch(parent, "one", "(objectClass=*)")))
            dns.push_back(entry.dn);
        return dns;
    }
};

TEST_F(DistinguishedNameTest, TheServersDnIsTheAddedDnInAnySpelling) {
    const struct {
        std::string rdn;     // as added
        std::string lines;   // the entry's naming values
        std::string filter;  // finds the entry below base
        std::string other;   // the same RDN spelt otherwise
    } cases[] = {
        {"CN=James \\\"Jim\\\" Smith\\, III", "cn: James \"Jim\" Smith, III\n", "(sn=Jim)",
         "cn = james \\22JIM\\22 smith\\2c iii "},
        {"cn=Lu\\C4\\8Di\\C4\\87", "cn: Lu\xC4\x8Di\xC4\x87\n", "(sn=Lucic)", "CN=LU\xC4\x8CI\xC4\x86"},
        {"OU=Sales+CN=J.  Smith", "cn: J.  Smith\nou: Sales\n", "(sn=Smith)", "cn=j. smith+ou=SALES"},
        {"CN=Before\\0dAfter", "cn:: QmVmb3JlDUFmdGVy\n", "(sn=Before)", "commonName=before\\0DAFTER"},
        {"cn=\\#hash\\20", "cn:: I2hhc2gg\n", "(sn=Hash)", "2.5.4.3=\\23HASH"},
        {"uid=jdoe+cn=Jo Doe", "cn: Jo Doe\nuid: jdoe\n", "(sn=Doe)", "CN=JO  DOE+UID=JDOE"},
    };
    const std::string sn[] = {"Jim", "Lucic", "Smith", "Before", "Hash", "Doe"};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.rdn);
        server.ldapadd("dn: " + c.rdn + "," + base + "\nobjectClass: inetOrgPerson\nsn: " + sn[i] + "\n" + c.lines);
        const auto entries = client->Search(base, c.filter, Scope::OneLevel);
        ASSERT_EQ(entries->get_Count(), 1);
        const auto entry = entries->get_Item(0);
        const DistinguishedName other(c.other + " , " + upper(base));
        EXPECT_NE(entry->get_DN(), other.ToString());  // the server spells it otherwise
        EXPECT_EQ(entry->get_DistinguishedName(), other);
        EXPECT_EQ(entry->get_DistinguishedName(), DistinguishedName(c.rdn + "," + base));
        EXPECT_EQ(entry->get_DistinguishedName().Hash(), other.Hash());
        EXPECT_EQ(entry->get_DistinguishedName().Parent(), DistinguishedName(base));
        // The DN ldapsearch prints is the same name.
        const auto printed = parseLdif(server.ldapsearch(base, "one", c.filter));
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(DistinguishedName(printed[0].dn), other);
    }
    // Another entry is another name.
    const auto entries = client->Search(base, "(sn=Doe)", Scope::OneLevel);
    EXPECT_FALSE(entries->get_Item(0)->get_DistinguishedName() == DistinguishedName("cn=Jo Doe," + base));
    // The root DSE's DN is the root DN.
    const auto root = client->Search("", "(objectClass=*)", Scope::Base);
    ASSERT_EQ(root->get_Count(), 1);
    EXPECT_TRUE(root->get_Item(0)->get_DistinguishedName().IsEmpty());
}

// Values that need every kind of escape, put into a DN with Child: the server makes an entry of exactly that
// name, whose naming value holds exactly those bytes.
TEST_F(DistinguishedNameTest, ADnBuiltFromAnyValueNamesTheEntryHoldingIt) {
    const std::string values[] = {
        "Smith, Joe",
        "a+b=c",
        "\"quoted\" <x>; y",
        "back\\slash",
        "#1",
        " spaced ",
        "\xC5\x81ukasz \xE2\x98\x83",
        "line\r\nbreak",
        "cn=Admin,dc=example,dc=com",
    };
    const DistinguishedName parent(base);
    for (const auto& value : values) {
        SCOPED_TRACE(value);
        const DistinguishedName dn = parent.Child(Rdn("cn", value));
        NameValueCollection attributes{{"objectClass", "inetOrgPerson"}, {"cn", value}, {"sn", "Probe"}};
        const auto entry = client->AddNewEntry(dn.ToString(), attributes);
        EXPECT_EQ(entry->get_DistinguishedName(), dn);
        // Exactly one entry was made, directly below the parent, holding the value.
        const auto below = serverDnsBelow(base);
        ASSERT_EQ(below.size(), 1u);
        EXPECT_EQ(DistinguishedName(below[0]), dn);
        EXPECT_EQ(DistinguishedName(below[0]).get_Rdns()[0].get_Pairs()[0].value, value);
        EXPECT_EQ(serverValues(below[0], "cn"), std::vector<ByteArray>{bytesOf(value)});
        entry->Delete();
        EXPECT_TRUE(serverDnsBelow(base).empty());
    }
}

TEST_F(DistinguishedNameTest, AfterRenameAndMoveTheEntrysDnIsTheServers) {
    const DistinguishedName staff(addUnit("Staff", base));
    const DistinguishedName board(addUnit("Board", base));
    const auto dn = addPerson("Ann", staff.ToString());
    auto entry = entryAt(dn);

    const Rdn renamed("cn", "Doe, \"Jane\" #1");
    entry->Rename(renamed.ToString());
    EXPECT_EQ(entry->get_DistinguishedName(), staff.Child(renamed));
    ASSERT_EQ(serverDnsBelow(staff.ToString()).size(), 1u);
    EXPECT_EQ(DistinguishedName(serverDnsBelow(staff.ToString())[0]), entry->get_DistinguishedName());

    entry->Move(board.ToString());
    EXPECT_EQ(entry->get_DistinguishedName(), board.Child(renamed));
    EXPECT_TRUE(entry->get_DistinguishedName().IsDescendantOf(DistinguishedName(base)));
    EXPECT_TRUE(serverDnsBelow(staff.ToString()).empty());
    ASSERT_EQ(serverDnsBelow(board.ToString()).size(), 1u);
    EXPECT_EQ(DistinguishedName(serverDnsBelow(board.ToString())[0]), entry->get_DistinguishedName());
    // The entry's text (the library's spelling) and a fresh search's (the server's) are one name.
    EXPECT_EQ(DistinguishedName(entry->get_DN()), entryAt(entry->get_DN())->get_DistinguishedName());
}

}  // namespace
}  // namespace Varnel::Ldap
