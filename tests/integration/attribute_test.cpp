// Attributes and attribute collections against the test server: real data (base64 values, language
// options, mixed letter case), adding under new and existing names (the merge keeps the exact bytes),
// deleting, the routes by which deletions and disposal travel through the tree, refusals that change
// nothing (real and injected), enumeration over a snapshot, CopyTo, and a closed connection.
// Long because it is two model classes' whole surface, each operation with its refusals, against one server.
#include <gtest/gtest.h>

#include <ldap.h>

#include <climits>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::DirectoryTest;
using TestSupport::ldifNames;
using TestSupport::RecordingLdapApi;
using TestSupport::sorted;
using TestSupport::textOf;

using Strings = std::vector<std::string>;
using Values = std::vector<ByteArray>;

// These are the mod_op values the recorder sees for an add and for a delete of given values: the
// operation with LDAP_MOD_BVALUES, as values go as binary bervals. A delete of a whole attribute
// is checked against bare LDAP_MOD_DELETE instead.
constexpr int kAdd = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
constexpr int kDelete = LDAP_MOD_DELETE | LDAP_MOD_BVALUES;

// Builds on DirectoryTest's server, client, recording api and file helpers. The static helpers
// read only what is held in memory, so each test can compare it against serverValues or
// ldapsearch.
class AttributeTest : public DirectoryTest {
protected:
    // Walks by position from 0 to Count-1, so the list follows the collection's own order, and an
    // equality with ldifNames also checks that order.
    static Strings names(AttributeCollection& attributes) {
        Strings out;
        for (int i = 0; i < attributes.get_Count(); ++i) out.push_back(attributes.get_Item(i)->get_Name());
        return out;
    }
    // The string form of each value, in the order the value collection holds them.
    static Strings texts(Attribute& attribute) {
        Strings out;
        auto values = attribute.get_Values();
        for (auto v : *values) out.push_back(v->get_StringValue());
        return out;
    }
    // Takes the list by value, so the caller's copy is untouched; std::erase removes every element
    // equal to name, not just the first.
    static Strings without(Strings list, const std::string& name) {
        std::erase(list, name);
        return list;
    }
};

// ---- real data -----------------------------------------------------------------------------------------

TEST_F(AttributeTest, NamesWithLanguageOptionsAreFoundInAnyLetterCase) {
    // The server's own view of the entry, read with the ldapsearch tool, is the reference for
    // names and their order.
    const auto ldif = server.ldapsearch(server.langSuffix(), "base", "(objectClass=*)");
    auto attributes = entryAt(server.langSuffix())->get_Attributes();
    // The collection lists the names as the server sent them, in its order.
    EXPECT_EQ(names(*attributes), ldifNames(ldif));

    struct Case {
        Strings spellings;  // all name the same attribute
        Strings values;
    };
    const Case cases[] = {
        {{"name;lang-en-US", "NAME;LANG-EN-US", "Name;Lang-En-Us"}, {"Billy Ray", "Billy Bob"}},
        // The server lists options in its own order: sn;lang-en-gb;lang-en-us.
        {{"sn;lang-en-gb;lang-en-us", "SN;lang-en-GB;lang-en-US", "Sn;LANG-EN-GB;Lang-en-us"}, {"Billy Ray"}},
        {{"CN;lang-en-US", "cn;lang-en-us", "Cn;Lang-En-Us"}, {"Billy Ray"}},
        {{"o;lang-x;lang-xx;lang-y;lang-yy;lang-z;lang-zz", "O;LANG-X;LANG-XX;LANG-Y;LANG-YY;LANG-Z;LANG-ZZ"},
         {"Example, Inc."}},
        {{"sn", "SN", "sN"}, {"Ray"}},
        {{"name", "NAME"}, {"Billy Ray"}},
        {{"o", "O"}, {"Example, Inc."}},
        {{"DC", "dc"}, {"example"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spellings[0]);
        // The first spelling's result is the reference: every other spelling must return the very
        // same object, compared by pointer, not a copy with equal contents.
        auto first = attributes->get_Item(c.spellings[0]);
        ASSERT_NE(first, nullptr);
        for (const auto& spelling : c.spellings) {
            EXPECT_EQ(attributes->get_Item(spelling).get(), first.get()) << spelling;
            EXPECT_EQ((*attributes)[spelling].get(), first.get()) << spelling;
            EXPECT_TRUE(attributes->Exists(spelling)) << spelling;
        }
        // The values must match those of the server, in the server's order.
        EXPECT_EQ(texts(*first), c.values);
        // The name is the server's spelling.
        bool listed = false;
        // The name held must be one the server sent exactly, not the spelling used for the lookup.
        for (const auto& n : ldifNames(ldif)) listed = listed || n == first->get_Name();
        EXPECT_TRUE(listed) << first->get_Name();
    }
    // Options are part of the name: these are other names, which the entry does not have.
    for (const std::string missing : {"cn", "sn;lang-en-GB", "name;lang-en", "name;lang-en-US;lang-en-GB", "nosuch"}) {
        // No prefix or subset matching takes place: "cn" and "name;lang-en" miss although longer
        // names containing them exist, and an extra option misses too.
        EXPECT_EQ(attributes->get_Item(missing), nullptr) << missing;
        EXPECT_FALSE(attributes->Exists(missing)) << missing;
    }
    // A bare name and the same name with options are separate attributes held as separate objects.
    EXPECT_NE(attributes->get_Item("sn").get(), attributes->get_Item("sn;lang-en-gb;lang-en-us").get());
    EXPECT_NE(attributes->get_Item("o").get(),
              attributes->get_Item("O;LANG-X;LANG-XX;LANG-Y;LANG-YY;LANG-Z;LANG-ZZ").get());
}

TEST_F(AttributeTest, Base64AndNonAsciiValuesHoldTheServersBytes) {
    const std::string barbara = "cn=Barbara Jensen,ou=Information Technology Division,ou=People,dc=example,dc=com";
    const std::string division = "ou=Information Technology Division,ou=People,dc=example,dc=com";
    const std::string bjorn = "cn=Bjorn Jensen,ou=Information Technology Division,ou=People,dc=example,dc=com";

    // sn:: IEplbnNlbiA= is " Jensen ", spaces kept.
    auto sn = entryAt(barbara)->get_Attributes()->get_Item("sn");
    EXPECT_EQ(texts(*sn), Strings{" Jensen "});
    // memoryValues and serverValues compare raw bytes, so the leading and trailing spaces of the
    // base64 value are checked as bytes and not only as text.
    EXPECT_EQ(TestSupport::memoryValues(*sn), serverValues(barbara, "sn"));
    EXPECT_EQ(texts(*entryAt(barbara)->get_Attributes()->get_Item("cn")), (Strings{"Barbara Jensen", "Babs Jensen"}));

    // Two long base64 descriptions of non-ASCII UTF-8 text.
    auto description = entryAt(division)->get_Attributes()->get_Item("description");
    const auto expected = serverValues(division, "description");
    ASSERT_EQ(expected.size(), 2u);
    EXPECT_EQ(TestSupport::memoryValues(*description), expected);
    for (int i = 0; i < 2; ++i) {
        const auto& bytes = expected[static_cast<std::size_t>(i)];
        // Over 1000 bytes, with at least one byte of 0x80 or more, shows the value is long and not
        // ASCII, so both the long base64 path and decoding are exercised.
        EXPECT_GT(bytes.size(), 1000u);
        EXPECT_NE(std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b >= 0x80; }), bytes.end());
        EXPECT_EQ(description->get_Values()->get_Item(i)->get_StringValue(), textOf(bytes));
    }

    // userPassword:: Ympvcm4= is "bjorn".
    EXPECT_EQ(texts(*entryAt(bjorn)->get_Attributes()->get_Item("userPassword")), Strings{"bjorn"});

    // Every attribute of every entry of test.ldif equals what the server holds.
    auto entries = client->Search(server.suffix(), "(objectClass=*)", Scope::SubTree);
    int checked = 0;
    for (auto entry : *entries) {
        // Entries under ou=tests are skipped; every other entry is compared name by name and value
        // by value with what the server holds.
        if (entry->get_DN().find("ou=tests") != std::string::npos) continue;
        const auto ldif = server.ldapsearch(entry->get_DN(), "base", "(objectClass=*)");
        auto attributes = entry->get_Attributes();
        EXPECT_EQ(names(*attributes), ldifNames(ldif)) << entry->get_DN();
        for (auto attribute : *attributes)
            EXPECT_EQ(TestSupport::memoryValues(*attribute), TestSupport::ldifValues(ldif, attribute->get_Name()))
                << entry->get_DN() << " " << attribute->get_Name();
        ++checked;
    }
    // Requires at least 19 entries compared, so an empty or cut-short search cannot pass without
    // checking anything.
    EXPECT_GE(checked, 19);
}

