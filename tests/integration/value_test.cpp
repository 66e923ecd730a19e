// Values and value collections against the test server: which modify request each change sends (recorded),
// what the server then holds (ldapsearch), refusals that change nothing (real and injected), encodings,
// binary and zero-length values, files, the guards, enumeration, CopyTo, and a closed connection.
// Long because it is two model classes' whole surface, each operation with its refusals, against one server.
#include <gtest/gtest.h>

#include <ldap.h>

#include <climits>
#include <filesystem>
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
using TestSupport::LdapCall;
using TestSupport::RecordingLdapApi;
using TestSupport::sorted;
using TestSupport::textOf;

using Strings = std::vector<std::string>;
using Values = std::vector<ByteArray>;

// The recording api reports each modification's op with libldap's berval flag set, so the expected
// codes below must carry that flag as well; a bare LDAP_MOD_ADD, LDAP_MOD_DELETE or
// LDAP_MOD_REPLACE would never compare equal.
constexpr int kAdd = LDAP_MOD_ADD | LDAP_MOD_BVALUES;          // 0x80
constexpr int kDelete = LDAP_MOD_DELETE | LDAP_MOD_BVALUES;    // 0x81
constexpr int kReplace = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;  // 0x82

// Adds two helpers to the directory fixture: a lookup of one value by attribute name and index,
// and a check that a change produced exactly one server-changing call.
class ValueTest : public DirectoryTest {
protected:
    // Goes down entry, attribute by name, value collection, value at index, each time, and returns
    // the shared object the model holds. Tests compare these pointers, so it must not be a fresh
    // object.
    std::shared_ptr<Value> valueOf(Entry& entry, const std::string& attribute, int index) {
        return entry.get_Attributes()->get_Item(attribute)->get_Values()->get_Item(index);
    }

    /// Exactly one server call was made: `function` on `dn`.
    LdapCall onlyChange(const std::string& function, const std::string& dn) {
        // Only calls that the fixture counts as server changes since the last clear are looked at,
        // so the searches and reads made in between do not spoil the count.
        const auto changes = serverChanges();
        EXPECT_EQ(changes.size(), 1u);
        // The EXPECT above does not stop the test, so an empty result returns a default call here.
        // Without this return, the lines below would read the first element of an empty vector.
        // Callers' checks on mods then fail instead.
        if (changes.empty()) return {};
        // Both the libldap function and the target dn must match. The function name tells which
        // form the model chose: ldap_modify_ext_s for a replace, ldap_modify_s for delete-and-add.
        EXPECT_EQ(changes[0].function, function);
        EXPECT_EQ(changes[0].dn, dn);
        return changes[0];
    }
};

// ---- the request each change sends ---------------------------------------------------------------------

TEST_F(ValueTest, ChangingTheOnlyValueSendsOneReplaceWithTheNewBytes) {
    // The entry gets title as its only value, which is the case where the model uses the replace
    // form.
    const auto dn = addPersonWith("Solo", "sn: S\ntitle: before\n");
    auto value = valueOf(*entryAt(dn), "title", 0);

    // Clearing right before the change keeps the search that built the entry out of the recorded
    // calls.
    api->clear();
    value->set_StringValue("after");
    // With the only value of the attribute, the change goes through ldap_modify_ext_s as a single
    // replace carrying just the new bytes.
    const auto call = onlyChange("ldap_modify_ext_s", dn);
    ASSERT_EQ(call.mods.size(), 1u);
    EXPECT_EQ(call.mods[0].op, kReplace);
    EXPECT_EQ(call.mods[0].type, "title");
    EXPECT_EQ(call.mods[0].values, Strings{"after"});
    EXPECT_EQ(value->get_StringValue(), "after");
    // Both the server's copy and the cached copy must now hold the new bytes.
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("after")});

    api->clear();
    // set_BinaryValue takes the same replace path as set_StringValue. The cached bytes it leaves
    // behind are what the next change is compared against.
    value->set_BinaryValue(bytesOf("binary after"));
    EXPECT_EQ(onlyChange("ldap_modify_ext_s", dn).mods.at(0).values, Strings{"binary after"});
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("binary after")});
    EXPECT_EQ(value->get_BinaryValue(), bytesOf("binary after"));
}

TEST_F(ValueTest, SettingTheBytesAlreadyHeldSendsNothing) {
    // description has two values, so a change to it would take the delete-and-add form if anything
    // were sent.
    const auto dn = addPersonWith("Same", "sn: S\ntitle: held\ndescription: one\ndescription: two\n");
    auto entry = entryAt(dn);
    auto single = valueOf(*entry, "title", 0);
    auto multi = valueOf(*entry, "description", 1);
    // Another client changes the server's copy; the comparison is with the bytes held, so nothing is sent.
    server.ldapmodify("dn: " + dn + "\nchangetype: modify\nreplace: title\ntitle: elsewhere\n");

    api->clear();
    // Each set below carries exactly the bytes already cached, through both setters, so not one
    // request may go out.
    single->set_StringValue("held");
    single->set_BinaryValue(bytesOf("held"));
    multi->set_StringValue("two");
    multi->set_BinaryValue(bytesOf("two"));
    EXPECT_TRUE(serverChanges().empty());
    EXPECT_EQ(single->get_StringValue(), "held");
    // The server keeps the other client's title. The model neither noticed that outside change nor
    // overwrote it.
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("elsewhere")});
}

TEST_F(ValueTest, ChangingOneOfThreeValuesSendsDeleteThenAddInOneRequest) {
    // Three values, so changing the middle one cannot be a replace without listing the other two.
    const auto dn = addPersonWith("Three", "sn: S\ndescription: alpha\ndescription: bravo\ndescription: charlie\n");
    auto values = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values();
    auto second = values->get_Item(1);

    api->clear();
    second->set_StringValue("beta");
    // The change goes through ldap_modify_s, not the extended call, as one request with two
    // modifications.
    const auto call = onlyChange("ldap_modify_s", dn);
    EXPECT_TRUE(api->callsTo("ldap_modify_ext_s").empty());
    ASSERT_EQ(call.mods.size(), 2u);
    // Delete comes first and names the old bytes, bravo, so the server removes only that value.
    // The add of beta follows in the same modify request, which LDAP applies as a whole or not at
    // all.
    EXPECT_EQ(call.mods[0].op, kDelete);
    EXPECT_EQ(call.mods[0].type, "description");
    EXPECT_EQ(call.mods[0].values, Strings{"bravo"});
    EXPECT_EQ(call.mods[1].op, kAdd);
    EXPECT_EQ(call.mods[1].type, "description");
    EXPECT_EQ(call.mods[1].values, Strings{"beta"});

    // The value keeps its place in memory; the server holds the same set.
    EXPECT_EQ(values->get_Count(), 3);
    // It is the same pointer at the same index, so the model updated the object in place rather
    // than swapping in a new one.
    EXPECT_EQ(values->get_Item(1).get(), second.get());
    const Values expected{bytesOf("alpha"), bytesOf("beta"), bytesOf("charlie")};
    // Both sides are sorted because the server may list the re-added value in a new position.
    EXPECT_EQ(sorted(serverValues(dn, "description")), sorted(expected));
    EXPECT_EQ(sorted({values->get_Item(0)->get_BinaryValue(), values->get_Item(1)->get_BinaryValue(),
                      values->get_Item(2)->get_BinaryValue()}),
              sorted(expected));
}

