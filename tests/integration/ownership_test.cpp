// Ownership of one search's objects: the result chain is released exactly once, any object a caller keeps
// keeps its parents, the chain and the connection alive and keeps working, the connection of a client
// dropped without Dispose goes with the last object of its searches, and disposing a collection retires
// everything under it.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "client/client_access.hpp"
#include "directory_test.hpp"
#include "model/search_result.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::expectDeleted;
using TestSupport::expectDisposed;
using TestSupport::expectNotConnected;
using TestSupport::expectThrowsExactly;

using Values = std::vector<ByteArray>;

// Fixture for the ownership tests; its helper reaches every level of one search so each test can
// keep or drop any single object and observe the raw API calls recorded through api.
class OwnershipTest : public TestSupport::DirectoryTest {
protected:
    /// A person with a two-valued description, and the handles of a search that reaches every level of it.
    struct Handles {
        // The collection Search returned, and the root of everything below.
        std::shared_ptr<EntryCollection> entries;
        // Entry 0 of the collection; with the base scope used by searchPerson it is the person at
        // dn.
        std::shared_ptr<Entry> entry;
        std::shared_ptr<AttributeCollection> attributes;
        // The description attribute, picked because it holds at least two values.
        std::shared_ptr<Attribute> attribute;
        std::shared_ptr<ValueCollection> values;
        // Both values are kept so tests can change or delete one while the other still sits in the
        // collection.
        std::shared_ptr<Value> value;
        std::shared_ptr<Value> second;
    };
    // Runs a base-scope search on dn and walks down to both description values. Items 0 and 1 are
    // read, so the person must have been added with at least two description values.
    Handles searchPerson(const std::string& dn) {
        Handles h;
        h.entries = client->Search(dn, "(objectClass=*)", Scope::Base);
        h.entry = h.entries->get_Item(0);
        h.attributes = h.entry->get_Attributes();
        h.attribute = h.attributes->get_Item("description");
        h.values = h.attribute->get_Values();
        h.value = h.values->get_Item(0);
        h.second = h.values->get_Item(1);
        return h;
    }
};

// ---- SearchResult --------------------------------------------------------------------------------------

TEST_F(OwnershipTest, SearchResultReleasesARealChainExactlyOnce) {
    // The raw handle of the fixture client's connection, taken through ClientAccess so the chain
    // below is built outside the library and only then handed to SearchResult.
    LDAP* ld = ClientAccess::connection(*client)->GetLDAP();
    ASSERT_NE(ld, nullptr);
    // Zero to three Dispose calls before the end of scope: however many there are, the chain must
    // end up released exactly once.
    for (int disposals : {0, 1, 2, 3}) {
        SCOPED_TRACE(disposals);
        LDAPMessage* chain = nullptr;
        // A one-level search under the suffix gives a chain that holds several entries, which the
        // count check below requires.
        ASSERT_EQ(api->ldap_search_ext_s(ld, server.suffix().c_str(), LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr,
                                         0, nullptr, nullptr, nullptr, 0, &chain),
                  LDAP_SUCCESS);
        ASSERT_NE(chain, nullptr);
        {
            SearchResult result(*api, chain);
            EXPECT_EQ(result.firstMessage(), chain);
            EXPECT_GT(api->ldap_count_entries(ld, result.firstMessage()), 1);
            // The first Dispose releases the chain; later ones must leave the count at 1, and
            // every read after any of them reports disposal.
            for (int i = 0; i < disposals; ++i) {
                result.Dispose();
                EXPECT_EQ(releases(chain), 1u) << "after Dispose " << i + 1;
                expectDisposed([&] { (void)result.firstMessage(); });
            }
            // Without Dispose nothing is released while the result is alive; the destructor alone
            // must do it.
            if (disposals == 0) {
                EXPECT_EQ(releases(chain), 0u);
            }
        }
        EXPECT_EQ(releases(chain), 1u) << "after destruction";
    }
}

