// Text that reaches libldap or the file system as a C string and holds a NUL character is refused with
// ArgumentException before anything is sent: cut at the NUL, it would name another entry, attribute or file
// than the caller's. Bytes may hold any byte: a new entry takes binary values whole.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::string_literals;
using TestSupport::bytesOf;
using TestSupport::expectThrowsExactly;

// Everything the tests below use unqualified, such as server, client, api, base, addPerson,
// serverChanges and searches, comes from DirectoryTest, since this fixture adds nothing.
class NulTextTest : public TestSupport::DirectoryTest {};

// Each text is well formed up to its NUL, so only a check over the full length can refuse it; the
// loop shows no operation reaches the server or the file system.
TEST_F(NulTextTest, EveryTextHandedOnAsACStringIsRefusedBeforeAnythingIsSent) {
    // The entry, its attributes and its one value exist before the loop, so Move, Rename and the
    // value operations have real targets whose state is checked at the end.
    const auto dn = addPerson("Nul", base, "description: kept\n");
    auto entry = entryAt(dn);
    auto attributes = entry->get_Attributes();
    auto value = attributes->get_Item("description")->get_Values()->get_Item(0);
    // The file is never created, and the check after the loop shows that no write made it.
    const std::string file = (std::filesystem::temp_directory_path() / "varnel-nul-test").string();

    // The two copies differ from this valid entry only by one added text that holds a NUL.
    const NameValueCollection fine{{"objectClass", "inetOrgPerson"}, {"cn", "New"}, {"sn", "N"}};
    NameValueCollection nulName = fine;
    // The s suffix builds a std::string that keeps the NUL and what follows it, where a plain
    // literal would end at the NUL.
    nulName.Add("description\0x"s, "d");
    NameValueCollection nulValue = fine;
    nulValue.Add("description", "before\0after"s);

    // The lambdas capture by reference, so each one acts on the shared client, entry and value
    // when the loop calls it.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"AddNewEntry DN", [&] { client->AddNewEntry("cn=New," + base + "\0,o=elsewhere"s, fine); }},
        {"AddNewEntry attribute name", [&] { client->AddNewEntry("cn=New," + base, nulName); }},
        {"AddNewEntry text value", [&] { client->AddNewEntry("cn=New," + base, nulValue); }},
        {"AttributeCollection::Add name", [&] { attributes->Add("description\0x"s, "v"); }},
        {"AttributeCollection::AddFromFile name", [&] { attributes->AddFromFile("description\0x"s, file); }},
        {"AttributeCollection::AddFromFile file", [&] { attributes->AddFromFile("title", file + "\0x"s); }},
        {"ValueCollection::AddFromFile file", [&] { value->ReadFromFile(file + "\0x"s); }},
        {"Value::WriteToFile file", [&] { value->WriteToFile(file + "\0x"s); }},
        {"Entry::Move", [&] { entry->Move(base + "\0,o=elsewhere"s); }},
        {"Entry::Rename", [&] { entry->Rename("cn=Renamed\0x"s); }},
        {"Search base", [&] { (void)client->Search(dn + "\0,o=elsewhere"s, "(objectClass=*)"); }},
        {"Search filter", [&] { (void)client->Search(base, "(cn=Nul)\0(cn=*)"s); }},
        {"Search attribute name", [&] { (void)client->Search(base, "(cn=Nul)", Scope::SubTree, {"cn\0sn"s}); }},
    };
    // This snapshot of the whole subtree is compared after the loop to show the directory is
    // unchanged.
    const auto before = server.ldapsearch(base, "sub", "(objectClass=*)");
    for (const auto& [what, operation] : operations) {
        SCOPED_TRACE(what);
        // Clearing the recording for each operation makes the empty-changes and zero-searches
        // checks apply to that operation alone.
        api->clear();
        expectThrowsExactly<ArgumentException>(operation);
        EXPECT_TRUE(serverChanges().empty());
        EXPECT_EQ(searches(), 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(file));
    // A refusal leaves the connection open, so no unbind is recorded.
    EXPECT_EQ(api->count("ldap_unbind"), 0u) << "the connection stays";
    EXPECT_EQ(server.ldapsearch(base, "sub", "(objectClass=*)"), before);
    // The refused Move and Rename leave the entry's DN as it was.
    EXPECT_EQ(entry->get_DN(), dn);
    EXPECT_EQ(value->get_StringValue(), "kept");
}

// Each case spoils one Connect argument, and a fresh client on its own recording api shows libldap
// was neither initialised nor bound.
TEST_F(NulTextTest, ConnectRefusesAServerNameUserNameOrPasswordHoldingANul) {
    const struct {
        const char* what;
        std::string host, user, password;
    } cases[] = {
        {"server name", server.host() + "\0x"s, server.rootDn(), server.rootPassword()},
        {"user name", server.host(), server.rootDn() + "\0,o=elsewhere"s, server.rootPassword()},
        {"password", server.host(), server.rootDn(), server.rootPassword() + "\0x"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
        auto fresh = TestSupport::newClient(recording);
        expectThrowsExactly<ArgumentException>([&] { fresh->Connect(c.host, server.port(), c.user, c.password); });
        EXPECT_EQ(recording->count("ldap_init"), 0u);
        EXPECT_EQ(recording->count("ldap_simple_bind_s"), 0u);
        // Because Connect was refused, the client holds no connection, so the search is refused by
        // state instead of being sent.
        EXPECT_THROW((void)fresh->Search(base, "(objectClass=*)"), InvalidStateException);
    }
}

TEST_F(NulTextTest, ANewEntryTakesBinaryValuesWhole) {
    ByteArray photo{0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10};
    // Appending 0 through 255 puts every byte value, zero included, into the photo.
    for (int i = 0; i < 256; ++i) photo.push_back(static_cast<std::uint8_t>(i));
    const ByteArray sound{0x00, 0x2e, 0x73, 0x6e, 0x64, 0x00, 0xff};  // an audio header: zero bytes, not UTF-8
    NameValueCollection attributes{{"objectClass", "inetOrgPerson"}, {"cn", "Binary"}, {"sn", "B"}};
    attributes.Add("jpegPhoto", photo);
    attributes.Add("audio", sound);
    const std::string dn = "cn=Binary," + base;

    api->clear();
    auto entry = client->AddNewEntry(dn, attributes);
    // at(0) throws if no ldap_add_s was recorded, so the test fails instead of reading past the
    // end.
    const auto add = api->callsTo("ldap_add_s").at(0);
    for (const auto& mod : add.mods) {
        // Only the two byte-valued attributes may carry LDAP_MOD_BVALUES: op masked with the flag
        // must equal the flag for them and 0 for the text attributes.
        EXPECT_EQ(mod.op & LDAP_MOD_BVALUES, (mod.type == "jpegPhoto" || mod.type == "audio") ? LDAP_MOD_BVALUES : 0)
            << mod.type;
    }
    EXPECT_EQ(serverValues(dn, "jpegPhoto"), std::vector<ByteArray>{photo});
    EXPECT_EQ(serverValues(dn, "audio"), std::vector<ByteArray>{sound});
    // The entry that AddNewEntry returns holds the photo too, and ASSERT_NE stops the test before
    // a null attribute is dereferenced.
    auto held = entry->get_Attributes()->get_Item("jpegPhoto");
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->get_Values()->get_Item(0)->get_BinaryValue(), photo);
}

}  // namespace
}  // namespace Varnel::Ldap