// An attribute the model made itself stands for values it never saw: the server may hold others under the
// same attribute (not asked for by the search, an alias, options in another order). Changing its one value
// must remove exactly that value and add the new one; a replace would wipe the others.
TEST_F(ValueTest, ChangingAValueTheModelAddedNeverReplacesValuesItNeverSaw) {
    struct Case {
        const char* label;
        const char* body;        // the entry's other lines on the server
        const char* serverName;  // the attribute description as ldapsearch asks for it
        const char* other;       // the value the model never saw
        StringList searchFor;    // what the search asks for
        const char* addAs;       // the name the caller adds under
    };
    // Each case hides a value from the model in another way. In the first, the search returns only
    // cn, so street is never seen. In the second, the server stores sn while the caller adds under
    // surname. In the third, description carries its two language options in the opposite order.
    const Case cases[] = {
        {"not asked for", "sn: S\nstreet: v-street\n", "street", "v-street", {"cn"}, "street"},
        {"an alias", "sn: v-surname\n", "sn", "v-surname", {}, "surname"},
        {"options in another order",
         "sn: S\ndescription;lang-de;lang-fr: v-tagged\n",
         "description;lang-de;lang-fr",
         "v-tagged",
         {},
         "description;lang-fr;lang-de"},
    };
    // n gives each case an entry of its own, so one case's values cannot show up in the next.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto dn = addPersonWith("Unseen" + std::to_string(++n), c.body);
        // Only the first case restricts the returned attributes; the others pass an empty list
        // through as given.
        auto entries = client->Search(dn, "(objectClass=*)", Scope::Base, c.searchFor);
        auto attributes = entries->get_Item(0)->get_Attributes();
        // Add sends the new value and builds an attribute object holding only that one value. The
        // server then holds both it and c.other.
        auto added = attributes->Add(c.addAs, "second value");
        ASSERT_EQ(added->get_Values()->get_Count(), 1) << "the model holds one value under its own name";
        auto value = added->get_Values()->get_Item(0);

        api->clear();
        value->set_StringValue("changed value");
        // ldap_modify_s is expected even though the model sees one value, because this attribute
        // object was made by the caller and not returned whole by a search.
        const auto call = onlyChange("ldap_modify_s", dn);
        ASSERT_EQ(call.mods.size(), 2u);
        EXPECT_EQ(call.mods[0].op, kDelete);
        EXPECT_EQ(call.mods[0].values, Strings{"second value"});
        EXPECT_EQ(call.mods[1].op, kAdd);
        EXPECT_EQ(call.mods[1].values, Strings{"changed value"});
        EXPECT_EQ(value->get_StringValue(), "changed value");
        // The unseen value survives beside the new one, read back under the server's own
        // description of the attribute.
        EXPECT_EQ(sorted(serverValues(dn, c.serverName)), sorted({bytesOf(c.other), bytesOf("changed value")}));
    }
}

TEST_F(ValueTest, DeletingAValueSendsOneDeleteOfTheCachedBytesAndRetiresTheObject) {
    const auto dn = addPersonWith("Two", "sn: S\ndescription: alpha\ndescription: bravo\n");
    auto values = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values();
    auto gone = values->get_Item(0);
    auto kept = values->get_Item(1);

    api->clear();
    // The delete goes out as one modification that names alpha's cached bytes, not the whole
    // attribute, so bravo stays on the server.
    gone->Delete();
    const auto call = onlyChange("ldap_modify_s", dn);
    ASSERT_EQ(call.mods.size(), 1u);
    EXPECT_EQ(call.mods[0].op, kDelete);
    EXPECT_EQ(call.mods[0].type, "description");
    EXPECT_EQ(call.mods[0].values, Strings{"alpha"});
    // The collection drops the deleted object, and kept moves up to index 0.
    EXPECT_EQ(values->get_Count(), 1);
    EXPECT_EQ(values->get_Item(0).get(), kept.get());
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("bravo")});

    // The input file must exist, so that ReadFromFile on the deleted value fails because the value
    // is deleted, not because the file is missing.
    const auto in = writeFile("in", bytesOf("from file"));
    const auto out = (files / "out").string();
    api->clear();
    // Every public operation but Dispose is tried on the deleted value. Each must throw the
    // deleted-object error before reaching libldap.
    for (const auto& [name, op] : TestSupport::valueOperations(in, out))
        TestSupport::expectDeleted([&, &call = op] { call(*gone); }, name);
    EXPECT_TRUE(api->calls().empty()) << "a deleted value reached libldap";
    // WriteToFile did not create its output, so the guard throws before any file is opened.
    EXPECT_FALSE(std::filesystem::exists(out));

    // One value left: its change now uses the replace form.
    api->clear();
    // kept is now the only value, so its change switches to the replace form. The form follows the
    // current count of values, not the count when the entry was loaded.
    kept->set_StringValue("charlie");
    EXPECT_EQ(onlyChange("ldap_modify_ext_s", dn).mods.at(0).op, kReplace);
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("charlie")});

    // A deleted value can still be disposed; from then on it reports disposal.
    gone->Dispose();
    gone->Dispose();
    // After Dispose the same operations report disposal rather than deletion, so the disposed
    // state takes precedence over the deleted one.
    for (const auto& [name, op] : TestSupport::valueOperations(in, out))
        TestSupport::expectDisposed([&, &call = op] { call(*gone); }, name);
}

TEST_F(ValueTest, BinaryValueHandsOutCopies) {
    const auto dn = addPersonWith("Copies", "sn: S\ntitle: original\n");
    auto value = valueOf(*entryAt(dn), "title", 0);
    // get_BinaryValue returns a byte array of its own. Writing into that array leaves the cached
    // bytes, and so the text, as they were.
    auto copy = value->get_BinaryValue();
    copy[0] = 'X';
    EXPECT_EQ(value->get_StringValue(), "original");

    ByteArray mine = bytesOf("mine");
    // set_BinaryValue keeps its own copy of the argument. The change to mine afterwards must reach
    // neither the cache nor the server.
    value->set_BinaryValue(mine);
    mine[0] = 'X';
    EXPECT_EQ(value->get_BinaryValue(), bytesOf("mine"));
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("mine")});
}

