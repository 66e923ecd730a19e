// Range-for directly over the pointers Search, get_Attributes and get_Values return, temporaries included:
// the loops see what ldapsearch sees, the search stays alive while they run and goes when they end, a null
// pointer is an empty range, and an iterator kept alone still walks its collection. The same for the
// attributes read in place (Entry::get_AttributeViews).
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <ranges>
#include <set>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::lowerAscii;
using TestSupport::parseLdif;
using TestSupport::Triples;
using TestSupport::triplesOf;

using Strings = std::vector<std::string>;

class RangeForTest : public TestSupport::DirectoryTest {
protected:
    /// base; two people with several values, one below a unit.
    void addPeople() {
        ann = addPerson("Ann", base, "description: first\ndescription: second\ntitle: boss\n");
        unit = addUnit("Sub", base);
        bob = addPerson("Bob", unit, "description: only\n");
    }

    /// Every (dn, attribute, value) of a subtree search, read with nested loops over temporaries only; the
    /// DNs in loop order. Checks on the way that the result chain is not released while the loops run.
    Triples walkTemporaries(const std::string& searchBase, Strings& dns) {
        Triples seen;
        for (const auto& entry : client->Search(searchBase, "(objectClass=*)")) {
            EXPECT_EQ(releases(lastChain()), 0u);
            const std::string dn = entry->get_DN();
            dns.push_back(dn);
            for (const auto& attribute : entry->get_Attributes()) {
                const std::string name = lowerAscii(attribute->get_Name());
                for (const auto& value : attribute->get_Values()) seen.emplace(dn, name, value->get_BinaryValue());
            }
        }
        return seen;
    }

    /// Walks an iterator that is the only handle left on its search, describing each element; the chain
    /// stays until the walk ends, and goes with the iterator's last hold on the search.
    template <class T, class Describe>
    Strings walkAlone(EnumeratorIterator<T> it, const void* chain, Describe describe) {
        Strings out;
        for (; it != EnumeratorIterator<T>(); ++it) {
            EXPECT_EQ(releases(chain), 0u);
            out.push_back(describe(**it));
        }
        EXPECT_EQ(releases(chain), 1u) << "the walk ended and nothing else held the search";
        return out;
    }

    std::string ann, unit, bob;
};

TEST_F(RangeForTest, NestedLoopsOverTemporariesSeeWhatLdapsearchSees) {
    addPeople();
    for (const std::string& searchBase : {base, server.suffix()}) {  // our entries, then all of test.ldif
        SCOPED_TRACE(searchBase);
        const auto expected = parseLdif(server.ldapsearch(searchBase, "sub", "(objectClass=*)"));
        api->clear();
        Strings dns;
        const Triples seen = walkTemporaries(searchBase, dns);
        EXPECT_EQ(dns.size(), expected.size());
        EXPECT_EQ(std::set<std::string>(dns.begin(), dns.end()), TestSupport::dnSet(expected));
        EXPECT_EQ(seen, triplesOf(expected));
        // The search lived through the loops and went, exactly once, when they ended.
        EXPECT_EQ(releases(lastChain()), 1u);
    }
    // The values of one attribute, in server order, straight from a chain of temporaries.
    Strings descriptions;
    for (const auto& value : client->Search(ann, "(objectClass=*)", Scope::Base)
                                 ->get_Item(0)
                                 ->get_Attributes()
                                 ->get_Item("description")
                                 ->get_Values())
        descriptions.push_back(value->get_StringValue());
    EXPECT_EQ(descriptions, (Strings{"first", "second"}));
}

TEST_F(RangeForTest, NullPointersAndEmptyResultsAreEmptyRanges) {
    addPeople();
    int steps = 0;
    for (const auto& e : std::shared_ptr<EntryCollection>()) steps += e ? 1 : 100;
    for (const auto& a : std::shared_ptr<AttributeCollection>()) steps += a ? 1 : 100;
    for (const auto& v : std::shared_ptr<ValueCollection>()) steps += v ? 1 : 100;
    EXPECT_EQ(steps, 0);

    api->clear();
    for (const auto& e : client->Search(base, "(cn=Nobody)")) steps += e ? 1 : 100;
    EXPECT_EQ(steps, 0);
    EXPECT_EQ(releases(lastChain()), 1u);
    // An entry read without attributes has an empty attribute collection.
    for (const auto& a :
         client->Search(ann, "(objectClass=*)", Scope::Base, Strings{"1.1"})->get_Item(0)->get_Attributes())
        steps += a ? 1 : 100;
    EXPECT_EQ(steps, 0);
}

