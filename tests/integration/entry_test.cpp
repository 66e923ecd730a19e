// Entries and entry collections against the test server: deletion and the deleted guard on everything below
// the entry, Move and Rename with the DN texts they build and what the server then holds, the rewritten
// naming value, refusals (real, injected, version 2, the empty DN, no connection) that change nothing, item
// access after deletions, fail-fast enumeration, disposal of one entry, and CopyTo's argument errors.
// Long because it is one model class's whole surface, each operation with its refusals, against one server.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::expectDeleted;
using TestSupport::expectDisposed;
using TestSupport::expectLdapException;
using TestSupport::expectNotConnected;
using TestSupport::expectOutOfBounds;
using TestSupport::expectRefused;
using TestSupport::expectThrowsExactly;

using Strings = std::vector<std::string>;
using Values = std::vector<ByteArray>;

// Passed to expectLdapException as the text the refusal must carry when Move or Rename is called
// on the root DSE's entry, whose DN is empty.
const std::string kInvalidDn = "The object's distinguished name is invalid.";
// The text expected when Rename is called on a client set to ProtocolVersion::Version2; the
// refusal comes without a rename request reaching the LdapApi.
const std::string kRenameV3Only = "Entry.Rename method is only available on LDAPv3 servers.";

/// A DN with every separator written as ", ", as the entry builds it.
std::string spaced(const std::string& dn) {
    // Appends a space after every comma, so "ou=a,dc=b" becomes "ou=a, dc=b"; an escaped comma
    // would gain one too, so it is only given DNs built from plain RDNs, such as base and the
    // units.
    std::string out;
    for (char c : dn) {
        out += c;
        if (c == ',') out += ' ';
    }
    return out;
}

// Adds to DirectoryTest the readers these tests compare with: value texts from memory, sorted
// texts of raw bytes, a subtree snapshot and the recorded rename calls.
class EntryTest : public TestSupport::DirectoryTest {
protected:
    // Reads each value through get_StringValue in the collection's order; callers compare the
    // result with exact vectors, so that order counts.
    static Strings texts(Attribute& attribute) {
        Strings out;
        for (auto v : *attribute.get_Values()) out.push_back(v->get_StringValue());
        return out;
    }
    // Turns raw value bytes into strings and sorts them, so server values in LDIF order and memory
    // values can be compared whatever order either side lists them in.
    static Strings sortedTexts(const Values& values) {
        Strings out;
        for (const auto& v : values) out.emplace_back(v.begin(), v.end());
        std::sort(out.begin(), out.end());
        return out;
    }
    // The whole subtree as the root sees it through ldapsearch; taken before and after a refused
    // change to show that the server holds exactly the same text.
    std::string subtreeLdif() { return server.ldapsearch(base, "sub", "(objectClass=*)"); }
    // Move and Rename both arrive here, and the recorded dn, newRdn, newParent and deleteOldRdn
    // fields show which of the two built the request.
    std::vector<TestSupport::LdapCall> renames() const { return api->callsTo("ldap_rename_ext_s"); }
};

// ---- Delete --------------------------------------------------------------------------------------------