TEST_F(OwnershipTest, SearchResultWithoutAChainReleasesNothing) {
    // Clears the recorded calls so the ldap_msgfree count below covers only this null result.
    api->clear();
    {
        // A null chain: Dispose still marks the result disposed, but there is nothing to free,
        // neither then nor on destruction.
        SearchResult result(*api, nullptr);
        EXPECT_EQ(result.firstMessage(), nullptr);
        result.Dispose();
        expectDisposed([&] { (void)result.firstMessage(); });
    }
    EXPECT_EQ(api->count("ldap_msgfree"), 0u);
}

// ---- the tree ------------------------------------------------------------------------------------------

TEST_F(OwnershipTest, AnyOneHandleKeepsTheWholeSearchAliveAndTheChainGoesWithTheLast) {
    // Two description values, so searchPerson can take items 0 and 1.
    const auto dn = addPerson("Keeper", base, "description: first\ndescription: second\n");

    // Each case keeps one handle, drops all others, still uses the kept one, then drops it.
    using Keep = std::function<std::function<void()>(Handles&)>;
    struct Case {
        const char* kept;
        Keep keep;
    };
    const Case cases[] = {
        {"entry collection",
         [](Handles& h) {
             return [e = h.entries] {
                 EXPECT_EQ(
                     e->get_Item(0)->get_Attributes()->get_Item("sn")->get_Values()->get_Item(0)->get_StringValue(),
                     "Keeper");
             };
         }},
        {"entry",
         [](Handles& h) { return [e = h.entry] { EXPECT_TRUE(e->get_Attributes()->Exists("description")); }; }},
        {"attribute collection",
         [](Handles& h) {
             return [a = h.attributes] { EXPECT_EQ(a->get_Item("description")->get_Name(), "description"); };
         }},
        {"attribute", [](Handles& h) { return [a = h.attribute] { EXPECT_EQ(a->get_Values()->get_Count(), 2); }; }},
        {"value collection",
         [](Handles& h) { return [v = h.values] { EXPECT_EQ(v->get_Item(1)->get_StringValue(), "second"); }; }},
        {"value", [](Handles& h) { return [v = h.value] { EXPECT_EQ(v->get_StringValue(), "first"); }; }},
        {"entry enumerator",
         [](Handles& h) {
             // The enumerator is made while the handles are still alive and then kept alone, so it
             // must hold its collection itself.
             std::shared_ptr<Enumerator<Entry>> e = h.entries->GetEnumerator();
             return [e] {
                 ASSERT_TRUE(e->MoveNext());
                 EXPECT_EQ(
                     e->get_Current()->get_Attributes()->get_Item("cn")->get_Values()->get_Item(0)->get_StringValue(),
                     "Keeper");
                 EXPECT_FALSE(e->MoveNext());
             };
         }},
        {"attribute enumerator",
         [](Handles& h) {
             std::shared_ptr<Enumerator<Attribute>> e = h.attributes->GetEnumerator();
             return [e] {
                 int n = 0;
                 while (e->MoveNext()) n += e->get_Current()->get_Values()->get_Count();
                 EXPECT_GE(n, 5);  // objectClass, cn, sn, two descriptions
             };
         }},
        {"value enumerator",
         [](Handles& h) {
             std::shared_ptr<Enumerator<Value>> e = h.values->GetEnumerator();
             return [e] {
                 ASSERT_TRUE(e->MoveNext());
                 ASSERT_TRUE(e->MoveNext());
                 EXPECT_EQ(e->get_Current()->get_StringValue(), "second");
             };
         }},
        {"range-for iterator",
         [](Handles& h) {
             // Holding the iterator through a shared_ptr keeps the lambda copyable, as
             // std::function requires, whatever the iterator's own copy rules.
             auto it = std::make_shared<EnumeratorIterator<Value>>(h.values->begin());
             return [it] { EXPECT_EQ((**it)->get_StringValue(), "first"); };
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kept);
        // Clears the recorded calls before the search, so the release checks see only this case's
        // search.
        api->clear();
        auto h = searchPerson(dn);
        const void* chain = lastChain();
        // Keep must run before the handles are cleared, because it copies the one handle it keeps.
        auto use = c.keep(h);
        // Replaces every handle with null; the closure now holds the only reference into the tree.
        h = Handles{};
        EXPECT_EQ(releases(chain), 0u);
        // Using the kept object may build new children, which must not release the chain either.
        use();
        EXPECT_EQ(releases(chain), 0u);
        use = nullptr;  // the last handle goes with the function
        EXPECT_EQ(releases(chain), 1u);
    }
}

TEST_F(OwnershipTest, ACollectionNeverReadReleasesItsChainWhenDropped) {
    addPerson("Unread", base);
    api->clear();
    auto entries = client->Search(base, "(objectClass=*)");
    const void* chain = lastChain();
    // Dropping the only handle of an unread collection must free its chain at once.
    entries.reset();
    EXPECT_EQ(releases(chain), 1u);
    // Entries are built only when the collection is read, so an unread one never walks the chain.
    EXPECT_EQ(api->count("ldap_first_entry"), 0u);  // nothing was built
}

TEST_F(OwnershipTest, ValuesKeptAloneWriteThroughAndTheirDeletionsTravelUpTheDroppedTree) {
    const auto dn = addPerson("Alone", base, "description: a\ndescription: b\ntitle: kept\n");
    auto h = searchPerson(dn);
    const void* chain = lastChain();
    // Only the two values survive the reset below; everything above them is held through them
    // alone.
    auto a = h.value;
    auto b = h.second;
    h = Handles{};
    client.reset();  // dropped without Dispose: the connection stays with the objects
    EXPECT_EQ(api->count("ldap_unbind"), 0u);

    // With two values held by the collection, a change is an addition and a deletion in one request.
    api->clear();
    a->set_StringValue("a2");
    ASSERT_EQ(api->count("ldap_modify_s"), 1u);
    EXPECT_EQ(api->callsTo("ldap_modify_s")[0].mods.size(), 2u);
    auto description = serverValues(dn, "description");
    // Sorted because the test does not rely on the order in which the server returns values.
    std::sort(description.begin(), description.end());
    EXPECT_EQ(description, (Values{bytesOf("a2"), bytesOf("b")}));

    // Deleting a reaches the value collection, which drops it: b is now the only value, so its change is a
    // replace.
    a->Delete();
    expectDeleted([&] { (void)a->get_StringValue(); });
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("b")});
    api->clear();
    b->set_StringValue("b2");
    // The single-value change goes through ldap_modify_ext_s with a replace, while ldap_modify_s
    // is not called at all.
    ASSERT_EQ(api->count("ldap_modify_ext_s"), 1u);
    EXPECT_EQ(api->callsTo("ldap_modify_ext_s")[0].mods.at(0).op, LDAP_MOD_REPLACE | LDAP_MOD_BVALUES);
    EXPECT_EQ(api->count("ldap_modify_s"), 0u);
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("b2")});

    // Deleting the last value travels through the attribute to the attribute collection.
    b->Delete();
    expectDeleted([&] { (void)b->get_BinaryValue(); });
    EXPECT_TRUE(serverValues(dn, "description").empty());
    // Deleting the last description removes only that attribute; the entry and its title are
    // untouched.
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("kept")});

    // The deleted values still hold the chain and the dropped client's connection.
    EXPECT_EQ(api->count("ldap_unbind"), 0u);
    EXPECT_EQ(releases(chain), 0u);
    a.reset();
    // b still holds the connection, so dropping a alone unbinds nothing.
    EXPECT_EQ(api->count("ldap_unbind"), 0u);
    b.reset();
    // The last object goes, taking the connection and the chain with it.
    EXPECT_EQ(api->count("ldap_unbind"), 1u);
    EXPECT_EQ(releases(chain), 1u);
}