TEST_F(AttributeTest, MissingNamesAndPositionsOutsideTheCollection) {
    const auto dn = addPersonWith("Lookups", "sn: S\ntitle: t\n");
    auto attributes = entryAt(dn)->get_Attributes();
    const int count = attributes->get_Count();
    EXPECT_EQ(attributes->get_Item("description"), nullptr);
    EXPECT_EQ((*attributes)["description"], nullptr);
    EXPECT_FALSE(attributes->Exists("description"));
    // The edges just past the ends and the int extremes, where index arithmetic could wrap around:
    // both get_Item and operator[] must report the index out of bounds.
    for (int index : {-1, count, count + 1, INT_MIN, INT_MAX}) {
        TestSupport::expectOutOfBounds([&] { (void)attributes->get_Item(index); }, std::to_string(index));
        TestSupport::expectOutOfBounds([&] { (void)(*attributes)[index]; }, "operator[] " + std::to_string(index));
    }
    // Failed lookups leave the count as it was.
    EXPECT_EQ(attributes->get_Count(), count);
    EXPECT_FALSE(attributes->get_IsSynchronized());
    // The collection reports itself as not synchronized, and its SyncRoot is the collection
    // itself.
    EXPECT_EQ(&attributes->get_SyncRoot(), attributes.get());
}