TEST_F(EntryTest, DeleteRetiresTheEntryAndEveryObjectObtainedBelowIt) {
    // Two description values, so the value collection has an index 1 to take before the deletion.
    const auto dn = addPerson("Gone", base, "description: one\ndescription: two\n");
    // A subtree search returns base itself and the person, hence the count of 2.
    auto entries = client->Search(base, "(objectClass=*)", Scope::SubTree);
    ASSERT_EQ(entries->get_Count(), 2);
    std::shared_ptr<Entry> entry;
    // The entry is found by DN rather than by position, since the order of search results is not
    // assumed.
    for (auto e : *entries)
        if (e->get_DN() == dn) entry = e;
    ASSERT_NE(entry, nullptr);
    // Each level below the entry is taken before the deletion, so the guard can then be checked on
    // objects that already exist.
    auto attributes = entry->get_Attributes();
    auto attribute = attributes->get_Item("description");
    auto values = attribute->get_Values();
    auto value = values->get_Item(1);

    // Cleared so that serverChanges lists only what Delete sent.
    api->clear();
    entry->Delete();
    ASSERT_EQ(serverChanges().size(), 1u);
    EXPECT_EQ(serverChanges()[0].function, "ldap_delete_s");
    EXPECT_EQ(serverChanges()[0].dn, dn);
    EXPECT_FALSE(serverEntry(dn).has_value());

    // Cleared again: none of the guarded operations below may reach the LdapApi, which is checked
    // once the loop has run.
    api->clear();
    // A path that cannot exist; file operations would fail on it anyway, so a deleted-guard
    // failure shows the guard is checked before any file is touched.
    const std::string missing = "/nonexistent-varnel-dir/file";
    // Every public operation of the entry and of each object below it, named so that a failure
    // points at the one that slipped through.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"Entry::get_DN", [&] { (void)entry->get_DN(); }},
        {"Entry::get_Attributes", [&] { (void)entry->get_Attributes(); }},
        {"Entry::Delete", [&] { entry->Delete(); }},
        {"Entry::Move", [&] { entry->Move(base); }},
        {"Entry::Rename", [&] { entry->Rename("cn=Back"); }},
        {"AttributeCollection::Exists", [&] { (void)attributes->Exists("cn"); }},
        {"AttributeCollection::get_Count", [&] { (void)attributes->get_Count(); }},
        {"AttributeCollection::get_Item(name)", [&] { (void)attributes->get_Item("cn"); }},
        {"AttributeCollection::get_Item(index)", [&] { (void)attributes->get_Item(0); }},
        {"AttributeCollection::GetEnumerator", [&] { (void)attributes->GetEnumerator(); }},
        {"AttributeCollection::Add", [&] { attributes->Add("title", "t"); }},
        {"AttributeCollection::AddFromFile", [&] { attributes->AddFromFile("title", missing); }},
        {"Attribute::get_Name", [&] { (void)attribute->get_Name(); }},
        {"Attribute::get_Values", [&] { (void)attribute->get_Values(); }},
        {"Attribute::Delete", [&] { attribute->Delete(); }},
        {"ValueCollection::get_Count", [&] { (void)values->get_Count(); }},
        {"ValueCollection::get_Item", [&] { (void)values->get_Item(0); }},
        {"ValueCollection::GetEnumerator", [&] { (void)values->GetEnumerator(); }},
        {"ValueCollection::Add(text)", [&] { values->Add(std::string("three")); }},
        {"ValueCollection::Add(bytes)", [&] { values->Add(bytesOf("three")); }},
        {"ValueCollection::AddFromFile", [&] { values->AddFromFile(missing); }},
        {"Value::Delete", [&] { value->Delete(); }},
        {"Value::get_StringValue", [&] { (void)value->get_StringValue(); }},
        {"Value::set_StringValue", [&] { value->set_StringValue("2"); }},
        {"Value::get_BinaryValue", [&] { (void)value->get_BinaryValue(); }},
        {"Value::set_BinaryValue", [&] { value->set_BinaryValue(bytesOf("2")); }},
        {"Value::get_RawByteSize", [&] { (void)value->get_RawByteSize(); }},
        {"Value::ReadFromFile", [&] { value->ReadFromFile(missing); }},
        {"Value::WriteToFile", [&] { value->WriteToFile(missing); }},
    };
    // expectDeleted requires each operation to throw the deleted exception, which rules out the
    // not-found error that the file operations would otherwise raise.
    for (const auto& [name, operation] : operations) expectDeleted(operation, name);
    EXPECT_TRUE(attribute->get_IsDeleted());
    // The streamed name is only evaluated when the expectation fails, so front() is read only when
    // the list is not empty.
    EXPECT_TRUE(api->calls().empty()) << api->calls().front().function;

    // The collection no longer lists it, but still counts what the server returned.
    EXPECT_EQ(entries->get_Count(), 2);
    // The deleted entry has left the list, so index 0 is base; index 1 is out of bounds even
    // though get_Count still reports 2.
    EXPECT_EQ(entries->get_Item(0)->get_DN(), base);
    expectOutOfBounds([&] { (void)entries->get_Item(1); });
    // Dispose on a deleted entry does not throw, and afterwards the entry reports disposal rather
    // than deletion.
    EXPECT_NO_THROW(entry->Dispose());
    expectDisposed([&] { (void)entry->get_DN(); });
}

// Each case disposes one object below the entry before deleting it, to show that a partly disposed
// tree does not stop a delete the server accepts.
TEST_F(EntryTest, DeleteThatTheServerAcceptedSucceedsWhateverWasDisposedBelowTheEntry) {
    struct Case {
        const char* disposed;
        std::function<void(AttributeCollection&, Attribute&, ValueCollection&, Value&)> dispose;
    };
    const Case cases[] = {
        {"attribute collection", [](AttributeCollection& a, Attribute&, ValueCollection&, Value&) { a.Dispose(); }},
        {"attribute", [](AttributeCollection&, Attribute& a, ValueCollection&, Value&) { a.Dispose(); }},
        {"value collection", [](AttributeCollection&, Attribute&, ValueCollection& v, Value&) { v.Dispose(); }},
        {"value", [](AttributeCollection&, Attribute&, ValueCollection&, Value& v) { v.Dispose(); }},
    };
    // Gives each case its own cn, since all cases add below the same base.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.disposed);
        const auto dn = addPerson("Disposed" + std::to_string(n++), base, "description: d\n");
        // Earlier cases have already deleted their persons, but the entry is still picked by DN.
        auto entries = client->Search(base, "(objectClass=inetOrgPerson)", Scope::OneLevel);
        std::shared_ptr<Entry> entry;
        for (auto e : *entries)
            if (e->get_DN() == dn) entry = e;
        ASSERT_NE(entry, nullptr);
        auto attributes = entry->get_Attributes();
        // sn is kept undisposed in every case, so it can show that the deletion reaches attributes
        // other than the disposed one.
        auto sn = attributes->get_Item("sn");
        auto description = attributes->get_Item("description");
        auto values = description->get_Values();
        auto value = values->get_Item(0);
        c.dispose(*attributes, *description, *values, *value);

        // The server accepted the delete, so no disposed child may turn it into an exception.
        EXPECT_NO_THROW(entry->Delete());
        EXPECT_FALSE(serverEntry(dn).has_value());
        expectDeleted([&] { (void)entry->get_DN(); }, "the entry");
        // Whichever object was disposed, the collection no longer lists the entry.
        for (const auto& listed : TestSupport::dnsOf(*entries)) EXPECT_NE(listed, dn);
        // What was not retired by the caller is now deleted.
        if (std::string(c.disposed) != "attribute collection") {
            expectDeleted([&] { (void)attributes->get_Count(); }, "its attribute collection");
            expectDeleted([&] { (void)sn->get_Values(); }, "another attribute");
        }
    }
}

TEST_F(EntryTest, DeletingAnEntryWhoseAttributesWereNeverReadCreatesNoAttributes) {
    const auto dn = addPerson("Unread", base);
    // entryAt makes a fresh base search, so no attributes have been read yet.
    auto entry = entryAt(dn);
    // Cleared so the attribute-iteration count below covers only the deletion.
    api->clear();
    entry->Delete();
    expectDeleted([&] { (void)entry->get_Attributes(); });
    // The deletion did not iterate attributes, so it built no attribute objects on its way to
    // retiring the entry.
    EXPECT_EQ(api->count("ldap_get_attribute_ber"), 0u);
    EXPECT_FALSE(serverEntry(dn).has_value());
}