TEST_F(OwnershipTest, TheConnectionOfADroppedClientGoesWithItsLastObject) {
    addPerson("Conn", base);
    struct Case {
        const char* name;
        bool clientFirst;
    };
    for (const Case c : {Case{"client dropped first", true}, Case{"objects dropped first", false}}) {
        SCOPED_TRACE(c.name);
        // A recording API and client of its own for each case, so the unbind counts do not include
        // the fixture client.
        auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
        auto owner = TestSupport::rootClient(recording);
        auto first = owner->Search(base, "(objectClass=*)");
        auto second = owner->Search(base, "(cn=Conn)", Scope::OneLevel);
        // The entry is taken before its collection is dropped, so it alone must keep that search
        // alive.
        auto entry = second->get_Item(0);
        second.reset();
        if (c.clientFirst) {
            owner.reset();
            // The client is gone, yet first and entry still hold the connection.
            EXPECT_EQ(recording->count("ldap_unbind"), 0u);
            // Still connected: a collection that was never read builds its entries now.
            EXPECT_EQ(first->get_Count(), 2);
            EXPECT_EQ(first->get_Item(1)->get_DN(), "cn=Conn," + base);
            first.reset();
            // entry still holds the connection after the unread collection is gone.
            EXPECT_EQ(recording->count("ldap_unbind"), 0u);
            EXPECT_EQ(entry->get_Attributes()->get_Item("sn")->get_Values()->get_Item(0)->get_StringValue(), "Conn");
            entry.reset();
            EXPECT_EQ(recording->count("ldap_unbind"), 1u);
        } else {
            // With the client still held, dropping every object must not unbind; the connection
            // goes only with owner.
            first.reset();
            entry.reset();
            EXPECT_EQ(recording->count("ldap_unbind"), 0u);
            owner.reset();
            EXPECT_EQ(recording->count("ldap_unbind"), 1u);
        }
    }
}