// An entry with many attributes: lookups, deletion and merging stay right past the size at which the
// store starts to index names.
TEST_F(AttributeTest, ALargeStoreFindsRemovesAndMergesByName) {
    // These 23 names plus objectClass, cn and sn from addPersonWith give 26 attributes, more than
    // the 24 the assertion below requires, so the store passes the size at which it starts to
    // index names.
    const Strings extra = {"title",
                           "description",
                           "telephoneNumber",
                           "mail",
                           "l",
                           "st",
                           "street",
                           "postalCode",
                           "ou",
                           "employeeNumber",
                           "employeeType",
                           "departmentNumber",
                           "displayName",
                           "givenName",
                           "initials",
                           "mobile",
                           "pager",
                           "roomNumber",
                           "carLicense",
                           "homePhone",
                           "businessCategory",
                           "postalAddress",
                           "facsimileTelephoneNumber"};
    std::string ldif = "sn: S\n";
    // Each value is the name with "-value" appended, as in "mail: mail-value", so every lookup
    // below can check its value.
    for (const auto& name : extra) ldif += name + ": " + name + "-value\n";
    const auto dn = addPersonWith("Wide", ldif);
    auto attributes = entryAt(dn)->get_Attributes();
    ASSERT_GT(attributes->get_Count(), 24);
    EXPECT_EQ(names(*attributes), ldifNames(server.ldapsearch(dn, "base", "(objectClass=*)")));
    // Upper-cases ASCII letters only, so every lookup uses a spelling that differs from the stored
    // one.
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        return s;
    };
    for (const auto& name : extra) {
        SCOPED_TRACE(name);
        auto attribute = attributes->get_Item(upper(name));
        ASSERT_NE(attribute, nullptr);
        // The name held keeps the server's spelling, whatever spelling the lookup used.
        EXPECT_EQ(attribute->get_Name(), name);
        EXPECT_EQ(texts(*attribute), Strings{name + "-value"});
    }
    EXPECT_EQ(attributes->get_Item("audio"), nullptr);  // a name no entry of the result has
    EXPECT_FALSE(attributes->Exists("secretary"));

    const int count = attributes->get_Count();
    // Deleting from the indexed store must drop exactly one entry and leave the lookups of the
    // names that follow it working.
    attributes->get_Item("pager")->Delete();
    EXPECT_EQ(attributes->get_Count(), count - 1);
    EXPECT_FALSE(attributes->Exists("Pager"));
    EXPECT_TRUE(serverValues(dn, "pager").empty());
    EXPECT_EQ(attributes->get_Item("roomNumber")->get_Name(), "roomNumber");  // the others are still found

    // Adding under an existing name in another letter case merges into the attribute held and
    // returns that same object; its values grow and its name does not change.
    auto merged = attributes->Add("MOBILE", "second");
    EXPECT_EQ(merged.get(), attributes->get_Item("mobile").get());
    EXPECT_EQ(texts(*merged), (Strings{"mobile-value", "second"}));
    // The name was deleted above, so this creates a new attribute appended at the end under the
    // caller's spelling, and the count returns to what it was before the delete.
    auto added = attributes->Add("Pager", "again");
    EXPECT_EQ(attributes->get_Count(), count);
    EXPECT_EQ(attributes->get_Item("PAGER").get(), added.get());
    EXPECT_EQ(names(*attributes).back(), "Pager");
    // The server holds only "again": the earlier pager value left with the deleted attribute.
    EXPECT_EQ(serverValues(dn, "pager"), Values{bytesOf("again")});
}

// The attributes are read from the entry message in one pass. A message that cannot be read to its end is a
// decoding error, never a shorter list of attributes; nothing of the failed reading is kept, so the next call
// reads the message afresh.
TEST_F(AttributeTest, AnEntryMessageThatCannotBeReadToItsEndIsADecodingError) {
    const auto dn = addPersonWith("Partway", "sn: S\ntitle: t\ndescription: d\n");
    const Strings all = ldifNames(server.ldapsearch(dn, "base", "(objectClass=*)"));
    ASSERT_GE(all.size(), 4u);
    const auto expectDecodingError = [](const std::function<void()>& read) {
        try {
            read();
            ADD_FAILURE() << "an entry message that cannot be read gave attributes";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), LDAP_DECODING_ERROR) << e.what();
        }
    };
    // Makes the first, then the second, then the third call to ldap_get_attribute_ber fail, so the
    // reading stops at different points; each must throw instead of returning the attributes read
    // so far.
    for (int stop = 1; stop <= 3; ++stop) {
        SCOPED_TRACE(stop);
        auto entry = entryAt(dn);
        api->failCall("ldap_get_attribute_ber", stop, LDAP_DECODING_ERROR);
        expectDecodingError([&] { (void)entry->get_Attributes(); });
        // A second read of the same entry gives every name, so nothing of the failed pass was kept
        // in place of the full list.
        EXPECT_EQ(names(*entry->get_Attributes()), all);
    }
    auto entry = entryAt(dn);
    // A fault at the first ldap_get_dn_ber call is a decoding error too, raised by the first use
    // of the collection.
    api->failCall("ldap_get_dn_ber", 1, LDAP_DECODING_ERROR);
    expectDecodingError([&] { (void)entry->get_Attributes()->get_Count(); });
    EXPECT_EQ(names(*entry->get_Attributes()), all);
    // Every injected fault was used up, so each stop was really reached.
    EXPECT_EQ(api->pendingFaults(), 0u);
}

// ---- adding --------------------------------------------------------------------------------------------

TEST_F(AttributeTest, AddUnderANewNameCreatesItOnTheServerAndAppendsIt) {
    const auto dn = addPersonWith("NewName", "sn: S\n");
    const auto file = writeFile("phone", bytesOf("+1 555 0100"));
    auto attributes = entryAt(dn)->get_Attributes();

    struct Case {
        const char* name;  // in the caller's letter case
        std::function<std::shared_ptr<Attribute>()> add;
        const char* text;
    };
    const Case cases[] = {
        {"Description", [&] { return attributes->Add("Description", "first words"); }, "first words"},
        {"TelephoneNumber", [&] { return attributes->AddFromFile("TelephoneNumber", file); }, "+1 555 0100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = names(*attributes);
        // Clears the record, so serverChanges shows only the request this add makes.
        api->clear();
        auto added = c.add();
        const auto changes = serverChanges();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].function, "ldap_modify_s");
        EXPECT_EQ(changes[0].dn, dn);
        ASSERT_EQ(changes[0].mods.size(), 1u);
        // One add with one value, sent under the caller's spelling of the name.
        EXPECT_EQ(changes[0].mods[0].op, kAdd);
        EXPECT_EQ(changes[0].mods[0].type, c.name);
        EXPECT_EQ(changes[0].mods[0].values, Strings{c.text});

        EXPECT_EQ(added->get_Name(), c.name);
        EXPECT_EQ(texts(*added), Strings{c.text});
        auto expectedNames = before;
        expectedNames.push_back(c.name);
        EXPECT_EQ(names(*attributes), expectedNames);
        // Both positional lookup and enumeration must end with the new attribute, so it was
        // appended and not inserted elsewhere.
        EXPECT_EQ(attributes->get_Item(attributes->get_Count() - 1).get(), added.get());
        std::shared_ptr<Attribute> last;
        for (auto a : *attributes) last = a;
        EXPECT_EQ(last.get(), added.get());
        EXPECT_EQ(serverValues(dn, c.name), Values{bytesOf(c.text)});
    }
    // The new attribute writes through like one read from the server.
    attributes->get_Item("description")->get_Values()->get_Item(0)->set_StringValue("changed");
    // The lookup by lowercase finds "Description", and setting its value reaches the server like a
    // value read from there.
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("changed")});
}