TEST_F(EntryTest, DeletionsShrinkTheListButNotTheCountAndStopRunningEnumerations) {
    const auto a = addPerson("A", base);
    const auto b = addPerson("B", base);
    const auto c = addPerson("C", base);
    auto entries = client->Search(base, "(objectClass=inetOrgPerson)", Scope::OneLevel);
    // All three persons under base, and only those, because of the inetOrgPerson filter and the
    // OneLevel scope.
    ASSERT_EQ(entries->get_Count(), 3);
    auto first = entries->get_Item(0);
    auto second = entries->get_Item(1);
    auto third = entries->get_Item(2);
    // get_Item and operator[] hand back the same shared object on every call, so pointer equality
    // identifies entries below.
    EXPECT_EQ(entries->get_Item(0).get(), first.get());  // the same object each time
    EXPECT_EQ((*entries)[2].get(), third.get());

    // The enumerator is started and advanced once before any deletion.
    auto running = entries->GetEnumerator();
    ASSERT_TRUE(running->MoveNext());
    EXPECT_EQ(running->get_Current().get(), first.get());
    // Deleting an entry from the list makes the running enumerator fail fast on its next step,
    // with exactly InvalidOperationException.
    second->Delete();
    expectThrowsExactly<InvalidOperationException>([&] { running->MoveNext(); }, "enumerator");

    // The count stays 3, the number the server returned, while the list has shrunk to two, so
    // index 1 now holds the third entry.
    EXPECT_EQ(entries->get_Count(), 3);
    EXPECT_EQ(entries->get_Item(0).get(), first.get());
    EXPECT_EQ(entries->get_Item(1).get(), third.get());
    // 2 is below the count but past the shortened list, so it is out of bounds, like the negative
    // index and the int extremes.
    for (int index : {-1, 2, 3, INT_MIN, INT_MAX})
        expectOutOfBounds([&] { (void)entries->get_Item(index); }, std::to_string(index));
    Strings walked;
    for (auto e : *entries) walked.push_back(e->get_DN());
    EXPECT_EQ(walked, (Strings{first->get_DN(), third->get_DN()}));

    // Range-for fails fast the same way.
    expectThrowsExactly<InvalidOperationException>(
        [&] {
            // The first iteration deletes the first entry, and the next step throws, so only the
            // first is deleted and third is left alone.
            for (auto e : *entries) e->Delete();
        },
        "range-for");
    EXPECT_EQ(entries->get_Count(), 3);
    EXPECT_EQ(entries->get_Item(0).get(), third.get());
    // Of the three persons only the last listed one is still on the server.
    EXPECT_EQ(TestSupport::dnSet(TestSupport::parseLdif(server.ldapsearch(base, "one", "(objectClass=inetOrgPerson)"))),
              std::set<std::string>{third->get_DN()});
    // The DN of the last listed entry is checked only for membership, because the listing order is
    // not assumed.
    EXPECT_TRUE(third->get_DN() == a || third->get_DN() == b || third->get_DN() == c);
}

// ---- Move and Rename -----------------------------------------------------------------------------------

TEST_F(EntryTest, RenameAndMoveBuildTheirDnsAndTheServerFollows) {
    const auto staff = addUnit("Staff", base);
    const auto board = addUnit("Board", base);
    const auto dn = addPerson("Ann", staff, "title: clerk\n");
    auto entry = entryAt(dn);
    // Taken before the rename, to check that the cached naming value is rewritten in place.
    auto cn = entry->get_Attributes()->get_Item("cn");
    ASSERT_EQ(texts(*cn), Strings{"Ann"});

    api->clear();
    entry->Rename("cn=Anna");
    // One rename request: the old DN, the new RDN as given, no new parent, and deleteOldRdn set to
    // 1.
    ASSERT_EQ(renames().size(), 1u);
    EXPECT_EQ(renames()[0].dn, dn);
    EXPECT_EQ(renames()[0].newRdn, "cn=Anna");
    EXPECT_EQ(renames()[0].newParent, std::nullopt);
    EXPECT_EQ(renames()[0].deleteOldRdn, 1);
    // The new DN is the new RDN, then ", ", then the parent with every separator spaced, e.g.
    // "cn=Anna, ou=Staff, " followed by the spaced base.
    EXPECT_EQ(entry->get_DN(), "cn=Anna, " + spaced(staff));
    EXPECT_FALSE(serverEntry(dn).has_value());
    // With deleteOldRdn set, the server keeps Anna alone in cn.
    EXPECT_EQ(serverValues("cn=Anna," + staff, "cn"), Values{bytesOf("Anna")});
    // The cached naming value follows the server's.
    EXPECT_EQ(texts(*cn), Strings{"Anna"});
    EXPECT_EQ(texts(*entry->get_Attributes()->get_Item("title")), Strings{"clerk"});

    api->clear();
    entry->Move(board);
    ASSERT_EQ(renames().size(), 1u);
    // The request names the entry by the spaced DN it built; the checks after it show the server
    // still found the entry.
    EXPECT_EQ(renames()[0].dn, "cn=Anna, " + spaced(staff));
    // Move keeps the RDN and passes the caller's parent as the new superior.
    EXPECT_EQ(renames()[0].newRdn, "cn=Anna");
    EXPECT_EQ(renames()[0].newParent, board);
    EXPECT_EQ(renames()[0].deleteOldRdn, 1);
    EXPECT_EQ(entry->get_DN(), "cn=Anna, " + spaced(board));
    EXPECT_FALSE(serverEntry("cn=Anna," + staff).has_value());
    EXPECT_EQ(serverValues("cn=Anna," + board, "title"), Values{bytesOf("clerk")});
    EXPECT_EQ(texts(*cn), Strings{"Anna"});

    // The DN the entry built addresses it on the server.
    api->clear();
    entry->Delete();
    // The delete is sent under the spaced DN that the move produced.
    EXPECT_EQ(serverChanges().at(0).dn, "cn=Anna, " + spaced(board));
    EXPECT_FALSE(serverEntry("cn=Anna," + board).has_value());
}