// The view shows the bytes held where the value holds them: the same bytes as a copy, at the same address on
// every call while the value is unchanged, and the new bytes once a change was accepted; a refused change
// leaves the bytes, and so the view, as they were.
TEST_F(ValueTest, BinaryViewShowsTheBytesHeldWithoutACopy) {
    const auto photo = binaryPhoto();
    // userPassword and jpegPhoto start as zero-length values. jpegPhoto then gets the photo, so
    // the views below cover text, binary data and an empty value.
    const auto dn = addPersonWith("View", "sn: S\ntitle: original\nuserPassword:\njpegPhoto:\n");
    auto entry = entryAt(dn);
    valueOf(*entry, "jpegPhoto", 0)->set_BinaryValue(photo);
    entry = entryAt(dn);  // a fresh search: every value read from the result
    // Copies a view into a ByteArray only so that == can compare it.
    auto asBytes = [](std::span<const std::uint8_t> view) { return ByteArray(view.begin(), view.end()); };

    for (const char* name : {"title", "jpegPhoto", "userPassword"}) {
        auto value = valueOf(*entry, name, 0);
        const auto view = value->get_BinaryView();
        EXPECT_EQ(asBytes(view), value->get_BinaryValue()) << name;
        EXPECT_EQ(static_cast<std::int32_t>(view.size()), value->get_RawByteSize()) << name;
        // Two calls returning the same data pointer show that the view points into the value's own
        // storage.
        EXPECT_EQ(value->get_BinaryView().data(), view.data()) << name << ": the same bytes, not a copy";
    }
    EXPECT_EQ(asBytes(valueOf(*entry, "jpegPhoto", 0)->get_BinaryView()), photo);

    auto title = valueOf(*entry, "title", 0);
    // An accepted change must also be seen through a view taken after it.
    title->set_StringValue("changed");
    EXPECT_EQ(asBytes(title->get_BinaryView()), bytesOf("changed"));
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("changed")});

    // The next server change is refused by the recording api with this code without reaching the
    // server, and the library raises it as LdapNetworkLibraryException.
    api->failServerChange(1, LDAP_UNWILLING_TO_PERFORM);
    EXPECT_THROW(title->set_StringValue("refused"), LdapNetworkLibraryException);
    // The refused change left the cached bytes alone, so a new view still shows "changed".
    EXPECT_EQ(asBytes(title->get_BinaryView()), bytesOf("changed"));
}

// ---- refusals ------------------------------------------------------------------------------------------

// Each change the value classes can send, refused in turn without reaching the server: afterwards every
// object reports what it did before, an enumerator made before still walks, and the server is untouched.
TEST_F(ValueTest, EveryRefusedRequestLeavesObjectsAndServerUnchanged) {
    const auto dn = addPersonWith("Refused",
                                  "sn: S\ntitle: solo\ndescription: alpha\ndescription: bravo\n"
                                  "description: charlie\n");
    const auto file = writeFile("new", bytesOf("from file"));
    auto entry = entryAt(dn);
    auto attributes = entry->get_Attributes();
    auto title = attributes->get_Item("title");
    auto description = attributes->get_Item("description");
    auto solo = title->get_Values()->get_Item(0);
    auto many = description->get_Values();
    // Pointers to the three description values are taken once. Each case then checks that the
    // values keep both their identity and their place.
    std::vector<std::shared_ptr<Value>> held;
    for (auto v : *many) held.push_back(v);

    struct Case {
        const char* name;
        const char* function;
        std::function<void()> op;
    };
    // Each case names the libldap function it expects. The only value of title changes with
    // ldap_modify_ext_s. Every change to one of the three descriptions, every Add, and even Delete
    // of the only value go through ldap_modify_s.
    const Case cases[] = {
        {"set_StringValue, replace form", "ldap_modify_ext_s", [&] { solo->set_StringValue("new"); }},
        {"set_StringValue, add-and-remove form", "ldap_modify_s", [&] { held[1]->set_StringValue("new"); }},
        {"set_BinaryValue, replace form", "ldap_modify_ext_s", [&] { solo->set_BinaryValue(bytesOf("new")); }},
        {"set_BinaryValue, add-and-remove form", "ldap_modify_s", [&] { held[0]->set_BinaryValue(bytesOf("new")); }},
        {"ReadFromFile, replace form", "ldap_modify_ext_s", [&] { solo->ReadFromFile(file); }},
        {"ReadFromFile, add-and-remove form", "ldap_modify_s", [&] { held[2]->ReadFromFile(file); }},
        {"Delete of one of three values", "ldap_modify_s", [&] { held[2]->Delete(); }},
        {"Delete of the only value", "ldap_modify_s", [&] { solo->Delete(); }},
        {"ValueCollection::Add text", "ldap_modify_s", [&] { many->Add(std::string("delta")); }},
        {"ValueCollection::Add bytes", "ldap_modify_s", [&] { many->Add(bytesOf("delta")); }},
        {"ValueCollection::AddFromFile", "ldap_modify_s", [&] { many->AddFromFile(file); }},
    };

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // This enumerator is started before the refused change. Had the refusal touched the list,
        // its next MoveNext would throw.
        auto walker = many->GetEnumerator();
        ASSERT_TRUE(walker->MoveNext());
        expectInjectedRefusalChangesNothing(c.op, LDAP_UNWILLING_TO_PERFORM, c.function, *attributes, dn, c.name);
        EXPECT_FALSE(title->get_IsDeleted());
        EXPECT_FALSE(description->get_IsDeleted());
        // Checking solo and every held pointer after each case also catches a refusal that rolled
        // back only part of its work.
        EXPECT_EQ(solo->get_StringValue(), "solo");
        for (std::size_t i = 0; i < held.size(); ++i)
            EXPECT_EQ(many->get_Item(static_cast<int>(i)).get(), held[i].get());
        EXPECT_NO_THROW(walker->MoveNext()) << "the list changed";
    }

    // The objects still work after all those refusals.
    held[1]->set_StringValue("beta");
    many->Add(std::string("delta"));
    // Deleting title's only value removes the attribute from the model as well, as the Exists
    // check shows.
    solo->Delete();
    EXPECT_EQ(sorted(serverValues(dn, "description")),
              sorted({bytesOf("alpha"), bytesOf("beta"), bytesOf("charlie"), bytesOf("delta")}));
    EXPECT_TRUE(serverValues(dn, "title").empty());
    EXPECT_FALSE(attributes->Exists("title"));
}