TEST_F(AttributeTest, AddUnderAnExistingNameMergesIntoTheAttributeHeld) {
    const auto dn = addPersonWith("Merge", "sn: S\ndescription: alpha\n");
    auto attributes = entryAt(dn)->get_Attributes();
    auto held = attributes->get_Item("description");
    const auto count = attributes->get_Count();

    api->clear();
    auto merged = attributes->Add("DESCRIPTION", "bravo");
    ASSERT_EQ(serverChanges().size(), 1u);
    // The request carries the caller's spelling, while the attribute held keeps its own name
    // "description".
    EXPECT_EQ(serverChanges()[0].mods.at(0).type, "DESCRIPTION");
    EXPECT_EQ(merged.get(), held.get());
    EXPECT_EQ(merged->get_Name(), "description");
    EXPECT_EQ(attributes->get_Count(), count);
    EXPECT_EQ(texts(*held), (Strings{"alpha", "bravo"}));
    // Sorted, because the order in which the server returns values need not be the order they were
    // added.
    EXPECT_EQ(sorted(serverValues(dn, "description")), sorted({bytesOf("alpha"), bytesOf("bravo")}));

    // The merged value belongs to the attribute held: it changes (add-and-remove, two values) and deletes.
    auto bravo = held->get_Values()->get_Item(1);
    api->clear();
    bravo->set_StringValue("beta");
    // The change sends the old value "bravo" in its first mod, so the merged value is tracked by
    // the attribute held and not by a copy.
    EXPECT_EQ(api->callsTo("ldap_modify_s").at(0).mods.at(0).values, Strings{"bravo"});
    bravo->Delete();
    EXPECT_EQ(held->get_Values()->get_Count(), 1);
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("alpha")});
}

// The server takes the file's bytes; the value listed under the attribute held must hold the same bytes,
// also when they are not text in the client's encoding.
TEST_F(AttributeTest, AddFromFileUnderAnExistingNameKeepsTheFilesExactBytes) {
    const auto dn = addPersonWith("MergeBinary", "sn: S\nuserPassword: first-secret\n");
    const auto bytes = binaryPhoto();
    const auto file = writeFile("secret.bin", bytes);
    auto attributes = entryAt(dn)->get_Attributes();
    auto held = attributes->get_Item("userPassword");

    auto merged = attributes->AddFromFile("USERPASSWORD", file);
    EXPECT_EQ(merged.get(), held.get());
    auto values = held->get_Values();
    ASSERT_EQ(values->get_Count(), 2);
    auto added = values->get_Item(1);
    // The value merged from the file keeps its exact bytes, and its raw size equals the file's, so
    // nothing was turned into text or re-encoded.
    EXPECT_EQ(added->get_BinaryValue(), bytes);
    EXPECT_EQ(added->get_RawByteSize(), static_cast<std::int32_t>(bytes.size()));
    EXPECT_EQ(sorted(serverValues(dn, "userPassword")), sorted({bytesOf("first-secret"), bytes}));
    const auto out = (files / "out.bin").string();
    // Writing the value back out returns the file's bytes unchanged.
    added->WriteToFile(out);
    EXPECT_EQ(readBytes(out), bytes);

    // Deleting it sends exactly those bytes, and the server finds the value by them.
    api->clear();
    added->Delete();
    // The recorder shows values as strings; textOf(bytes) carries the same bytes, so the delete
    // names the value by its exact content.
    EXPECT_EQ(api->callsTo("ldap_modify_s").at(0).mods.at(0).values, Strings{textOf(bytes)});
    EXPECT_EQ(serverValues(dn, "userPassword"), Values{bytesOf("first-secret")});
}

TEST_F(AttributeTest, RealRefusalsChangeNothing) {
    const auto dn = addPersonWith("Refusals", "sn: S\ndescription: alpha\n");
    auto attributes = entryAt(dn)->get_Attributes();
    // Snapshots of memory and of the server are taken before the refusals and compared afterwards.
    const auto before = TestSupport::snapshot(*attributes);
    const auto serverBefore = server.ldapsearch(dn, "base", "(objectClass=*)");

    // The server treats "ALPHA" as equal to the held "alpha" and refuses it as a value that
    // already exists.
    TestSupport::expectRefused([&] { attributes->Add("description", "ALPHA"); }, LDAP_TYPE_OR_VALUE_EXISTS);
    TestSupport::expectRefused([&] { attributes->Add("noSuchAttributeType", "x"); }, LDAP_UNDEFINED_TYPE);
    // The naming attribute and a required one cannot go.
    TestSupport::expectRefused([&] { attributes->get_Item("cn")->Delete(); }, LDAP_NAMING_VIOLATION);
    TestSupport::expectRefused([&] { attributes->get_Item("sn")->Delete(); }, LDAP_OBJECT_CLASS_VIOLATION);

    // After four refusals the collection, its attributes and the server are all exactly as they
    // were.
    EXPECT_EQ(TestSupport::snapshot(*attributes), before);
    EXPECT_FALSE(attributes->Exists("noSuchAttributeType"));
    EXPECT_FALSE(attributes->get_Item("cn")->get_IsDeleted());
    EXPECT_EQ(server.ldapsearch(dn, "base", "(objectClass=*)"), serverBefore);
}

// ---- deleting and the routes through the tree ----------------------------------------------------------