TEST_F(EntryTest, ObjectsObtainedBeforeAMoveOrRenameAddressTheEntryWhereItNowIs) {
    const auto other = addUnit("Other", base);
    const auto dn = addPerson("Bea", base, "description: d1\ndescription: d2\ntitle: t\n");
    auto entry = entryAt(dn);
    auto attributes = entry->get_Attributes();
    auto description = attributes->get_Item("description");
    // One value of title is taken before the DN changes, to write through it afterwards.
    auto title = attributes->get_Item("title")->get_Values()->get_Item(0);

    entry->Rename("cn=Beatrix");
    entry->Move(other);
    // The server's spelling of the new DN, used only for reading back through ldapsearch.
    const std::string now = "cn=Beatrix," + other;
    ASSERT_TRUE(serverEntry(now).has_value());

    // Writes through the value obtained before the rename and move must land at the entry's
    // current DN.
    title->set_StringValue("t2");
    EXPECT_EQ(serverValues(now, "title"), Values{bytesOf("t2")});
    // Removing the first listed value leaves d2 on the server.
    description->get_Values()->get_Item(0)->Delete();
    EXPECT_EQ(serverValues(now, "description"), Values{bytesOf("d2")});
    // Values are added through a fresh get_Values on the attribute obtained earlier.
    description->get_Values()->Add("d3");
    // Sorted because the server may list the two values in any order.
    EXPECT_EQ(sortedTexts(serverValues(now, "description")), (Strings{"d2", "d3"}));
    attributes->Add("roomNumber", "101");
    EXPECT_EQ(serverValues(now, "roomNumber"), Values{bytesOf("101")});
    attributes->get_Item("title")->Delete();
    EXPECT_TRUE(serverValues(now, "title").empty());
}