TEST_F(ValueTest, RealRefusalsCarryTheResultCodeAndChangeNothing) {
    const auto dn = addPersonWith("Real", "sn: S\ndescription: alpha\ndescription: bravo\n");
    auto values = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values();
    auto second = values->get_Item(1);

    // description matches without regard to case: the server already holds this value.
    TestSupport::expectRefused([&] { second->set_StringValue("ALPHA"); }, LDAP_TYPE_OR_VALUE_EXISTS);
    // Adding a value that equals an existing one under the case-insensitive rule is refused with
    // the same code, and the count stays two.
    TestSupport::expectRefused([&] { values->Add(std::string("Alpha")); }, LDAP_TYPE_OR_VALUE_EXISTS);
    EXPECT_EQ(second->get_StringValue(), "bravo");
    EXPECT_EQ(values->get_Count(), 2);

    // Another client removed the value: deleting it is refused and the object stays live.
    server.ldapmodify("dn: " + dn + "\nchangetype: modify\ndelete: description\ndescription: bravo\n");
    // The server no longer holds bravo, so the delete by value finds nothing. The model keeps the
    // object, with its cached bytes unchanged.
    TestSupport::expectRefused([&] { second->Delete(); }, LDAP_NO_SUCH_ATTRIBUTE);
    EXPECT_EQ(values->get_Count(), 2);
    EXPECT_EQ(second->get_StringValue(), "bravo");
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("alpha")});
}

// ---- encodings -----------------------------------------------------------------------------------------

TEST_F(ValueTest, TextUsesTheClientsEncodingOfTheMoment) {
    const auto dn = addPersonWith("Encoded", "sn: S\ndescription: caf\xC3\xA9\nuserPassword: plain\n");
    auto entry = entryAt(dn);
    auto text = valueOf(*entry, "description", 0);
    auto octets = valueOf(*entry, "userPassword", 0);
    EXPECT_EQ(text->get_StringValue(), "caf\xC3\xA9");
    // Five bytes: c, a, f and the two bytes of é in UTF-8.
    EXPECT_EQ(text->get_RawByteSize(), 5);

    // The client's encoding is consulted each time a value's text is read or written, so the
    // change applies to values already loaded.
    client->set_Encoding(Encoding::ForName("ISO-8859-1"));
    // The same cached bytes, decoded anew: C3 and A9 are two Latin-1 characters.
    EXPECT_EQ(text->get_StringValue(), "caf\xC3\x83\xC2\xA9");
    EXPECT_EQ(text->get_BinaryValue(), bytesOf("caf\xC3\xA9"));

    // Writing encodes with it too: U+00F1 is the one byte F1.
    api->clear();
    octets->set_StringValue("\xC3\xB1");
    // The request carries the single encoded byte, as recorded before it reached the server.
    EXPECT_EQ(api->callsTo("ldap_modify_ext_s").at(0).mods.at(0).values, Strings{"\xF1"});
    EXPECT_EQ(serverValues(dn, "userPassword"), Values{ByteArray{0xF1}});
    EXPECT_EQ(octets->get_BinaryValue(), ByteArray{0xF1});
    // A character Latin-1 cannot hold is refused before anything is sent, never replaced by a stand-in byte.
    api->clear();
    // The encoding step raises ArgumentException, so no call is recorded and the held byte stays
    // F1.
    EXPECT_THROW(octets->set_StringValue("\xE2\x82\xAC"), ArgumentException);
    EXPECT_TRUE(api->callsTo("ldap_modify_ext_s").empty());
    EXPECT_EQ(octets->get_BinaryValue(), ByteArray{0xF1});
    // A lone F1 is not UTF-8, so the server refuses it for a directory string; nothing changes.
    const auto refused = TestSupport::expectRefused([&] { text->set_StringValue("\xC3\xB1"); }, LDAP_INVALID_SYNTAX);
    // The refusal carries the server's diagnostic text, and the check looks for the message about
    // invalid syntax.
    ASSERT_TRUE(refused && refused->get_DiagnosticMessage());
    EXPECT_NE(refused->get_DiagnosticMessage()->find("invalid per syntax"), std::string::npos)
        << *refused->get_DiagnosticMessage();
    EXPECT_EQ(text->get_BinaryValue(), bytesOf("caf\xC3\xA9"));
    // The next failure that libldap finds on its own, before anything reaches the server, carries no
    // diagnostic text: in particular not the server's text for the refusal before it.
    const auto local =
        TestSupport::expectRefused([&] { (void)client->Search(dn, "((("); }, LDAP_FILTER_ERROR, "bad filter");
    ASSERT_TRUE(local);
    // Comparing with nullopt means that even an empty diagnostic string would fail this check.
    EXPECT_EQ(local->get_DiagnosticMessage(), std::nullopt);

    // In UTF-16LE each ASCII letter becomes the letter followed by a zero byte, so AB becomes 41
    // 00 42 00.
    client->set_Encoding(Encoding::ForName("UTF-16LE"));
    octets->set_StringValue("AB");
    EXPECT_EQ(serverValues(dn, "userPassword"), Values{(ByteArray{'A', 0, 'B', 0})});
    EXPECT_EQ(octets->get_StringValue(), "AB");

    client->set_Encoding(Encoding::UTF8());
    // Back in UTF-8, the four stored bytes decode as four characters, the zeros included.
    EXPECT_EQ(octets->get_StringValue(), std::string("A\0B\0", 4));
    EXPECT_EQ(text->get_StringValue(), "caf\xC3\xA9");
}

TEST_F(ValueTest, ZeroBytesInsideAValueAreCharactersLikeAnyOther) {
    // The double colon makes ldapadd read QQBC as base64. The check below shows the three bytes it
    // gives, with a zero in the middle.
    const auto dn = addPersonWith("Nul", "sn: S\nuserPassword:: QQBC\n");
    auto value = valueOf(*entryAt(dn), "userPassword", 0);
    EXPECT_EQ(value->get_BinaryValue(), (ByteArray{0x41, 0x00, 0x42}));
    const auto text = value->get_StringValue();
    // A size of three shows the text is not cut at the zero byte, as a C string would be.
    ASSERT_EQ(text.size(), 3u);
    EXPECT_EQ(text, std::string("A\0B", 3));

    // The string is built with an explicit length for the same reason: a plain literal would stop
    // at the zero.
    value->set_StringValue(std::string("B\0A", 3));
    EXPECT_EQ(serverValues(dn, "userPassword"), Values{(ByteArray{0x42, 0x00, 0x41})});
}