TEST_F(OwnershipTest, ClientDisposeClosesTheConnectionUnderLiveObjects) {
    const auto dn = addPerson("Closed", base, "description: d\ndescription: e\n");
    auto entries = client->Search(base, "(objectClass=*)");
    auto h = searchPerson(dn);
    client->Dispose();
    EXPECT_EQ(api->count("ldap_unbind"), 1u);
    // Clears the record after Dispose so the check below can demand that no refused call reached
    // the API.
    api->clear();
    // What is in memory still reads; what needs the server, or the handle, is refused.
    EXPECT_EQ(h.value->get_StringValue(), "d");
    EXPECT_EQ(h.entry->get_DN(), dn);
    expectNotConnected([&] { h.value->set_StringValue("f"); }, "set_StringValue");
    expectNotConnected([&] { h.second->Delete(); }, "Value::Delete");
    expectNotConnected([&] { h.entry->Delete(); }, "Delete");
    expectNotConnected([&] { (void)entries->get_Item(0); }, "get_Item of an unread collection");
    expectNotConnected([&] { (void)entries->get_Count(); }, "get_Count of an uncounted collection");
    // The streamed front() is evaluated only when the check fails, that is when calls is not
    // empty.
    EXPECT_TRUE(api->calls().empty()) << api->calls().front().function;
    EXPECT_EQ(h.value->get_StringValue(), "d");
    EXPECT_EQ(h.values->get_Count(), 2);
    // The refused change and deletion left the server as it was.
    EXPECT_EQ(serverValues(dn, "description"), (Values{bytesOf("d"), bytesOf("e")}));
    h = Handles{};
    entries.reset();
    // The objects going last must not unbind again; Dispose already closed the connection.
    EXPECT_EQ(api->count("ldap_unbind"), 0u);  // released once, by Dispose
}

// ---- disposal ------------------------------------------------------------------------------------------