// After a rename the server has dropped the old RDN's values and added the new RDN's; memory must hold what
// the server holds, whatever the RDNs look like.
TEST_F(EntryTest, RenameKeepsTheCachedNamingValuesEqualToTheServers) {
    // One rename per case. The server's entry after the rename is the reference, so no case lists
    // expected values of its own.
    struct Case {
        const char* name;
        std::string rdn;    // the entry's RDN on the server
        std::string lines;  // its attribute lines (objectClass inetOrgPerson is added)
        std::string newRdn;
        Strings asked;    // what the search asks for
        bool readBefore;  // attributes read before the rename
        Strings types;    // the naming attributes to compare with the server afterwards
    };
    // The cases include a second cn that must survive, an RDN that moves onto a value already
    // held, which memory must not hold twice, multi-valued RDNs on either side, and changes of
    // letter case only.
    const Case cases[] = {
        {"plain", "cn=Plain", "cn: Plain\nsn: S\n", "cn=Plain New", {}, true, {"cn"}},
        {"first read after the rename", "cn=Later", "cn: Later\nsn: S\n", "cn=Later New", {}, false, {"cn"}},
        {"a second value stays", "cn=Old", "cn: Old\ncn: Other\nsn: S\n", "cn=New", {}, true, {"cn"}},
        {"escaped", "cn=Smith\\, Joe", "cn: Smith, Joe\nsn: S\n", "cn=Smith\\, Joseph", {}, true, {"cn"}},
        {"UTF-8", "cn=Bj\xC3\xB6rn", "cn: Bj\xC3\xB6rn\nsn: S\n", "cn=Bj\xC3\xB6rk", {}, true, {"cn"}},
        {"UTF-8 escaped in the new RDN",
         "cn=Zo\xC3\xAB",
         "cn: Zo\xC3\xAB\nsn: S\n",
         "cn=Zo\\C3\\ABe",
         {},
         true,
         {"cn"}},
        {"multi-valued old",
         "cn=Multi+sn=Gone",
         "cn: Multi\nsn: Gone\nsn: Kept\n",
         "cn=Single",
         {},
         true,
         {"cn", "sn"}},
        {"multi-valued new, new attribute",
         "cn=Mono",
         "cn: Mono\nsn: S\n",
         "cn=Mono+uid=mono",
         {},
         true,
         {"cn", "uid"}},
        {"multi-valued new, attribute held",
         "cn=Mono2",
         "cn: Mono2\nsn: S\n",
         "cn=Mono2+sn=Extra",
         {},
         true,
         {"cn", "sn"}},
        {"multi-valued both", "cn=Both+sn=Was", "cn: Both\nsn: Was\nsn: S\n", "cn=Both+sn=Is", {}, true, {"cn", "sn"}},
        {"stored value in other letter case",
         "cn=Probe Case",
         "cn: probe case\nsn: S\n",
         "cn=New Case",
         {},
         true,
         {"cn"}},
        {"letter case of the value only", "cn=Case Only", "cn: Case Only\nsn: S\n", "cn=CASE ONLY", {}, true, {"cn"}},
        {"onto a value held already", "cn=First", "cn: First\ncn: Second\nsn: S\n", "cn=Second", {}, true, {"cn"}},
        {"type in other letter case", "cn=Typed", "cn: Typed\nsn: S\n", "CN=Typed New", {}, true, {"cn"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dn = c.rdn + "," + base;
        // The entry is added with the case's own RDN and lines, so RDNs with escapes, UTF-8 or
        // several parts can be set up.
        server.ldapadd("dn: " + dn + "\nobjectClass: inetOrgPerson\n" + c.lines);
        auto entries = client->Search(dn, "(objectClass=*)", Scope::Base, c.asked);
        auto entry = entries->get_Item(0);
        // When false, the first reading happens after the rename, so the rename must also be right
        // for attributes that have not been built yet.
        if (c.readBefore) (void)entry->get_Attributes();  // read now: only the reading counts

        EXPECT_NO_THROW(entry->Rename(c.newRdn));
        // Rename keeps the new RDN exactly as the caller wrote it, so "CN=Typed New" and
        // "cn=Zo\\C3\\ABe" appear unchanged before the spaced base.
        EXPECT_EQ(entry->get_DN(), c.newRdn + ", " + spaced(base));
        // The server is addressed with plain commas; the caller's RDN spelling is accepted by the
        // server as written.
        const auto held = serverEntry(c.newRdn + "," + base);
        ASSERT_TRUE(held.has_value());
        for (const auto& type : c.types) {
            SCOPED_TRACE(type);
            auto attribute = entry->get_Attributes()->get_Item(type);
            const auto slapdServer = sortedTexts(held->values(type));
            // A server side with no values would make the comparison pass vacuously, so it must
            // hold at least one value.
            ASSERT_FALSE(slapdServer.empty());
            ASSERT_NE(attribute, nullptr);
            // Both sides are sorted, so only the set of values with their repeats counts, not
            // their order.
            EXPECT_EQ(sortedTexts(TestSupport::memoryValuesOf(*attribute)), slapdServer);
        }
    }
}

TEST_F(EntryTest, RenameInventsNoAttributeTheSearchDidNotAskFor) {
    for (const bool readBefore : {true, false}) {
        SCOPED_TRACE(readBefore ? "read before" : "read after");
        const auto dn = addPerson(readBefore ? "Unasked1" : "Unasked2", base);
        // Only sn is asked for, so cn and uid are not part of the entry the client holds.
        auto entry = client->Search(dn, "(objectClass=*)", Scope::Base, {"sn"})->get_Item(0);
        if (readBefore) (void)entry->get_Attributes();  // read now: only the reading counts
        // The new multi-valued RDN gives the server cn and uid values, which must not appear in
        // memory because the search did not ask for them.
        EXPECT_NO_THROW(entry->Rename(readBefore ? "cn=Asked1+uid=u1" : "cn=Asked2+uid=u2"));
        EXPECT_EQ(entry->get_Attributes()->get_Item("cn"), nullptr);
        EXPECT_EQ(entry->get_Attributes()->get_Item("uid"), nullptr);
        EXPECT_NE(entry->get_Attributes()->get_Item("sn"), nullptr);
    }
}

TEST_F(EntryTest, MoveKeepsTheRdnInTheLdapv3FormWithUtf8AsUtf8) {
    const auto target = addUnit("Target", base);
    // Each kept field is the RDN as Move sends it: UTF-8 left as bytes, an escaped comma as \2C,
    // and hex escapes in upper case.
    const struct {
        std::string rdn;
        std::string lines;
        std::string kept;  // the RDN as the new DN shows it
    } cases[] = {
        {"cn=Bj\xC3\xB6rn", "cn: Bj\xC3\xB6rn\n", "cn=Bj\xC3\xB6rn"},
        {"cn=Smith\\, Joe", "cn: Smith, Joe\n", "cn=Smith\\2C Joe"},
        {"cn=Pair+sn=Twin", "cn: Pair\nsn: Twin\n", "cn=Pair+sn=Twin"},
        // A control character is written escaped, never as the raw byte.
        {"cn=Before\\0dAfter", "cn:: QmVmb3JlDUFmdGVy\n", "cn=Before\\0DAfter"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rdn);
        const std::string dn = c.rdn + "," + base;
        // sn is supplied here, so each case's lines need only give cn.
        server.ldapadd("dn: " + dn + "\nobjectClass: inetOrgPerson\nsn: S\n" + c.lines);
        auto entry = entryAt(dn);
        api->clear();
        entry->Move(target);
        // Unlike Rename, Move sends the RDN rewritten into its LDAPv3 form rather than as the
        // entry was first named.
        EXPECT_EQ(renames().at(0).newRdn, c.kept);
        EXPECT_EQ(entry->get_DN(), c.kept + ", " + spaced(target));
        // The server is addressed with the case's own RDN spelling, which it accepts alongside the
        // form the entry built.
        EXPECT_TRUE(serverEntry(c.rdn + "," + target).has_value());
        // The DN built addresses the entry on the server.
        entry->Delete();
        EXPECT_FALSE(serverEntry(c.rdn + "," + target).has_value());
    }
}

// After a Move the entry spells its DN as after a Rename: its own RDN and every RDN of the new parent in the
// LDAPv3 form (UTF-8 kept, specials hex-escaped), joined by ", ", however the caller wrote the parent; a Rename
// after it keeps that spelling of the parent.
TEST_F(EntryTest, MoveSpellsTheNewDnAsRenameDoes) {
    addUnit("Plain", base);
    // Added through ldapadd directly because addUnit would write the escaped comma into the ou
    // value too.
    server.ldapadd("dn: ou=Smith\\, Co," + base + "\nobjectClass: organizationalUnit\nou: Smith, Co\n");
    addUnit("M\xC3\xBCller", base);
    // Every spelled DN in the cases ends with base spaced this way.
    const std::string spacedBase = spaced(base);
    const struct {
        const char* name;
        std::string ownRdn;     // the moved entry's RDN as the server holds it
        std::string ownLines;   // its cn
        std::string parent;     // as given to Move
        std::string spelled;    // the new DN as the entry spells it
        std::string canonical;  // the new parent as the server holds it
    } cases[] = {
        {"no space after the commas", "cn=Mover1", "cn: Mover1\n", "ou=Plain," + base,
         "cn=Mover1, ou=Plain, " + spacedBase, "ou=Plain," + base},
        {"extra spaces", "cn=Mover2", "cn: Mover2\n", "ou=Plain ,   " + spacedBase,
         "cn=Mover2, ou=Plain, " + spacedBase, "ou=Plain," + base},
        {"upper-case type", "cn=Mover3", "cn: Mover3\n", "OU=Plain," + base, "cn=Mover3, OU=Plain, " + spacedBase,
         "ou=Plain," + base},
        {"escaped comma", "cn=Mover4", "cn: Mover4\n", "ou=Smith\\, Co," + base,
         "cn=Mover4, ou=Smith\\2C Co, " + spacedBase, "ou=Smith\\, Co," + base},
        {"hex-escaped comma", "cn=Mover5", "cn: Mover5\n", "ou=Smith\\2c Co," + base,
         "cn=Mover5, ou=Smith\\2C Co, " + spacedBase, "ou=Smith\\, Co," + base},
        {"UTF-8", "cn=Mover6", "cn: Mover6\n", "ou=M\xC3\xBCller," + base, "cn=Mover6, ou=M\xC3\xBCller, " + spacedBase,
         "ou=M\xC3\xBCller," + base},
        {"UTF-8 hex-escaped", "cn=Mover7", "cn: Mover7\n", "ou=M\\C3\\BCller," + base,
         "cn=Mover7, ou=M\xC3\xBCller, " + spacedBase, "ou=M\xC3\xBCller," + base},
        {"escaped own RDN", "cn=Lee\\, Ann", "cn: Lee, Ann\n", "ou=Plain," + base,
         "cn=Lee\\2C Ann, ou=Plain, " + spacedBase, "ou=Plain," + base},
    };
    // The server's DN of the one entry below `parent` whose cn is `cn`, from ldapsearch.
    const auto serverDn = [&](const std::string& parent, const std::string& cn) {
        // A one-level search under the parent as the server holds it, filtered by cn, returns the
        // server's own spelling of the moved entry's DN.
        const auto found = TestSupport::parseLdif(server.ldapsearch(parent, "one", "(cn=" + cn + ")"));
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? std::string() : found.front().dn;
    };
    // Numbers each case's renamed cn so that no two cases collide below the same parents.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ++n;
        server.ldapadd("dn: " + c.ownRdn + "," + base + "\nobjectClass: inetOrgPerson\nsn: S\n" + c.ownLines);
        auto entry = entryAt(c.ownRdn + "," + base);
        // The cn value as memory holds it, for example "Lee, Ann", so the server search can filter
        // on it.
        const std::string cn = texts(*entry->get_Attributes()->get_Item("cn")).at(0);

        entry->Move(c.parent);
        // The spelling does not depend on how the caller wrote the parent: "ou=Plain ,   " with
        // spacedBase becomes "ou=Plain, " with spacedBase, \2c becomes \2C, and OU keeps its upper
        // case.
        EXPECT_EQ(entry->get_DN(), c.spelled);
        // The entry's spelling and the server's are compared as DistinguishedName objects, not as
        // text.
        EXPECT_EQ(DistinguishedName(entry->get_DN()), DistinguishedName(serverDn(c.canonical, cn)));

        // A Rename keeps the parent as the Move spelled it.
        const std::string renamed = "Renamed" + std::to_string(n);
        entry->Rename("cn=" + renamed);
        // The own RDN's comma is spelled \2C, so the first ", " is always the separator after it;
        // "cn=Mover1, ou=Plain, …" becomes "cn=Renamed1, ou=Plain, …".
        EXPECT_EQ(entry->get_DN(), "cn=" + renamed + c.spelled.substr(c.spelled.find(", ")));
        EXPECT_EQ(DistinguishedName(entry->get_DN()), DistinguishedName(serverDn(c.canonical, renamed)));
        // The DN built addresses the entry on the server.
        entry->Delete();
        // The renamed entry is gone from below the parent as the server holds it.
        EXPECT_TRUE(TestSupport::parseLdif(server.ldapsearch(c.canonical, "one", "(cn=" + renamed + ")")).empty());
    }
}

TEST_F(EntryTest, RenameOnAVersion2ConnectionIsRefusedWithoutARequest) {
    const auto dn = addPerson("Vee", base);
    // A client of its own with a separate recording, so its calls are not mixed with the fixture
    // client's.
    auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
    auto v2 = TestSupport::newClient(recording);
    // The version is set before Connect, so the connection is made as version 2.
    v2->set_ProtocolVersion(ProtocolVersion::Version2);
    v2->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    auto entry = v2->Search(dn, "(objectClass=*)", Scope::Base)->get_Item(0);
    // Taken before the refusal, to show the cached naming value is left unchanged.
    auto cn = entry->get_Attributes()->get_Item("cn");
    recording->clear();
    expectLdapException([&] { entry->Rename("cn=Vera"); }, kRenameV3Only);
    // The refusal is raised before any rename request is sent.
    EXPECT_EQ(recording->count("ldap_rename_ext_s"), 0u);
    EXPECT_EQ(entry->get_DN(), dn);
    EXPECT_EQ(texts(*cn), Strings{"Vee"});
    EXPECT_TRUE(serverEntry(dn).has_value());
}

TEST_F(EntryTest, TheEmptyDnOfTheRootDseIsRefusedByMoveAndRename) {
    // An empty base with Base scope reads the root DSE, whose DN is the empty string.
    auto rootDse = client->Search("", "(objectClass=*)", Scope::Base);
    ASSERT_EQ(rootDse->get_Count(), 1);
    auto entry = rootDse->get_Item(0);
    ASSERT_EQ(entry->get_DN(), "");
    api->clear();
    expectLdapException([&] { entry->Move(base); }, kInvalidDn, "Move");
    expectLdapException([&] { entry->Rename("cn=Root"); }, kInvalidDn, "Rename");
    // Both refusals happen without any request reaching the server, and the DN stays empty.
    EXPECT_TRUE(serverChanges().empty());
    EXPECT_EQ(entry->get_DN(), "");
}

TEST_F(EntryTest, RefusedDeleteMoveAndRenameChangeNothing) {
    // A unit with a child cannot be deleted, and a Sibling gives Rename a name that is already
    // taken.
    const auto unit = addUnit("Parent", base);
    addPerson("Child", unit);
    const auto dn = addPerson("Stay", base);
    addPerson("Sibling", base);
    // OneLevel lists the unit, Stay and Sibling, but not the child below the unit.
    auto entries = client->Search(base, "(objectClass=*)", Scope::OneLevel);
    std::shared_ptr<Entry> stay, parent;
    for (auto e : *entries) {
        if (e->get_DN() == dn) stay = e;
        if (e->get_DN() == unit) parent = e;
    }
    ASSERT_NE(stay, nullptr);
    ASSERT_NE(parent, nullptr);
    auto cn = stay->get_Attributes()->get_Item("cn");

    // rc is the result each refusal must carry; injected cases get it from the recording LdapApi
    // through failServerChange, the others from the server itself.
    struct Case {
        const char* name;
        std::shared_ptr<Entry> entry;
        std::function<void(Entry&)> change;
        int rc;
        bool injected;
    };
    const Case cases[] = {
        {"delete a unit with a child", parent, [](Entry& e) { e.Delete(); }, LDAP_NOT_ALLOWED_ON_NONLEAF, false},
        {"rename onto a sibling", stay, [](Entry& e) { e.Rename("cn=Sibling"); }, LDAP_ALREADY_EXISTS, false},
        {"move below a missing parent", stay, [&](Entry& e) { e.Move("ou=Missing," + base); }, LDAP_NO_SUCH_OBJECT,
         false},
        {"delete, injected", stay, [](Entry& e) { e.Delete(); }, LDAP_BUSY, true},
        {"rename, injected", stay, [](Entry& e) { e.Rename("cn=Elsewhere"); }, LDAP_UNWILLING_TO_PERFORM, true},
        {"move, injected", stay, [&](Entry& e) { e.Move(unit); }, LDAP_INSUFFICIENT_ACCESS, true},
    };
    // Snapshots of the server's subtree and of the listed DNs, which every refusal must leave
    // unchanged.
    const auto before = subtreeLdif();
    const auto listed = TestSupport::dnsOf(*entries);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dnBefore = c.entry->get_DN();
        api->clear();
        if (c.injected) api->failServerChange(1, c.rc);
        // expectRefused checks that the exception carries the case's result code.
        expectRefused([&] { c.change(*c.entry); }, c.rc);
        // Exactly one change was recorded per case, injected ones included, so nothing followed
        // the refused request.
        EXPECT_EQ(serverChanges().size(), 1u);
        EXPECT_EQ(c.entry->get_DN(), dnBefore);
        EXPECT_EQ(TestSupport::dnsOf(*entries), listed);
        // The cached cn of Stay keeps its value through every refused rename and move.
        EXPECT_EQ(texts(*cn), Strings{"Stay"});
        EXPECT_EQ(subtreeLdif(), before);
    }
    // Still fully usable.
    stay->Rename("cn=Stayed");
    EXPECT_TRUE(serverEntry("cn=Stayed," + base).has_value());
}