// ---- empty and zero-length values ----------------------------------------------------------------------

TEST_F(ValueTest, NoBytesAreRefusedBeforeAnythingIsSent) {
    const auto dn = addPersonWith("Empty", "sn: S\ntitle: solo\ndescription: alpha\ndescription: bravo\n");
    // A file of zero bytes, for the cases that read from a file.
    const auto empty = writeFile("empty", {});
    auto attributes = entryAt(dn)->get_Attributes();
    auto solo = attributes->get_Item("title")->get_Values()->get_Item(0);
    auto many = attributes->get_Item("description")->get_Values();
    auto first = many->get_Item(0);

    struct Case {
        const char* name;
        std::function<void()> op;
    };
    // Every way of giving a value no bytes, for an attribute with one value and one with two, and
    // through both collections. Each must throw IndexOutOfRangeException.
    const Case cases[] = {
        {"set_StringValue, one value", [&] { solo->set_StringValue(""); }},
        {"set_StringValue, two values", [&] { first->set_StringValue(""); }},
        {"set_BinaryValue, one value", [&] { solo->set_BinaryValue({}); }},
        {"set_BinaryValue, two values", [&] { first->set_BinaryValue({}); }},
        {"ReadFromFile, one value", [&] { solo->ReadFromFile(empty); }},
        {"ReadFromFile, two values", [&] { first->ReadFromFile(empty); }},
        {"ValueCollection::Add text", [&] { many->Add(std::string()); }},
        {"ValueCollection::Add bytes", [&] { many->Add(ByteArray{}); }},
        {"ValueCollection::AddFromFile", [&] { many->AddFromFile(empty); }},
        {"AttributeCollection::Add, new name", [&] { attributes->Add("carLicense", ""); }},
        {"AttributeCollection::Add, existing name", [&] { attributes->Add("description", ""); }},
        {"AttributeCollection::AddFromFile, new name", [&] { attributes->AddFromFile("carLicense", empty); }},
        {"AttributeCollection::AddFromFile, existing name", [&] { attributes->AddFromFile("title", empty); }},
    };
    const auto before = TestSupport::snapshot(*attributes);
    const auto serverBefore = server.ldapsearch(dn, "base", "(objectClass=*)");
    for (const auto& c : cases) {
        api->clear();
        TestSupport::expectThrowsExactly<IndexOutOfRangeException>(c.op, c.name);
        // No server change was recorded, so the empty input was stopped before libldap.
        EXPECT_TRUE(serverChanges().empty()) << c.name;
        EXPECT_EQ(TestSupport::snapshot(*attributes), before) << c.name;
    }
    // The server's entry is compared once, after all thirteen cases have run.
    EXPECT_EQ(server.ldapsearch(dn, "base", "(objectClass=*)"), serverBefore);
}

// userPassword and jpegPhoto take zero-length values on this server: such a value is an empty byte array
// that reads, writes to a file, changes and deletes like any other.
TEST_F(ValueTest, ZeroLengthValueFromTheServerIsAnEmptyByteArray) {
    const auto dn = addPersonWith("ZeroLength", "sn: S\nuserPassword:\nuserPassword: secret\njpegPhoto:\n");
    // The order in which the server lists the two passwords is not relied on, so both sides are
    // sorted.
    ASSERT_EQ(sorted(serverValues(dn, "userPassword")), sorted({ByteArray{}, bytesOf("secret")}));
    auto entry = entryAt(dn);
    auto passwords = entry->get_Attributes()->get_Item("userPassword")->get_Values();
    ASSERT_EQ(passwords->get_Count(), 2);
    // Picks whichever of the two values is the empty one, since the model keeps the server's
    // order.
    auto empty = passwords->get_Item(0)->get_RawByteSize() == 0 ? passwords->get_Item(0) : passwords->get_Item(1);
    EXPECT_EQ(empty->get_RawByteSize(), 0);
    EXPECT_EQ(empty->get_BinaryValue(), ByteArray{});
    EXPECT_EQ(empty->get_StringValue(), "");

    // The output file starts longer than the value. WriteToFile must truncate it to zero bytes,
    // not leave the old content.
    const auto out = writeFile("out", bytesOf("longer content that must go"));
    empty->WriteToFile(out);
    EXPECT_TRUE(std::filesystem::exists(out));
    EXPECT_EQ(readBytes(out), ByteArray{});

    api->clear();
    empty->Delete();
    // The delete carries an empty byte string, so the server removes the empty value only and
    // secret stays.
    const auto call = api->callsTo("ldap_modify_s").at(0);
    ASSERT_EQ(call.mods.size(), 1u);
    EXPECT_EQ(call.mods[0].op, kDelete);
    EXPECT_EQ(call.mods[0].values, Strings{""});
    EXPECT_EQ(serverValues(dn, "userPassword"), Values{bytesOf("secret")});
    EXPECT_EQ(passwords->get_Count(), 1);

    // jpegPhoto was loaded with the entry before the delete and is still one zero-length value.
    auto photo = valueOf(*entry, "jpegPhoto", 0);
    EXPECT_EQ(photo->get_BinaryValue(), ByteArray{});
    const auto bytes = binaryPhoto();
    api->clear();
    // A single value in an attribute the search returned whole changes through the replace form,
    // even when it starts from zero bytes.
    photo->set_BinaryValue(bytes);
    EXPECT_EQ(api->callsTo("ldap_modify_ext_s").at(0).mods.at(0).op, kReplace);
    EXPECT_EQ(serverValues(dn, "jpegPhoto"), Values{bytes});
    EXPECT_EQ(photo->get_BinaryValue(), bytes);
}

// ---- files and binary values ---------------------------------------------------------------------------