TEST_F(AttributeTest, DeleteSendsOneValuelessDeleteAndMarksEveryValueDeleted) {
    const auto dn = addPersonWith("DeleteAttr",
                                  "sn: S\ndescription: alpha\ndescription: bravo\ndescription: charlie\n"
                                  "title: t\n");
    const auto in = writeFile("in", bytesOf("x"));
    const auto out = (files / "out").string();
    auto attributes = entryAt(dn)->get_Attributes();
    const auto namesBefore = names(*attributes);
    auto description = attributes->get_Item("description");
    auto values = description->get_Values();
    std::vector<std::shared_ptr<Value>> held;
    for (auto v : *values) held.push_back(v);
    // An enumerator made before the delete, to show later that it still walks the old set.
    auto snapshotWalker = attributes->GetEnumerator();

    api->clear();
    description->Delete();
    const auto changes = serverChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].function, "ldap_modify_s");
    EXPECT_EQ(changes[0].dn, dn);
    ASSERT_EQ(changes[0].mods.size(), 1u);
    // Bare LDAP_MOD_DELETE with a null value list, unlike kDelete, removes the whole attribute in
    // one request.
    EXPECT_EQ(changes[0].mods[0].op, LDAP_MOD_DELETE);
    EXPECT_EQ(changes[0].mods[0].type, "description");
    EXPECT_TRUE(changes[0].mods[0].valuesNull);
    EXPECT_TRUE(serverValues(dn, "description").empty());

    EXPECT_TRUE(description->get_IsDeleted());
    api->clear();
    // After the delete, every member of the attribute, a second Delete included, throws without
    // calling libldap, as the empty call record below shows.
    TestSupport::expectDeleted([&] { (void)description->get_Name(); }, "get_Name");
    TestSupport::expectDeleted([&] { (void)description->get_Values(); }, "get_Values");
    TestSupport::expectDeleted([&] { description->Delete(); }, "second Delete");
    EXPECT_TRUE(api->calls().empty());

    // Only description leaves the list; every other name stays in its order.
    EXPECT_EQ(names(*attributes), without(namesBefore, "description"));
    EXPECT_FALSE(attributes->Exists("description"));
    EXPECT_EQ(attributes->get_Item("description"), nullptr);

    // Every value the attribute held reports deletion too, for each operation
    // TestSupport::valueOperations lists.
    for (const auto& v : held)
        for (const auto& [name, op] : TestSupport::valueOperations(in, out))
            TestSupport::expectDeleted([&, &call = op] { call(*v); }, name);
    TestSupport::expectDeleted([&] { (void)values->get_Count(); }, "value collection");
    // CopyTo applies no guard: it still yields every value.
    std::vector<std::shared_ptr<Value>> array(3);
    values->CopyTo(array, 0);
    // CopyTo yields the same three value objects, in their order.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(array[i].get(), held[i].get());

    // An enumerator made before still yields the deleted attribute.
    bool yielded = false;
    while (snapshotWalker->MoveNext()) yielded = yielded || snapshotWalker->get_Current().get() == description.get();
    EXPECT_TRUE(yielded);

    // A deleted attribute can be disposed; then it reports disposal.
    description->Dispose();
    // After Dispose, even get_IsDeleted reports disposal and not deletion.
    TestSupport::expectDisposed([&] { (void)description->get_IsDeleted(); }, "get_IsDeleted");
}

// Once the server has removed the attribute, a value collection the caller disposed must not make Delete
// report a failure or leave the attribute listed.
TEST_F(AttributeTest, DeleteSucceedsWhenTheCallerDisposedTheValues) {
    const auto dn = addPersonWith("DeleteDisposed", "sn: S\ndescription: alpha\ntitle: t\n");
    auto attributes = entryAt(dn)->get_Attributes();
    auto description = attributes->get_Item("description");
    // Disposes the value collection before the delete, so the delete must finish without it.
    description->get_Values()->Dispose();
    EXPECT_NO_THROW(description->Delete());
    EXPECT_TRUE(serverValues(dn, "description").empty());
    EXPECT_TRUE(description->get_IsDeleted());
    EXPECT_FALSE(attributes->Exists("description"));
}

TEST_F(AttributeTest, DeletingTheOnlyValueRemovesTheAttributeOnce) {
    const auto dn = addPersonWith("LastValue", "sn: S\ntitle: only\ndescription: alpha\ncarLicense: XYZ\n");
    auto attributes = entryAt(dn)->get_Attributes();
    const auto namesBefore = names(*attributes);
    auto title = attributes->get_Item("title");
    auto values = title->get_Values();
    auto only = values->get_Item(0);

    api->clear();
    // Deleting the last value sends a delete that names the value (kDelete with "only"), not a
    // valueless one, and the server then drops the attribute.
    EXPECT_NO_THROW(only->Delete());
    const auto changes = serverChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].mods.at(0).op, kDelete);
    EXPECT_EQ(changes[0].mods.at(0).values, Strings{"only"});
    EXPECT_TRUE(serverValues(dn, "title").empty());

    // Gone from the collection exactly once: every other attribute is still there, in order.
    EXPECT_EQ(names(*attributes), without(namesBefore, "title"));
    EXPECT_FALSE(attributes->Exists("title"));
    EXPECT_EQ(attributes->get_Item("title"), nullptr);
    EXPECT_TRUE(title->get_IsDeleted());
    TestSupport::expectDeleted([&] { (void)title->get_Values(); }, "attribute");
    TestSupport::expectDeleted([&] { (void)values->get_Count(); }, "value collection");
    TestSupport::expectDeleted([&] { (void)only->get_StringValue(); }, "value");
    api->clear();
    // Adding to the value collection of a removed attribute throws and sends nothing to libldap.
    TestSupport::expectDeleted([&] { values->Add(std::string("late")); }, "Add to the deleted collection");
    EXPECT_TRUE(api->calls().empty());

    // The rest of the entry is untouched and still writes through.
    attributes->get_Item("carLicense")->get_Values()->get_Item(0)->set_StringValue("ABC");
    EXPECT_EQ(serverValues(dn, "carLicense"), Values{bytesOf("ABC")});
    // A new attribute of the removed name can be added again.
    auto again = attributes->Add("title", "again");
    // A fresh object: the deleted attribute is not revived.
    EXPECT_NE(again.get(), title.get());
    EXPECT_EQ(texts(*attributes->get_Item("title")), Strings{"again"});
}