TEST_F(OwnershipTest, DisposingTheCollectionRetiresEveryObjectUnderIt) {
    const auto dn = addPerson("Retired", base, "description: one\ndescription: two\n");
    auto h = searchPerson(dn);
    // Both enumerators are made before the collection is disposed, to see how they behave
    // afterwards.
    std::shared_ptr<Enumerator<Entry>> entryEnumerator = h.entries->GetEnumerator();
    std::shared_ptr<Enumerator<Value>> valueEnumerator = h.values->GetEnumerator();
    api->clear();

    h.entries->Dispose();
    // The second Dispose must not throw; every getter below must still report disposal.
    h.entries->Dispose();  // a second time does nothing more
    expectDisposed([&] { (void)h.entries->get_Count(); }, "get_Count");
    expectDisposed([&] { (void)h.entries->get_Item(0); }, "get_Item");
    expectDisposed([&] { (void)h.entries->GetEnumerator(); }, "GetEnumerator");
    expectDisposed([&] { h.entries->SortBy("cn"); }, "SortBy");
    expectDisposed([&] { h.entries->ClearSort(); }, "ClearSort");
    {
        // CopyTo at index 0 reports disposal and leaves room untouched; at index 2, equal to the
        // size, the range error is thrown instead.
        std::vector<std::shared_ptr<Entry>> room(2);
        expectDisposed([&] { h.entries->CopyTo(room, 0); }, "CopyTo");
        EXPECT_EQ(room[0], nullptr);
        expectThrowsExactly<ArgumentOutOfRangeException>([&] { h.entries->CopyTo(room, 2); }, "CopyTo past the end");
    }
    // These two still answer after Dispose, without reporting disposal.
    EXPECT_FALSE(h.entries->get_IsSynchronized());
    EXPECT_EQ(&h.entries->get_SyncRoot(), h.entries.get());
    // An enumerator of a disposed collection throws InvalidOperationException rather than
    // reporting disposal.
    expectThrowsExactly<InvalidOperationException>([&] { entryEnumerator->MoveNext(); }, "entry enumerator");

    // Every object under the collection, down to single values, is retired with it and refuses
    // reads and changes alike.
    expectDisposed([&] { (void)h.entry->get_DN(); }, "Entry::get_DN");
    expectDisposed([&] { (void)h.entry->get_Attributes(); }, "Entry::get_Attributes");
    expectDisposed([&] { h.entry->Delete(); }, "Entry::Delete");
    expectDisposed([&] { h.entry->Move(base); }, "Entry::Move");
    expectDisposed([&] { h.entry->Rename("cn=Other"); }, "Entry::Rename");
    expectDisposed([&] { (void)h.attributes->Exists("cn"); }, "AttributeCollection::Exists");
    expectDisposed([&] { h.attributes->Add("title", "t"); }, "AttributeCollection::Add");
    expectDisposed([&] { (void)h.attribute->get_Name(); }, "Attribute::get_Name");
    expectDisposed([&] { h.attribute->Delete(); }, "Attribute::Delete");
    expectDisposed([&] { (void)h.values->get_Count(); }, "ValueCollection::get_Count");
    expectDisposed([&] { h.values->Add("three"); }, "ValueCollection::Add");
    expectDisposed([&] { (void)h.value->get_StringValue(); }, "Value::get_StringValue");
    expectDisposed([&] { h.second->set_StringValue("2"); }, "Value::set_StringValue");
    expectDisposed([&] { h.second->Delete(); }, "Value::Delete");
    // The value enumerator hands out the retired value, which refuses.
    ASSERT_TRUE(valueEnumerator->MoveNext());
    expectDisposed([&] { (void)valueEnumerator->get_Current()->get_RawByteSize(); }, "enumerated value");

    // Disposing a retired object again is harmless.
    EXPECT_NO_THROW(h.entry->Dispose());
    EXPECT_NO_THROW(h.attributes->Dispose());
    EXPECT_NO_THROW(h.attribute->Dispose());
    EXPECT_NO_THROW(h.values->Dispose());
    EXPECT_NO_THROW(h.value->Dispose());
    // Nothing the retired objects refused reached the server.
    EXPECT_TRUE(serverChanges().empty());
    EXPECT_EQ(serverValues(dn, "description"), (Values{bytesOf("one"), bytesOf("two")}));
}

}  // namespace
}  // namespace Varnel::Ldap