TEST_F(ValueTest, BinaryValueTravelsThroughFilesUnchanged) {
    const auto dn = addPersonWith("Photo", "sn: S\n");
    const auto first = binaryPhoto(0);
    const auto second = binaryPhoto(101);
    // The two salts must give different bytes, or the later replace could not be told apart from
    // doing nothing.
    ASSERT_NE(first, second);
    const auto firstFile = writeFile("first.jpg", first);
    const auto secondFile = writeFile("second.jpg", second);

    auto attributes = entryAt(dn)->get_Attributes();
    // AddFromFile with a new attribute name creates the attribute and sends the file's bytes.
    auto photo = attributes->AddFromFile("jpegPhoto", firstFile);
    auto value = photo->get_Values()->get_Item(0);
    EXPECT_EQ(value->get_BinaryValue(), first);
    EXPECT_EQ(value->get_RawByteSize(), static_cast<std::int32_t>(first.size()));
    EXPECT_EQ(serverValues(dn, "jpegPhoto"), Values{first});

    // Over a longer file: afterwards it holds exactly the value's bytes.
    ByteArray longer = first;
    // A thousand extra bytes make the file longer than the value, so a writer that did not
    // truncate would leave a tail behind.
    longer.insert(longer.end(), 1000, 0x55);
    const auto out = writeFile("out.jpg", longer);
    value->WriteToFile(out);
    EXPECT_EQ(readBytes(out), first);

    // jpegPhoto has no equality rule, so the server cannot remove one of its values by value: the model can
    // change it only with a replace, and sends one only for an attribute the search returned whole.
    value = valueOf(*entryAt(dn), "jpegPhoto", 0);
    api->clear();
    value->ReadFromFile(secondFile);
    const auto call = api->callsTo("ldap_modify_ext_s").at(0);
    EXPECT_EQ(call.mods.at(0).op, kReplace);
    // The whole photo travels in the one replace, byte for byte.
    EXPECT_EQ(call.mods.at(0).values, Strings{textOf(second)});
    EXPECT_EQ(value->get_BinaryValue(), second);
    EXPECT_EQ(serverValues(dn, "jpegPhoto"), Values{second});
    value->WriteToFile(out);
    EXPECT_EQ(readBytes(out), second);

    // Read back by a new search: the same bytes.
    EXPECT_EQ(valueOf(*entryAt(dn), "jpegPhoto", 0)->get_BinaryValue(), second);
}

TEST_F(ValueTest, FileErrorsComeBeforeAnyServerCall) {
    const auto dn = addPersonWith("Files", "sn: S\ntitle: solo\n");
    auto value = valueOf(*entryAt(dn), "title", 0);
    auto values = entryAt(dn)->get_Attributes()->get_Item("title")->get_Values();
    const auto missing = (files / "missing").string();
    api->clear();
    // A missing file surfaces as the filesystem error itself, and no server call is made.
    TestSupport::expectThrowsExactly<std::filesystem::filesystem_error>([&] { value->ReadFromFile(missing); });
    TestSupport::expectThrowsExactly<std::filesystem::filesystem_error>([&] { values->AddFromFile(missing); });
    // Writing into a folder that does not exist fails the same way.
    TestSupport::expectThrowsExactly<std::filesystem::filesystem_error>(
        [&] { value->WriteToFile((files / "no-such-folder" / "out").string()); });
    EXPECT_TRUE(serverChanges().empty());
    // The failed read did not create the missing file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(missing));
    EXPECT_EQ(value->get_StringValue(), "solo");
    EXPECT_EQ(values->get_Count(), 1);
}

// ---- value collection ----------------------------------------------------------------------------------

TEST_F(ValueTest, CollectionLoadsTheServersValuesInTheServersOrder) {
    // A group the test server holds before this test runs; the test does not add it.
    const std::string group = "cn=All Staff,ou=Groups,dc=example,dc=com";
    const auto expected = serverValues(group, "member");
    ASSERT_EQ(expected.size(), 11u);
    auto values = entryAt(group)->get_Attributes()->get_Item("member")->get_Values();
    ASSERT_EQ(values->get_Count(), 11);
    std::vector<Value*> byIndex;
    // Index i in the model matches the i-th value ldapsearch printed, so the collection keeps the
    // server's order.
    for (int i = 0; i < values->get_Count(); ++i) {
        EXPECT_EQ(values->get_Item(i)->get_BinaryValue(), expected[static_cast<std::size_t>(i)]);
        byIndex.push_back(values->get_Item(i).get());
    }
    std::vector<Value*> walked;
    // Range-for walks the same objects, in the same order, as indexing does.
    for (auto v : *values) walked.push_back(v.get());
    EXPECT_EQ(walked, byIndex);
    // The collection reports no synchronisation and gives itself as the object to lock on.
    EXPECT_FALSE(values->get_IsSynchronized());
    EXPECT_EQ(&values->get_SyncRoot(), values.get());
}

TEST_F(ValueTest, AddAppendsOnlyWhatTheServerAccepted) {
    const auto dn = addPersonWith("Adds", "sn: S\ndescription: alpha\n");
    const auto file = writeFile("delta", bytesOf("delta"));
    auto values = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values();

    struct Case {
        const char* name;
        std::function<std::shared_ptr<Value>()> add;
        const char* text;
    };
    // Three ways of adding, each appending one value. The expected list grows with every case,
    // from alpha up to four values.
    const Case cases[] = {
        {"text", [&] { return values->Add(std::string("bravo")); }, "bravo"},
        {"bytes", [&] { return values->Add(bytesOf("charlie")); }, "charlie"},
        {"file", [&] { return values->AddFromFile(file); }, "delta"},
    };
    Values expected{bytesOf("alpha")};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->clear();
        // Each add is a single ldap_modify_s with one add of the new bytes. The returned object
        // must be the last one in the collection.
        auto added = c.add();
        const auto call = onlyChange("ldap_modify_s", dn);
        ASSERT_EQ(call.mods.size(), 1u);
        EXPECT_EQ(call.mods[0].op, kAdd);
        EXPECT_EQ(call.mods[0].type, "description");
        EXPECT_EQ(call.mods[0].values, Strings{c.text});
        expected.push_back(bytesOf(c.text));
        EXPECT_EQ(values->get_Count(), static_cast<int>(expected.size()));
        EXPECT_EQ(values->get_Item(values->get_Count() - 1).get(), added.get());
        EXPECT_EQ(added->get_StringValue(), c.text);
        EXPECT_EQ(sorted(serverValues(dn, "description")), sorted(expected));
    }
    // An added value is a value like the others: with four values its change is add-and-remove.
    api->clear();
    // Index 3 is delta, the value added from the file. With four values, its change first deletes
    // delta and then adds echo.
    values->get_Item(3)->set_StringValue("echo");
    EXPECT_EQ(onlyChange("ldap_modify_s", dn).mods.at(0).values, Strings{"delta"});
}

TEST_F(ValueTest, GetItemOutsideTheCollectionIsOutOfBounds) {
    const auto dn = addPersonWith("Bounds", "sn: S\ndescription: alpha\ndescription: bravo\n");
    auto values = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values();
    // Just past each end and the extremes of int; get_Item and operator[] must reject every one.
    for (int index : {-1, 2, 3, INT_MIN, INT_MAX}) {
        TestSupport::expectOutOfBounds([&] { (void)values->get_Item(index); }, std::to_string(index));
        TestSupport::expectOutOfBounds([&] { (void)(*values)[index]; }, "operator[] " + std::to_string(index));
    }
    EXPECT_EQ(values->get_Count(), 2);
}