TEST_F(EntryTest, WithoutAConnectionEntriesRefuseServerCallsAndChangeNothing) {
    const auto dn = addPerson("Offline", base);
    auto entry = entryAt(dn);
    // The entry was obtained while connected; all four calls below must now fail with the
    // not-connected error.
    client->Disconnect();
    api->clear();
    expectNotConnected([&] { entry->Delete(); }, "Delete");
    expectNotConnected([&] { entry->Move(base); }, "Move");
    expectNotConnected([&] { entry->Rename("cn=Online"); }, "Rename");
    expectNotConnected([&] { (void)entry->get_Attributes(); }, "get_Attributes reads the message through the handle");
    // Nothing was sent, and both the entry's DN and the server entry are as before.
    EXPECT_TRUE(serverChanges().empty());
    EXPECT_EQ(entry->get_DN(), dn);
    EXPECT_TRUE(serverEntry(dn).has_value());

    // A new connection of the same client serves the entry again.
    client->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    // The attributes are first read here, after the reconnect, through the new handle.
    EXPECT_EQ(texts(*entry->get_Attributes()->get_Item("sn")), Strings{"Offline"});
    entry->Delete();
    EXPECT_FALSE(serverEntry(dn).has_value());
}

// ---- item access and disposal of one entry -------------------------------------------------------------