TEST_F(RangeForTest, AnIteratorKeptAloneStillWalksItsCollection) {
    addPeople();
    const auto person = parseLdif(server.ldapsearch(ann, "base", "(objectClass=*)"));
    ASSERT_EQ(person.size(), 1u);

    // Entries: the iterator outlives the collection and the client.
    {
        api->clear();
        auto it = begin(client->Search(base, "(objectClass=*)", Scope::OneLevel));
        const void* chain = lastChain();
        client.reset();
        const Strings dns = walkAlone(std::move(it), chain, [](Entry& e) { return e.get_DN(); });
        EXPECT_EQ(std::set<std::string>(dns.begin(), dns.end()),
                  TestSupport::dnSet(parseLdif(server.ldapsearch(base, "one", "(objectClass=*)"))));
        EXPECT_EQ(dns.size(), 2u);
    }
    client = TestSupport::rootClient(api);

    // Attributes: the iterator outlives the collection, its entry and the entry collection.
    {
        api->clear();
        auto it = begin(client->Search(ann, "(objectClass=*)", Scope::Base)->get_Item(0)->get_Attributes());
        const void* chain = lastChain();
        Triples seen;
        walkAlone(std::move(it), chain, [&](Attribute& a) {
            for (const auto& value : a.get_Values())
                seen.emplace(ann, lowerAscii(a.get_Name()), value->get_BinaryValue());
            return a.get_Name();
        });
        EXPECT_EQ(seen, triplesOf(person));
    }

    // Values: the iterator outlives every object above it.
    {
        api->clear();
        auto it = begin(client->Search(ann, "(objectClass=*)", Scope::Base)
                            ->get_Item(0)
                            ->get_Attributes()
                            ->get_Item("description")
                            ->get_Values());
        const void* chain = lastChain();
        Strings values = walkAlone(std::move(it), chain, [](Value& v) { return v.get_StringValue(); });
        std::vector<ByteArray> bytes;
        for (const auto& v : values) bytes.push_back(bytesOf(v));
        EXPECT_EQ(bytes, person[0].values("description"));
    }
}

static_assert(std::ranges::random_access_range<ValueViews>);
static_assert(std::ranges::sized_range<ValueViews>);
static_assert(std::ranges::input_range<AttributeViews>);

ByteArray copyOf(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

/// Every (dn, attribute, value) of `entry` read through its views.
Triples viewTriples(Entry& entry) {
    Triples seen;
    const std::string dn = entry.get_DN();
    for (const AttributeView& attribute : entry.get_AttributeViews()) {
        for (const std::span<const std::uint8_t> bytes : attribute.values)
            seen.emplace(dn, lowerAscii(std::string(attribute.name)), copyOf(bytes));
    }
    return seen;
}

TEST_F(RangeForTest, AttributeViewsReadWhatLdapsearchSees) {
    addPeople();
    for (const std::string& searchBase : {base, server.suffix()}) {
        SCOPED_TRACE(searchBase);
        const auto expected = parseLdif(server.ldapsearch(searchBase, "sub", "(objectClass=*)"));
        api->clear();
        Triples seen;
        for (const auto& entry : client->Search(searchBase, "(objectClass=*)")) seen.merge(viewTriples(*entry));
        EXPECT_EQ(seen, triplesOf(expected));
        EXPECT_EQ(releases(lastChain()), 1u);
    }

    // The range alone keeps its search, and the bytes stay valid after the walk has moved on.
    api->clear();
    AttributeViews views = client->Search(ann, "(objectClass=*)", Scope::Base)->get_Item(0)->get_AttributeViews();
    const void* chain = lastChain();
    std::vector<std::span<const std::uint8_t>> descriptions;
    std::size_t attributes = 0;
    for (const AttributeView& attribute : views) {
        ++attributes;
        if (lowerAscii(std::string(attribute.name)) != "description") continue;
        ASSERT_EQ(attribute.values.size(), 2u);
        EXPECT_EQ(copyOf(attribute.values[1]), bytesOf("second"));  // random access
        EXPECT_EQ(copyOf(*(attribute.values.end() - 2)), bytesOf("first"));
        descriptions.assign(attribute.values.begin(), attribute.values.end());
    }
    EXPECT_EQ(releases(chain), 0u);
    std::set<std::string> names;
    const auto person = parseLdif(server.ldapsearch(ann, "base", "(objectClass=*)"));
    for (const auto& [name, value] : person.at(0).lines) names.insert(lowerAscii(name));
    EXPECT_EQ(attributes, names.size());
    ASSERT_EQ(descriptions.size(), 2u);
    EXPECT_EQ(copyOf(descriptions[0]), bytesOf("first"));
    EXPECT_EQ(copyOf(descriptions[1]), bytesOf("second"));
    EXPECT_TRUE(views.begin() == views.end()) << "the range is single-pass";
    AttributeViews moved = std::move(views);
    EXPECT_TRUE(views.begin() == views.end()) << "a range moved from is empty";  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(releases(chain), 0u);
    moved = AttributeViews(nullptr, nullptr);
    EXPECT_EQ(releases(chain), 1u);
}

TEST_F(RangeForTest, AttributeViewsFollowTheModelOnceItHoldsChanges) {
    addPeople();
    const auto serverTriples = [&](const std::string& dn) {
        return triplesOf(parseLdif(server.ldapsearch(dn, "base", "(objectClass=*)")));
    };
    // Changes through the attribute collection, and a Modify on an entry whose attributes were never read.
    auto first = client->Search(ann, "(objectClass=*)", Scope::Base)->get_Item(0);
    auto attributes = first->get_Attributes();
    attributes->get_Item("description")->get_Values()->Add(std::string("third"));
    attributes->get_Item("title")->Delete();
    attributes->Add("roomNumber", "12");
    EXPECT_EQ(viewTriples(*first), serverTriples(ann));

    auto second = client->Search(bob, "(objectClass=*)", Scope::Base)->get_Item(0);
    second->Modify({Modification::Replace("description", {"replaced"}), Modification::Add("title", {"new"})});
    EXPECT_EQ(viewTriples(*second), serverTriples(bob));

    second->Dispose();
    EXPECT_THROW((void)second->get_AttributeViews(), ObjectDisposedException);
    auto third = client->Search(bob, "(objectClass=*)", Scope::Base)->get_Item(0);
    third->Delete();
    EXPECT_THROW((void)third->get_AttributeViews(), LdapException);
}

}  // namespace
}  // namespace Varnel::Ldap