TEST_F(ValueTest, EnumeratorFailsFastOnceTheListChanged) {
    const auto dn = addPersonWith("Walk", "sn: S\ndescription: alpha\ndescription: bravo\ndescription: charlie\n");
    auto values = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values();

    auto e = values->GetEnumerator();
    // Reading Current before the first MoveNext is an error, not a null.
    TestSupport::expectThrowsExactly<InvalidOperationException>([&] { (void)e->get_Current(); },
                                                                "before the first MoveNext");
    ASSERT_TRUE(e->MoveNext());
    EXPECT_EQ(e->get_Current().get(), values->get_Item(0).get());
    // Deleting any value, here one the walker has not reached yet, invalidates the walker.
    values->get_Item(2)->Delete();
    TestSupport::expectThrowsExactly<InvalidOperationException>([&] { e->MoveNext(); }, "after a deletion");

    auto afterAdd = values->GetEnumerator();
    ASSERT_TRUE(afterAdd->MoveNext());
    // An accepted Add invalidates an enumerator the same way.
    values->Add(std::string("delta"));
    TestSupport::expectThrowsExactly<InvalidOperationException>([&] { afterAdd->MoveNext(); }, "after an addition");

    // Range-for fails the same way when the loop deletes.
    TestSupport::expectThrowsExactly<InvalidOperationException>(
        [&] {
            // The first Delete succeeds and the next step throws. Count: 3, minus charlie, plus
            // delta, minus the first value, leaves the 2 checked below.
            for (auto v : *values) v->Delete();
        },
        "range-for deleting");
    EXPECT_EQ(values->get_Count(), 2);

    // Unchanged, it walks to the end, and reading past the end fails.
    auto full = values->GetEnumerator();
    int seen = 0;
    while (full->MoveNext()) ++seen;
    EXPECT_EQ(seen, 2);
    // Past the end, MoveNext keeps returning false without throwing; only Current throws there.
    EXPECT_FALSE(full->MoveNext());
    TestSupport::expectThrowsExactly<InvalidOperationException>([&] { (void)full->get_Current(); }, "after the end");
}

TEST_F(ValueTest, CopyToChecksItsArgumentsBeforeWritingAnything) {
    const auto dn = addPersonWith("CopyTo", "sn: S\ndescription: alpha\ndescription: bravo\n");
    auto values = entryAt(dn)->get_Attributes()->get_Item("description")->get_Values();
    auto a = values->get_Item(0);
    auto b = values->get_Item(1);

    enum class Outcome { Copied, OutOfRange, Argument, Index };
    struct Case {
        std::size_t length;
        int index;
        Outcome outcome;
    };
    // Two values in an array of length 5 fit from index 0 up to 3. Index 4 leaves room for one,
    // which is an argument error. Index 5 or more is out of range, as is any index when the length
    // is 0. A negative index is an index error.
    const Case cases[] = {
        {5, 0, Outcome::Copied},     {5, 3, Outcome::Copied},      {2, 0, Outcome::Copied},
        {5, 4, Outcome::Argument},   {1, 0, Outcome::Argument},    {5, 5, Outcome::OutOfRange},
        {5, 6, Outcome::OutOfRange}, {0, 0, Outcome::OutOfRange},  {5, INT_MAX, Outcome::OutOfRange},
        {5, -1, Outcome::Index},     {5, INT_MIN, Outcome::Index},
    };
    for (const auto& c : cases) {
        const std::string where = "length " + std::to_string(c.length) + ", index " + std::to_string(c.index);
        // A fresh array of empty pointers for each case, so any slot written by a failing call
        // shows up.
        std::vector<std::shared_ptr<Value>> array(c.length);
        auto call = [&] { values->CopyTo(array, c.index); };
        switch (c.outcome) {
            case Outcome::Copied:
                ASSERT_NO_THROW(call()) << where;
                for (std::size_t i = 0; i < c.length; ++i) {
                    const auto at = static_cast<std::size_t>(c.index);
                    // The slots at index and index + 1 hold a and b, and every other slot stays
                    // empty.
                    Value* expected = i == at ? a.get() : i == at + 1 ? b.get() : nullptr;
                    EXPECT_EQ(array[i].get(), expected) << where << ", slot " << i;
                }
                // continue skips the all-empty check below, which applies only to the cases that
                // throw.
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
        for (const auto& slot : array) EXPECT_EQ(slot, nullptr) << where << ": written although it threw";
    }
}

TEST_F(ValueTest, DisposingTheCollectionDisposesItsValuesAndNothingAbove) {
    const auto dn = addPersonWith("Disposed", "sn: S\ndescription: alpha\ndescription: bravo\n");
    const auto file = writeFile("in", bytesOf("x"));
    const auto out = (files / "out").string();
    auto attribute = entryAt(dn)->get_Attributes()->get_Item("description");
    auto values = attribute->get_Values();
    auto held = values->get_Item(0);

    api->clear();
    // Disposed twice, and the second call must not throw.
    values->Dispose();
    values->Dispose();
    // Disposing the collection disposes the values it held, so a value taken earlier refuses every
    // operation.
    for (const auto& [name, op] : TestSupport::valueOperations(file, out))
        TestSupport::expectDisposed([&, &call = op] { call(*held); }, name);
    const std::pair<const char*, std::function<void()>> guarded[] = {
        {"get_Count", [&] { (void)values->get_Count(); }},         {"get_Item", [&] { (void)values->get_Item(0); }},
        {"GetEnumerator", [&] { (void)values->GetEnumerator(); }}, {"Add text", [&] { values->Add(std::string("x")); }},
        {"Add bytes", [&] { values->Add(bytesOf("x")); }},         {"AddFromFile", [&] { values->AddFromFile(file); }},
    };
    for (const auto& [name, op] : guarded) TestSupport::expectDisposed(op, name);
    // None of the refused calls reached libldap.
    EXPECT_TRUE(api->calls().empty());
    // These two properties still answer after disposal.
    EXPECT_FALSE(values->get_IsSynchronized());
    EXPECT_EQ(&values->get_SyncRoot(), values.get());
    // CopyTo applies no guard: it still hands out the (disposed) values.
    std::vector<std::shared_ptr<Value>> array(2);
    values->CopyTo(array, 0);
    EXPECT_EQ(array[0].get(), held.get());

    // The attribute above is not disposed, and hands out the same collection.
    EXPECT_EQ(attribute->get_Name(), "description");
    EXPECT_FALSE(attribute->get_IsDeleted());
    // The attribute returns the same disposed collection object rather than building a new one.
    EXPECT_EQ(attribute->get_Values().get(), values.get());
    // Disposal is local: the server still holds both values.
    EXPECT_EQ(sorted(serverValues(dn, "description")), sorted({bytesOf("alpha"), bytesOf("bravo")}));
}

TEST_F(ValueTest, DisposingAValueRetiresThatValueOnly) {
    const auto dn = addPersonWith("OneDisposed", "sn: S\ndescription: alpha\ndescription: bravo\n");
    const auto file = writeFile("in", bytesOf("x"));
    const auto out = (files / "out").string();
    auto attribute = entryAt(dn)->get_Attributes()->get_Item("description");
    auto values = attribute->get_Values();
    auto gone = values->get_Item(0);
    auto kept = values->get_Item(1);

    api->clear();
    // Dispose sends nothing to the server.
    gone->Dispose();
    EXPECT_TRUE(api->calls().empty());
    for (const auto& [name, op] : TestSupport::valueOperations(file, out))
        TestSupport::expectDisposed([&, &call = op] { call(*gone); }, name);
    // It stays listed, so its sibling still counts two values and changes in the add-and-remove form.
    EXPECT_EQ(values->get_Count(), 2);
    EXPECT_EQ(values->get_Item(0).get(), gone.get());
    api->clear();
    kept->set_StringValue("beta");
    // Two modifications: the delete of bravo and the add of beta.
    EXPECT_EQ(onlyChange("ldap_modify_s", dn).mods.size(), 2u);
    EXPECT_EQ(kept->get_StringValue(), "beta");
    EXPECT_EQ(attribute->get_Name(), "description");
    // alpha is still on the server, since Dispose released the object only.
    EXPECT_EQ(sorted(serverValues(dn, "description")), sorted({bytesOf("alpha"), bytesOf("beta")}));
}

TEST_F(ValueTest, AValueKeepsItsSearchAndConnectionAlive) {
    const auto dn = addPersonWith("Alive", "sn: S\ntitle: before\n");
    std::shared_ptr<Value> value;
    {
        // A separate client, whose handle goes out of scope at the closing brace together with the
        // search result.
        auto own = TestSupport::rootClient();
        auto entries = own->Search(dn, "(objectClass=*)", Scope::Base);
        value = entries->get_Item(0)->get_Attributes()->get_Item("title")->get_Values()->get_Item(0);
    }  // the client, the collection, the entry and the attribute handles are gone
    // The value alone still reads, sends a change and deletes, so ownership held through it keeps
    // the connection open.
    EXPECT_EQ(value->get_StringValue(), "before");
    value->set_StringValue("after");
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("after")});
    value->Delete();
    EXPECT_TRUE(serverValues(dn, "title").empty());
}