TEST_F(EntryTest, AnEntryDisposedOnItsOwnStaysListedAndRefuses) {
    addPerson("One", base);
    addPerson("Two", base);
    auto entries = client->Search(base, "(objectClass=inetOrgPerson)", Scope::OneLevel);
    auto one = entries->get_Item(0);
    auto attributes = one->get_Attributes();
    // A second get_Attributes returns the same collection rather than reading the message again.
    EXPECT_EQ(one->get_Attributes().get(), attributes.get());  // the same collection each time
    // Read once: each reading of an entry's attributes starts one iteration state (a DN alone needs none).
    const auto reads = api->callsTo("ldap_get_dn_ber");
    // Only calls that returned non-null are counted, so the two readings above made one attribute
    // reading.
    EXPECT_EQ(std::count_if(reads.begin(), reads.end(), [](const auto& c) { return c.returned != nullptr; }), 1);
    // Disposing one entry retires it and its attributes but leaves it in the list.
    one->Dispose();
    EXPECT_EQ(entries->get_Item(0).get(), one.get());
    expectDisposed([&] { (void)one->get_DN(); }, "get_DN");
    expectDisposed([&] { one->Delete(); }, "Delete");
    expectDisposed([&] { (void)attributes->get_Count(); }, "its attributes");
    // The other entry of the same collection keeps working.
    EXPECT_NO_THROW((void)entries->get_Item(1)->get_DN());
    EXPECT_FALSE(entries->get_IsSynchronized());
    // The collection is not synchronized, and its SyncRoot is the collection itself.
    EXPECT_EQ(&entries->get_SyncRoot(), entries.get());
}