TEST_F(AttributeTest, DisposingAnAttributeReachesItsValuesAndNothingElse) {
    const auto dn = addPersonWith("DisposeAttr", "sn: S\ndescription: alpha\ndescription: bravo\ntitle: t\n");
    const auto in = writeFile("in", bytesOf("x"));
    const auto out = (files / "out").string();
    auto attributes = entryAt(dn)->get_Attributes();
    auto description = attributes->get_Item("description");
    auto values = description->get_Values();
    std::vector<std::shared_ptr<Value>> held;
    for (auto v : *values) held.push_back(v);
    auto title = attributes->get_Item("title");
    auto titleValue = title->get_Values()->get_Item(0);
    const auto count = attributes->get_Count();

    api->clear();
    // Dispose is called twice; neither call reaches libldap, and the second one does not throw.
    description->Dispose();
    description->Dispose();
    EXPECT_TRUE(api->calls().empty());

    for (const auto& v : held)
        for (const auto& [name, op] : TestSupport::valueOperations(in, out))
            TestSupport::expectDisposed([&, &call = op] { call(*v); }, name);
    TestSupport::expectDisposed([&] { (void)values->get_Count(); }, "value collection");
    const std::pair<const char*, std::function<void()>> guarded[] = {
        {"Delete", [&] { description->Delete(); }},
        {"get_IsDeleted", [&] { (void)description->get_IsDeleted(); }},
        {"get_Name", [&] { (void)description->get_Name(); }},
        {"get_Values", [&] { (void)description->get_Values(); }},
    };
    // Every member of the disposed attribute, Delete included, reports disposal.
    for (const auto& [name, op] : guarded) TestSupport::expectDisposed(op, name);

    // Still listed by its collection, which is not disposed; its sibling is untouched.
    EXPECT_EQ(attributes->get_Count(), count);
    EXPECT_EQ(attributes->get_Item("description").get(), description.get());
    EXPECT_EQ(title->get_Name(), "title");
    EXPECT_EQ(titleValue->get_StringValue(), "t");
    titleValue->set_StringValue("still works");
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("still works")});
    // The server still holds both values, since Dispose only drops the objects in memory.
    EXPECT_EQ(sorted(serverValues(dn, "description")), sorted({bytesOf("alpha"), bytesOf("bravo")}));
}

TEST_F(AttributeTest, DisposingTheCollectionReachesEveryObjectBelowIt) {
    const auto dn = addPersonWith("DisposeAll", "sn: S\ndescription: alpha\ntitle: t\n");
    const auto file = writeFile("in", bytesOf("x"));
    auto entry = entryAt(dn);
    auto attributes = entry->get_Attributes();
    std::vector<std::shared_ptr<Attribute>> held;
    std::vector<std::shared_ptr<ValueCollection>> collections;
    std::vector<std::shared_ptr<Value>> values;
    // Keeps every attribute, value collection and value before disposing, so each can be checked
    // afterwards.
    for (auto a : *attributes) {
        held.push_back(a);
        collections.push_back(a->get_Values());
        for (auto v : *collections.back()) values.push_back(v);
    }

    attributes->Dispose();
    // A second Dispose of the collection does not throw.
    attributes->Dispose();
    const std::pair<const char*, std::function<void()>> guarded[] = {
        {"get_Count", [&] { (void)attributes->get_Count(); }},
        {"get_Item by name", [&] { (void)attributes->get_Item("title"); }},
        {"get_Item by position", [&] { (void)attributes->get_Item(0); }},
        {"Exists", [&] { (void)attributes->Exists("title"); }},
        {"GetEnumerator", [&] { (void)attributes->GetEnumerator(); }},
        {"Add", [&] { attributes->Add("carLicense", "x"); }},
        {"AddFromFile", [&] { attributes->AddFromFile("carLicense", file); }},
    };
    api->clear();
    for (const auto& [name, op] : guarded) TestSupport::expectDisposed(op, name);
    // None of the guarded calls reached the server, Add and AddFromFile included.
    EXPECT_TRUE(serverChanges().empty());
    EXPECT_FALSE(attributes->get_IsSynchronized());
    // These two still answer after disposal.
    EXPECT_EQ(&attributes->get_SyncRoot(), attributes.get());
    // Disposal reaches every attribute, value collection and value that was taken from the
    // collection before it.
    for (const auto& a : held) TestSupport::expectDisposed([&] { (void)a->get_Name(); }, "attribute");
    for (const auto& c : collections) TestSupport::expectDisposed([&] { (void)c->get_Count(); }, "value collection");
    for (const auto& v : values) TestSupport::expectDisposed([&] { (void)v->get_StringValue(); }, "value");

    // The entry above is not disposed.
    EXPECT_EQ(entry->get_DN(), dn);
    // The refused Add and AddFromFile left carLicense absent on the server.
    EXPECT_TRUE(serverValues(dn, "carLicense").empty());
}