// ---- a closed connection -------------------------------------------------------------------------------

TEST_F(ValueTest, AfterTheConnectionIsClosedServerCallsAreRefusedAndCachedDataStillReads) {
    const auto dn = addPersonWith("Closed", "sn: S\ntitle: solo\ndescription: alpha\ndescription: bravo\n");
    const auto file = writeFile("in", bytesOf("from file"));
    // Both ways of closing are tried, each on a client and search of its own, so one close cannot
    // affect the other case.
    const std::pair<const char*, std::function<void(Client&)>> closes[] = {
        {"Disconnect", [](Client& c) { c.Disconnect(); }},
        {"Dispose", [](Client& c) { c.Dispose(); }},
    };
    for (const auto& [how, close] : closes) {
        SCOPED_TRACE(how);
        // A recording api of its own, so the check below sees only this client's calls.
        auto recording = std::make_shared<RecordingLdapApi>();
        auto own = TestSupport::rootClient(recording);
        auto attributes = own->Search(dn, "(objectClass=*)", Scope::Base)->get_Item(0)->get_Attributes();
        auto solo = attributes->get_Item("title")->get_Values()->get_Item(0);
        auto many = attributes->get_Item("description")->get_Values();
        auto first = many->get_Item(0);
        const auto before = TestSupport::snapshot(*attributes);
        const auto serverBefore = server.ldapsearch(dn, "base", "(objectClass=*)");
        // Closed after the snapshots, so before and serverBefore describe the live state.
        close(*own);
        // Clearing drops what the search and the close recorded, leaving only the calls made by
        // the operations below.
        recording->clear();

        const std::pair<const char*, std::function<void()>> ops[] = {
            {"Delete, only value", [&] { solo->Delete(); }},
            {"Delete, one of two", [&] { first->Delete(); }},
            {"set_StringValue, replace", [&] { solo->set_StringValue("new"); }},
            {"set_StringValue, add-and-remove", [&] { first->set_StringValue("new"); }},
            {"set_BinaryValue, replace", [&] { solo->set_BinaryValue(bytesOf("new")); }},
            {"set_BinaryValue, add-and-remove", [&] { first->set_BinaryValue(bytesOf("new")); }},
            {"ReadFromFile, replace", [&] { solo->ReadFromFile(file); }},
            {"ReadFromFile, add-and-remove", [&] { first->ReadFromFile(file); }},
            {"Add text", [&] { many->Add(std::string("new")); }},
            {"Add bytes", [&] { many->Add(bytesOf("new")); }},
            {"AddFromFile", [&] { many->AddFromFile(file); }},
        };
        for (const auto& [name, op] : ops) {
            // Each server-changing operation fails as not connected and leaves every object's
            // report as it was.
            TestSupport::expectNotConnected(op, name);
            EXPECT_EQ(TestSupport::snapshot(*attributes), before) << name;
        }
        EXPECT_TRUE(recording->calls().empty()) << "libldap was called without a connection";

        // What is held still reads, also into a file.
        EXPECT_EQ(solo->get_StringValue(), "solo");
        const auto out = (files / (std::string(how) + ".out")).string();
        // Writing the cached bytes to a file needs no connection.
        first->WriteToFile(out);
        EXPECT_EQ(readBytes(out), first->get_BinaryValue());
        std::vector<Value*> walked;
        for (auto v : *many) walked.push_back(v.get());
        // Enumeration still walks both description values in order.
        EXPECT_EQ(walked, (std::vector<Value*>{first.get(), many->get_Item(1).get()}));
        // The server's entry is as it was before the close, so none of the refused operations
        // slipped through.
        EXPECT_EQ(server.ldapsearch(dn, "base", "(objectClass=*)"), serverBefore);
    }
}

}  // namespace
}  // namespace Varnel::Ldap