// ---- CopyTo --------------------------------------------------------------------------------------------

TEST_F(EntryTest, CopyToChecksItsArgumentsBeforeWritingAnything) {
    for (const auto* cn : {"X", "Y", "Z"}) addPerson(cn, base);
    // Each outcome names the exception type expectThrowsExactly requires, or none for Copied.
    enum class Outcome { Copied, OutOfRange, NoRoom, NegativeIndex };
    struct Case {
        std::size_t length;
        std::int32_t index;
        Outcome outcome;
    };
    // With three entries, length L and index i, the table puts three checks in order: i >= L is
    // out of range, then L - i below 3 is no room, then a negative i is the negative-index error;
    // {1, -1} measures 2 places, too few, so no room is reported.
    const Case cases[] = {
        {3, 0, Outcome::Copied},         {5, 2, Outcome::Copied},         {4, 1, Outcome::Copied},
        {2, 0, Outcome::NoRoom},         {4, 2, Outcome::NoRoom},         {3, 1, Outcome::NoRoom},
        {3, 3, Outcome::OutOfRange},     {0, 0, Outcome::OutOfRange},     {3, INT_MAX, Outcome::OutOfRange},
        {4, -1, Outcome::NegativeIndex}, {2, -1, Outcome::NegativeIndex}, {3, INT_MIN, Outcome::NegativeIndex},
        {1, -1, Outcome::NoRoom},  // a negative start widens the room it measures, and too little is reported first
    };
    // A collection whose entries were never asked for copies all of them.
    for (const auto& c : cases) {
        SCOPED_TRACE("length " + std::to_string(c.length) + " index " + std::to_string(c.index));
        // A fresh search for each case, so every case starts from a collection whose entries were
        // never read.
        auto entries = client->Search(base, "(objectClass=inetOrgPerson)", Scope::OneLevel);
        // The array starts full of nulls, so any write can be seen.
        std::vector<std::shared_ptr<Entry>> array(c.length);
        auto copy = [&] { entries->CopyTo(array, c.index); };
        switch (c.outcome) {
            case Outcome::Copied:
                copy();
                break;
            case Outcome::OutOfRange:
                expectThrowsExactly<ArgumentOutOfRangeException>(copy);
                break;
            case Outcome::NoRoom:
                expectThrowsExactly<ArgumentException>(copy);
                break;
            case Outcome::NegativeIndex:
                expectThrowsExactly<IndexOutOfRangeException>(copy);
                break;
        }
        // Only places index to index + 2 may be filled, and only on success; for {5, 2} places 2,
        // 3 and 4 get items 0, 1 and 2, and a failed call writes nothing.
        for (std::size_t i = 0; i < c.length; ++i) {
            // For the failing cases with a negative index the casts are never reached, because the
            // outcome test comes first.
            const bool written = c.outcome == Outcome::Copied && i >= static_cast<std::size_t>(c.index) &&
                                 i < static_cast<std::size_t>(c.index) + 3;
            if (written) {
                EXPECT_EQ(array[i].get(), entries->get_Item(static_cast<std::int32_t>(i) - c.index).get()) << i;
            } else {
                EXPECT_EQ(array[i], nullptr) << i;
            }
        }
    }
    // After a deletion the list is one shorter: three places are then enough from index 1.
    auto entries = client->Search(base, "(objectClass=inetOrgPerson)", Scope::OneLevel);
    // The list is now two long while get_Count stays 3.
    entries->get_Item(0)->Delete();
    std::vector<std::shared_ptr<Entry>> array(3);
    // Index 1 in an array of 3 leaves room for 2, enough for the two listed entries; the room is
    // measured against the list, not against the count.
    entries->CopyTo(array, 1);
    EXPECT_EQ(array[0], nullptr);
    EXPECT_EQ(array[1].get(), entries->get_Item(0).get());
    EXPECT_EQ(array[2].get(), entries->get_Item(1).get());

    // An empty collection: a start at the end is out of range even for an empty array.
    auto none = client->Search(base, "(cn=Nobody)");
    std::vector<std::shared_ptr<Entry>> empty;
    // Index 0 with length 0 is out of range even though nothing would be copied.
    expectThrowsExactly<ArgumentOutOfRangeException>([&] { none->CopyTo(empty, 0); });
    std::vector<std::shared_ptr<Entry>> one(1);
    // Length 1 at index 0 is accepted, and with no entries nothing is written.
    EXPECT_NO_THROW(none->CopyTo(one, 0));
    EXPECT_EQ(one[0], nullptr);
}

}  // namespace
}  // namespace Varnel::Ldap