TEST_F(AttributeTest, RenameRewritesTheCachedNamingValue) {
    // cn holds the naming value "Before" and a second value, "Other Name", so the rename can be
    // seen to replace one value and keep the other.
    const auto dn = addPersonWith("Before", "sn: S\ncn: Other Name\n");
    auto entry = entryAt(dn);
    auto cn = entry->get_Attributes()->get_Item("cn");
    ASSERT_EQ(sorted(TestSupport::memoryValues(*cn)), sorted({bytesOf("Before"), bytesOf("Other Name")}));
    api->clear();
    entry->Rename("cn=After");
    // The rename sends no modify, so the cached cn must be brought up to date without a request of
    // its own.
    EXPECT_TRUE(api->callsTo("ldap_modify_s").empty());
    EXPECT_TRUE(api->callsTo("ldap_modify_ext_s").empty());
    const auto renamed = "cn=After," + base;
    EXPECT_EQ(sorted(TestSupport::memoryValues(*cn)), sorted(serverValues(renamed, "cn")));
    // "Before" became "After" and "Other Name" is kept, matching the server's cn under the new DN.
    EXPECT_EQ(sorted(TestSupport::memoryValues(*cn)), sorted({bytesOf("After"), bytesOf("Other Name")}));
}

// ---- enumeration and CopyTo ----------------------------------------------------------------------------

TEST_F(AttributeTest, EnumeratorWalksTheAttributesHeldWhenItWasMade) {
    const auto dn = addPersonWith("Snapshot", "sn: S\ndescription: alpha\ntitle: t\n");
    auto attributes = entryAt(dn)->get_Attributes();
    std::vector<Attribute*> before;
    for (int i = 0; i < attributes->get_Count(); ++i) before.push_back(attributes->get_Item(i).get());
    auto walker = attributes->GetEnumerator();
    // Current is undefined before the first MoveNext and throws InvalidOperationException.
    TestSupport::expectThrowsExactly<InvalidOperationException>([&] { (void)walker->get_Current(); },
                                                                "before MoveNext");

    auto description = attributes->get_Item("description");
    description->Delete();
    auto added = attributes->Add("carLicense", "XYZ");

    std::vector<Attribute*> walked;
    EXPECT_NO_THROW({
        while (walker->MoveNext()) walked.push_back(walker->get_Current().get());
    });
    // The walk yields exactly the attributes held when the enumerator was made: the deleted
    // description included, and the added carLicense left out.
    EXPECT_EQ(walked, before);
    EXPECT_TRUE(description->get_IsDeleted());
    TestSupport::expectThrowsExactly<InvalidOperationException>([&] { (void)walker->get_Current(); }, "after the end");

    // Range-for changing the collection as it goes does not fail either.
    std::vector<Attribute*> ranged;
    EXPECT_NO_THROW({
        for (auto a : *attributes) {
            ranged.push_back(a.get());
            if (a->get_Name() == "title") a->Delete();
        }
    });
    // Title was walked and then deleted, so one more attribute was walked than remains; the last
    // one walked is carLicense.
    EXPECT_EQ(ranged.size(), static_cast<std::size_t>(attributes->get_Count() + 1));
    EXPECT_EQ(ranged.back(), added.get());
}

TEST_F(AttributeTest, CopyToChecksItsArgumentsBeforeWritingAnything) {
    const auto dn = addPersonWith("CopyTo", "sn: S\n");
    auto attributes = entryAt(dn)->get_Attributes();
    const auto n = static_cast<std::size_t>(attributes->get_Count());
    ASSERT_GE(n, 3u);  // objectClass, cn, sn
    // The array has three spare slots, so index 3 fits exactly (3 + n = length), and index 4
    // overruns by one.
    const int length = static_cast<int>(n) + 3;

    enum class Outcome { Copied, OutOfRange, Argument, Index };
    struct Case {
        int length;
        int index;
        Outcome outcome;
    };
    // An index of 4 and an array of n-1 both lack room and throw ArgumentException; an index at or
    // past the length throws ArgumentOutOfRangeException, so does an empty array; a negative index
    // throws IndexOutOfRangeException.
    const Case cases[] = {
        {length, 0, Outcome::Copied},           {length, 3, Outcome::Copied},
        {length, 4, Outcome::Argument},         {static_cast<int>(n) - 1, 0, Outcome::Argument},
        {length, length, Outcome::OutOfRange},  {0, 0, Outcome::OutOfRange},
        {length, INT_MAX, Outcome::OutOfRange}, {length, -1, Outcome::Index},
        {length, INT_MIN, Outcome::Index},
    };
    for (const auto& c : cases) {
        const std::string where = "length " + std::to_string(c.length) + ", index " + std::to_string(c.index);
        std::vector<std::shared_ptr<Attribute>> array(static_cast<std::size_t>(c.length));
        auto call = [&] { attributes->CopyTo(array, c.index); };
        switch (c.outcome) {
            case Outcome::Copied:
                ASSERT_NO_THROW(call()) << where;
                for (int i = 0; i < c.length; ++i) {
                    // k is the slot's position relative to the index; only slots index through
                    // index+n-1 receive attributes, in order, and the others stay null.
                    const int k = i - c.index;
                    Attribute* expected = k >= 0 && k < static_cast<int>(n) ? attributes->get_Item(k).get() : nullptr;
                    EXPECT_EQ(array[static_cast<std::size_t>(i)].get(), expected) << where << ", slot " << i;
                }
                continue;
            case Outcome::OutOfRange:
                TestSupport::expectThrowsExactly<ArgumentOutOfRangeException>(call, where);
                break;
            case Outcome::Argument:
                TestSupport::expectThrowsExactly<ArgumentException>(call, where);
                break;
            case Outcome::Index:
                TestSupport::expectThrowsExactly<IndexOutOfRangeException>(call, where);
                break;
        }
        // Every outcome that throws has left each slot null: the arguments are checked before
        // anything is written.
        for (const auto& slot : array) EXPECT_EQ(slot, nullptr) << where << ": written although it threw";
    }

    // An entry read without attributes has an empty collection: an empty array at 0 is still out of range.
    auto none = client->Search(dn, "(objectClass=*)", Scope::Base, {"1.1"})->get_Item(0)->get_Attributes();
    // Asking only for "1.1" returns no attributes, so the collection is empty.
    ASSERT_EQ(none->get_Count(), 0);
    TestSupport::expectThrowsExactly<ArgumentOutOfRangeException>(
        [&] { none->CopyTo(std::span<std::shared_ptr<Attribute>>(), 0); });
    std::vector<std::shared_ptr<Attribute>> one(1);
    // With one slot, index 0 is in range for an empty collection, and nothing is written.
    EXPECT_NO_THROW(none->CopyTo(one, 0));
    EXPECT_EQ(one[0], nullptr);
}

// ---- refusals and a closed connection ------------------------------------------------------------------

TEST_F(AttributeTest, EveryRefusedRequestLeavesObjectsAndServerUnchanged) {
    const auto dn = addPersonWith("Injected", "sn: S\ndescription: alpha\ndescription: bravo\ntitle: t\n");
    const auto file = writeFile("in", bytesOf("from file"));
    auto attributes = entryAt(dn)->get_Attributes();
    auto description = attributes->get_Item("description");
    auto descriptionValues = description->get_Values();

    struct Case {
        const char* name;
        std::function<void()> op;
    };
    const Case cases[] = {
        {"Attribute::Delete", [&] { description->Delete(); }},
        {"Add, new name", [&] { attributes->Add("carLicense", "XYZ"); }},
        {"Add, existing name", [&] { attributes->Add("Description", "charlie"); }},
        {"AddFromFile, new name", [&] { attributes->AddFromFile("carLicense", file); }},
        {"AddFromFile, existing name", [&] { attributes->AddFromFile("DESCRIPTION", file); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The enumerator is advanced once before the refused call; if the call changed the value
        // list, the next MoveNext would throw.
        auto valueWalker = descriptionValues->GetEnumerator();
        ASSERT_TRUE(valueWalker->MoveNext());
        // Makes ldap_modify_s refuse with LDAP_INSUFFICIENT_ACCESS, then checks that the
        // collection and the server's entry are unchanged.
        expectInjectedRefusalChangesNothing(c.op, LDAP_INSUFFICIENT_ACCESS, "ldap_modify_s", *attributes, dn, c.name);
        EXPECT_FALSE(attributes->Exists("carLicense"));
        EXPECT_FALSE(description->get_IsDeleted());
        // The attribute still hands out the same value collection object.
        EXPECT_EQ(description->get_Values().get(), descriptionValues.get());
        EXPECT_NO_THROW(valueWalker->MoveNext()) << "the value list changed";
    }

    // Afterwards each of them goes through.
    attributes->Add("Description", "charlie");
    // The injected faults were used up, so the same calls now succeed: charlie merges into
    // description, and carLicense is created from the file.
    attributes->AddFromFile("carLicense", file);
    EXPECT_EQ(texts(*description), (Strings{"alpha", "bravo", "charlie"}));
    EXPECT_EQ(texts(*attributes->get_Item("carlicense")), Strings{"from file"});
    description->Delete();
    EXPECT_TRUE(serverValues(dn, "description").empty());
    EXPECT_EQ(serverValues(dn, "carLicense"), Values{bytesOf("from file")});
}

TEST_F(AttributeTest, AfterTheConnectionIsClosedServerCallsAreRefusedAndCachedDataStillReads) {
    const auto dn = addPersonWith("Closed", "sn: S\ndescription: alpha\ntitle: t\n");
    const auto file = writeFile("in", bytesOf("from file"));
    const std::pair<const char*, std::function<void(Client&)>> closes[] = {
        {"Disconnect", [](Client& c) { c.Disconnect(); }},
        {"Dispose", [](Client& c) { c.Dispose(); }},
    };
    for (const auto& [how, close] : closes) {
        SCOPED_TRACE(how);
        // A client of its own with its own recorder, so the calls it makes after being closed can
        // be seen apart from the fixture's client.
        auto recording = std::make_shared<RecordingLdapApi>();
        auto own = TestSupport::rootClient(recording);
        auto attributes = own->Search(dn, "(objectClass=*)", Scope::Base)->get_Item(0)->get_Attributes();
        auto description = attributes->get_Item("description");
        const auto before = TestSupport::snapshot(*attributes);
        const auto serverBefore = server.ldapsearch(dn, "base", "(objectClass=*)");
        close(*own);
        // Clears the record after closing, so only the calls that follow are counted.
        recording->clear();

        const std::pair<const char*, std::function<void()>> ops[] = {
            {"Attribute::Delete", [&] { description->Delete(); }},
            {"Add, new name", [&] { attributes->Add("carLicense", "XYZ"); }},
            {"Add, existing name", [&] { attributes->Add("description", "bravo"); }},
            {"AddFromFile, new name", [&] { attributes->AddFromFile("carLicense", file); }},
            {"AddFromFile, existing name", [&] { attributes->AddFromFile("Title", file); }},
        };
        for (const auto& [name, op] : ops) {
            // Each server call throws the not-connected error and leaves the snapshot, the missing
            // carLicense and the held description as they were.
            TestSupport::expectNotConnected(op, name);
            EXPECT_EQ(TestSupport::snapshot(*attributes), before) << name;
            EXPECT_FALSE(attributes->Exists("carLicense")) << name;
            EXPECT_FALSE(description->get_IsDeleted()) << name;
        }
        // Refused before any libldap call is made.
        EXPECT_TRUE(recording->calls().empty()) << "libldap was called without a connection";
        // Cached data still reads after the connection is closed.
        EXPECT_EQ(texts(*description), Strings{"alpha"});
        EXPECT_EQ(server.ldapsearch(dn, "base", "(objectClass=*)"), serverBefore);
    }
}

}  // namespace
}  // namespace Varnel::Ldap
