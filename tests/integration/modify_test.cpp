// Entry::Modify and Client::Modify against the test server: one request for the whole list, all or nothing
// (a real refusal and an injected one), memory equal to a fresh search after a mixed list, values matched
// by letter case and by the server's own rule, attributes the search did not ask for, a password changed
// Active Directory style, increments, an outcome that is unknown, and the changes refused before sending.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"
#include "model/value_impl.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::expectDeleted;
using TestSupport::expectRefused;
using TestSupport::expectThrowsExactly;
using TestSupport::triplesOf;

using Values = std::vector<ByteArray>;

Values sorted(Values values) {
    std::sort(values.begin(), values.end());
    return values;
}

ValueImpl& impl(const std::shared_ptr<Value>& value) { return dynamic_cast<ValueImpl&>(*value); }

class ModifyTest : public TestSupport::DirectoryTest {
protected:
    /// A person with two descriptions, a mail, a telephone number and seeAlso.
    std::string addSubject(const std::string& cn) {
        return addPerson(cn, base,
                         "description: first\ndescription: Second\nmail: " + cn +
                             "@example.com\ntelephoneNumber: +1 555 0100\n");
    }
    /// What the server holds for `dn`, as (dn, attribute, value) triples.
    TestSupport::Triples serverTriples(const std::string& dn) {
        return TestSupport::triplesOf(TestSupport::parseLdif(server.ldapsearch(dn, "base", "(objectClass=*)")));
    }
    /// The model's view of `entry` against a fresh search of the same entry: attribute by attribute, value
    /// by value.
    void expectMemoryEqualsFreshSearch(Entry& entry, const std::string& dn) {
        auto fresh = newClientSearch(dn);
        EXPECT_EQ(describe(triplesOf(entry)), describe(triplesOf(*fresh)));
        EXPECT_EQ(describe(triplesOf(entry)), describe(serverTriples(dn)));
    }
    /// One line per attribute value, "name: value", for readable failures.
    static std::string describe(const TestSupport::Triples& triples) {
        std::string out;
        for (const auto& [dn, name, value] : triples)
            out += name + ": " + std::string(value.begin(), value.end()) + "\n";
        return out;
    }
    std::shared_ptr<Entry> newClientSearch(const std::string& dn) {
        auto other = TestSupport::rootClient();
        auto entries = other->Search(dn, "(objectClass=*)", Scope::Base);
        EXPECT_EQ(entries->get_Count(), 1);
        return entries->get_Item(0);
    }
};

TEST_F(ModifyTest, AMixedListIsOneRequestAndLeavesMemoryEqualToAFreshSearch) {
    const auto dn = addSubject("Mixed");
    auto entry = entryAt(dn);
    auto attributes = entry->get_Attributes();
    auto description = attributes->get_Item("description");
    auto first = description->get_Values()->get_Item(0);
    auto second = description->get_Values()->get_Item(1);
    auto mail = attributes->get_Item("mail");
    auto mailValue = mail->get_Values()->get_Item(0);
    auto phone = attributes->get_Item("telephoneNumber");

    api->clear();
    entry->Modify({
        Modification::Add("description", {"third", bytesOf("fourth")}),
        Modification::Delete("DESCRIPTION", {"second"}),  // held as "Second": the server's rule ignores case
        Modification::Replace("mail", {"mixed@example.com", "other@example.com"}),
        Modification::Delete("telephoneNumber"),
        Modification::Add("title", {"Engineer"}),
        Modification::Replace("seeAlso", {"cn=Somebody," + base}),
    });

    const auto changes = serverChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].function, "ldap_modify_ext_s");
    EXPECT_EQ(changes[0].dn, dn);
    struct Sent {
        int op;
        std::string type;
        std::vector<std::string> values;
    };
    const Sent expected[] = {
        {LDAP_MOD_ADD, "description", {"third", "fourth"}},
        {LDAP_MOD_DELETE, "DESCRIPTION", {"second"}},
        {LDAP_MOD_REPLACE, "mail", {"mixed@example.com", "other@example.com"}},
        {LDAP_MOD_DELETE, "telephoneNumber", {}},
        {LDAP_MOD_ADD, "title", {"Engineer"}},
        {LDAP_MOD_REPLACE, "seeAlso", {"cn=Somebody," + base}},
    };
    ASSERT_EQ(changes[0].mods.size(), std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].type);
        EXPECT_EQ(changes[0].mods[i].op, expected[i].op | LDAP_MOD_BVALUES);
        EXPECT_EQ(changes[0].mods[i].type, expected[i].type);
        EXPECT_EQ(changes[0].mods[i].values, expected[i].values);
        EXPECT_EQ(changes[0].mods[i].valuesNull, expected[i].values.empty());
    }
    EXPECT_EQ(searches(), 0u) << "every change could be worked out without reading back";

    expectMemoryEqualsFreshSearch(*entry, dn);
    // The objects that stay are the same objects; those that went are deleted.
    EXPECT_EQ(attributes->get_Item("description").get(), description.get());
    EXPECT_EQ(description->get_Values()->get_Item(0).get(), first.get());
    expectDeleted([&] { (void)second->get_StringValue(); }, "the value deleted in another letter case");
    EXPECT_EQ(attributes->get_Item("mail").get(), mail.get());
    expectDeleted([&] { (void)mailValue->get_StringValue(); }, "a value replaced by other bytes");
    EXPECT_TRUE(phone->get_IsDeleted());
    EXPECT_FALSE(attributes->Exists("telephoneNumber"));
    ASSERT_TRUE(attributes->Exists("title"));
    // A value created by the change is a full value: its next change reaches the server.
    attributes->get_Item("title")->get_Values()->get_Item(0)->set_StringValue("Manager");
    EXPECT_EQ(serverValues(dn, "title"), Values{bytesOf("Manager")});
}

TEST_F(ModifyTest, ARefusedListChangesNeitherTheServerNorAnyObject) {
    const auto dn = addSubject("Refused");
    const auto before = serverTriples(dn);
    // The last item is refused by the server; an injected refusal never reaches it.
    const std::vector<Modification> changes{
        Modification::Add("description", {"third"}),
        Modification::Replace("mail", {"new@example.com"}),
        Modification::Delete("telephoneNumber"),
        Modification::Delete("description", {"not there"}),
    };
    const std::vector<Modification> acceptable(changes.begin(), changes.end() - 1);
    struct Case {
        const char* name;
        const std::vector<Modification>* list;
        int rc;
        bool inject;
    };
    const Case cases[] = {
        {"refused by the server", &changes, LDAP_NO_SUCH_ATTRIBUTE, false},
        {"injected refusal", &acceptable, LDAP_INSUFFICIENT_ACCESS, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = entryAt(dn);
        auto attributes = entry->get_Attributes();
        auto description = attributes->get_Item("description");
        auto phone = attributes->get_Item("telephoneNumber");
        const auto memory = triplesOf(*entry);
        api->clear();
        if (c.inject) api->failCall("ldap_modify_ext_s", 1, c.rc);
        expectRefused([&] { entry->Modify(*c.list); }, c.rc);
        EXPECT_EQ(serverChanges().size(), 1u);
        EXPECT_EQ(serverTriples(dn), before);
        EXPECT_EQ(triplesOf(*entry), memory);
        EXPECT_EQ(attributes->get_Item("description").get(), description.get());
        EXPECT_EQ(description->get_Values()->get_Count(), 2);
        EXPECT_FALSE(phone->get_IsDeleted());
        EXPECT_FALSE(attributes->Exists("title"));
        EXPECT_EQ(searches(), 0u);
        // Nothing was marked uncertain: setting a value to its own bytes still sends nothing.
        api->clear();
        description->get_Values()->get_Item(0)->set_StringValue("first");
        EXPECT_TRUE(serverChanges().empty());
    }
}

TEST_F(ModifyTest, AttributesTheSearchDidNotAskForAreNeverMadeUp) {
    const auto dn = addPerson("Partial", base,
                              "objectClass: posixAccount\nuid: partial\nuidNumber: 100\ngidNumber: 100\n"
                              "homeDirectory: /home/partial\ndescription: kept\ntelephoneNumber: +1 555 0101\n");
    auto entry = client->Search(dn, "(objectClass=*)", Scope::Base, {"cn", "description"})->get_Item(0);
    auto attributes = entry->get_Attributes();
    api->clear();
    entry->Modify({
        Modification::Delete("telephoneNumber", {"+1 555 0101"}),  // never seen
        Modification::Increment("uidNumber", 5),                   // never seen: its value is not known
        Modification::Add("title", {"Added"}),                     // what the server now holds of it is known
        Modification::Add("mail", {"partial@example.com"}),
        Modification::Replace("roomNumber", {"12"}),
    });
    EXPECT_EQ(searches(), 0u);
    EXPECT_FALSE(attributes->Exists("telephoneNumber"));
    EXPECT_FALSE(attributes->Exists("uidNumber"));
    EXPECT_EQ(TestSupport::memoryValuesOf(*attributes->get_Item("title")), Values{bytesOf("Added")});
    EXPECT_EQ(TestSupport::memoryValuesOf(*attributes->get_Item("roomNumber")), Values{bytesOf("12")});
    EXPECT_EQ(serverValues(dn, "uidNumber"), Values{bytesOf("105")});
    EXPECT_TRUE(serverValues(dn, "telephoneNumber").empty());
    // What memory holds is what a search for the same attributes and those the change created returns.
    auto fresh = TestSupport::rootClient()
                     ->Search(dn, "(objectClass=*)", Scope::Base, {"cn", "description", "title", "mail", "roomNumber"})
                     ->get_Item(0);
    EXPECT_EQ(triplesOf(*entry), triplesOf(*fresh));
}

TEST_F(ModifyTest, IncrementIsWorkedOutFromTheHeldValueOrReadBack) {
    const auto dn = addPerson("Counter", base,
                              "objectClass: posixAccount\nuid: counter\nuidNumber: 1000\ngidNumber: 7\n"
                              "homeDirectory: /home/counter\n");
    auto entry = entryAt(dn);
    auto uidNumber = entry->get_Attributes()->get_Item("uidNumber")->get_Values()->get_Item(0);

    api->clear();
    entry->Modify({Modification::Increment("uidNumber", 5), Modification::Increment("gidNumber", -10)});
    EXPECT_EQ(searches(), 0u);
    EXPECT_EQ(uidNumber->get_StringValue(), "1005");  // the same value object, with the server's new value
    EXPECT_EQ(entry->get_Attributes()->get_Item("gidNumber")->get_Values()->get_Item(0)->get_StringValue(), "-3");
    expectMemoryEqualsFreshSearch(*entry, dn);
    ASSERT_EQ(serverChanges().size(), 1u);
    EXPECT_EQ(serverChanges()[0].mods.at(0).op, LDAP_MOD_INCREMENT | LDAP_MOD_BVALUES);
    EXPECT_EQ(serverChanges()[0].mods.at(0).values, std::vector<std::string>{"5"});

    // Changed behind the model's back: the value held is no longer the server's, so an increment after a
    // deletion that matches no held value is read back.
    server.ldapmodify("dn: " + dn + "\nchangetype: modify\nreplace: uidNumber\nuidNumber: 2000\n");
    auto phoneEntry = entryAt(dn);
    server.ldapmodify("dn: " + dn + "\nchangetype: modify\nreplace: uidNumber\nuidNumber: 3000\n");
    api->clear();
    phoneEntry->Modify({Modification::Delete("uidNumber", {"3000"}), Modification::Add("uidNumber", {"1"}),
                        Modification::Increment("uidNumber", 1)});
    EXPECT_EQ(searches(), 1u) << "the deletion matched no value held";
    expectMemoryEqualsFreshSearch(*phoneEntry, dn);
    EXPECT_EQ(serverValues(dn, "uidNumber"), Values{bytesOf("2")});
}

TEST_F(ModifyTest, AValueDeletedByTheServersOwnRuleIsReadBack) {
    // telephoneNumberMatch ignores spaces and hyphens: the server deletes "+1 555 0100" for "+1-555-0100".
    const auto dn = addSubject("Rule");
    auto entry = entryAt(dn);
    auto phone = entry->get_Attributes()->get_Item("telephoneNumber");
    auto held = phone->get_Values()->get_Item(0);
    api->clear();
    entry->Modify(
        {Modification::Delete("telephoneNumber", {"+1-555-0100"}), Modification::Add("description", {"third"})});
    EXPECT_EQ(searches(), 1u);
    const auto reads = api->callsTo("ldap_search_ext_s");
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].dn, dn);
    EXPECT_EQ(reads[0].scope, LDAP_SCOPE_BASE);
    EXPECT_EQ(reads[0].attrs, std::vector<std::string>{"telephoneNumber"});
    expectMemoryEqualsFreshSearch(*entry, dn);
    EXPECT_TRUE(phone->get_IsDeleted());
    expectDeleted([&] { (void)held->get_StringValue(); });

    // A read-back that fails does not undo the change, which stands: the attribute keeps what it held, its
    // values uncertain, so that their next change goes to the server and finds out.
    server.ldapmodify("dn: " + dn +
                      "\nchangetype: modify\nadd: telephoneNumber\ntelephoneNumber: +1 555 0102\n"
                      "telephoneNumber: +1 555 0103\n");
    auto again = entryAt(dn);
    auto phones = again->get_Attributes()->get_Item("telephoneNumber")->get_Values();
    api->failCall("ldap_search_ext_s", 1, LDAP_SERVER_DOWN);
    EXPECT_NO_THROW(again->Modify({Modification::Delete("telephoneNumber", {"+1-555-0102"})}));
    EXPECT_EQ(api->pendingFaults(), 0u);
    EXPECT_EQ(serverValues(dn, "telephoneNumber"), Values{bytesOf("+1 555 0103")});
    ASSERT_EQ(phones->get_Count(), 2);
    EXPECT_TRUE(impl(phones->get_Item(0)).uncertain());
    EXPECT_TRUE(impl(phones->get_Item(1)).uncertain());
    phones->get_Item(0)->Delete();  // gone already: settled without an error
    EXPECT_EQ(phones->get_Count(), 1);
    EXPECT_EQ(serverValues(dn, "telephoneNumber"), Values{bytesOf("+1 555 0103")});
}

TEST_F(ModifyTest, PasswordChangedActiveDirectoryStyleInOneRequest) {
    const auto dn = addPerson("Secret", base, "userPassword: old-secret\n");
    auto entry = entryAt(dn);
    auto password = entry->get_Attributes()->get_Item("userPassword");

    // The old password must be the one held: a wrong one fails the whole request.
    expectRefused(
        [&] {
            entry->Modify({Modification::Delete("userPassword", {"wrong"}), Modification::Add("userPassword", {"x"})});
        },
        LDAP_NO_SUCH_ATTRIBUTE);
    EXPECT_EQ(serverValues(dn, "userPassword"), Values{bytesOf("old-secret")});

    api->clear();
    entry->Modify(
        {Modification::Delete("userPassword", {"old-secret"}), Modification::Add("userPassword", {"new-secret"})});
    ASSERT_EQ(serverChanges().size(), 1u);
    EXPECT_EQ(serverChanges()[0].mods.size(), 2u);
    EXPECT_EQ(TestSupport::memoryValuesOf(*password), Values{bytesOf("new-secret")});
    EXPECT_EQ(serverValues(dn, "userPassword"), Values{bytesOf("new-secret")});

    Client user;
    EXPECT_THROW(user.Connect(server.host(), server.port(), dn, std::string("old-secret")),
                 LdapNetworkLibraryException);
    Client again;
    again.Connect(server.host(), server.port(), dn, std::string("new-secret"));
    EXPECT_EQ(TestSupport::lowerAscii(again.WhoAmI()), TestSupport::lowerAscii("dn:" + dn));
}

TEST_F(ModifyTest, AnUnknownOutcomeChangesNoObjectAndTheValuesConcernedSendTheirNextChange) {
    const auto dn = addSubject("Unknown");
    auto entry = entryAt(dn);
    auto description = entry->get_Attributes()->get_Item("description");
    auto first = description->get_Values()->get_Item(0);
    auto second = description->get_Values()->get_Item(1);
    const auto memory = triplesOf(*entry);

    api->loseAnswer(1, LDAP_TIMEOUT);  // the server applies it; the answer is lost
    try {
        entry->Modify({Modification::Delete("description", {"first"}), Modification::Add("title", {"t"})});
        ADD_FAILURE() << "the change succeeded";
    } catch (const LdapTimeoutException& e) {
        EXPECT_TRUE(e.get_OutcomeUnknown());
    }
    EXPECT_EQ(triplesOf(*entry), memory);
    EXPECT_TRUE(impl(first).uncertain());
    EXPECT_FALSE(impl(second).uncertain());
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("Second")});

    // The value that may be gone: deleting it settles it, whichever way it went.
    first->Delete();
    EXPECT_EQ(description->get_Values()->get_Count(), 1);
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("Second")});
}

TEST_F(ModifyTest, ChangesThatCannotBeSentAreRefusedBeforeAnythingIsSent) {
    const auto dn = addSubject("Checked");
    auto entry = entryAt(dn);
    struct Case {
        const char* name;
        std::vector<Modification> changes;
        bool indexError;
    };
    const std::vector<Case> cases{
        {"no attribute name", {Modification::Add("", {"x"})}, false},
        {"a NUL in the name", {Modification::Add(std::string("a\0b", 3), {"x"})}, false},
        {"an addition without values", {Modification::Add("description", {})}, false},
        {"an increment that is no integer", {{ModificationKind::Increment, "uidNumber", {"five"}}}, false},
        {"an increment of two amounts", {{ModificationKind::Increment, "uidNumber", {"1", "2"}}}, false},
        {"an unknown kind", {{static_cast<ModificationKind>(9), "description", {"x"}}}, false},
        {"an empty text", {Modification::Add("description", {"ok"}), Modification::Add("title", {""})}, true},
        {"no bytes", {Modification::Delete("description", {ByteArray{}})}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->clear();
        if (c.indexError) {
            expectThrowsExactly<IndexOutOfRangeException>([&] { entry->Modify(c.changes); });
            expectThrowsExactly<IndexOutOfRangeException>([&] { client->Modify(dn, c.changes); });
        } else {
            expectThrowsExactly<ArgumentException>([&] { entry->Modify(c.changes); });
            expectThrowsExactly<ArgumentException>([&] { client->Modify(dn, c.changes); });
        }
        EXPECT_TRUE(serverChanges().empty());
    }
    api->clear();
    entry->Modify(std::span<const Modification>());
    client->Modify(dn, std::span<const Modification>());
    EXPECT_TRUE(serverChanges().empty());
}

TEST_F(ModifyTest, ClientModifyChangesAnEntryByItsDnWithTextInTheClientsEncoding) {
    const auto dn = addSubject("ByDn");
    client->set_Encoding(Encoding::ForName("ISO-8859-1"));
    api->clear();
    // userPassword is an octet string: the server keeps the bytes the encoding made.
    client->Modify(dn, {Modification::Replace("userPassword", {"Gr\xc3\xbc\xc3\x9f"
                                                               "e"}),
                        Modification::Add("mail", {ByteArray{'b', '@', 'x'}}),
                        Modification::Delete("description", {"first"})});
    const auto changes = serverChanges();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].function, "ldap_modify_ext_s");
    EXPECT_EQ(changes[0].mods.size(), 3u);
    EXPECT_EQ(serverValues(dn, "userPassword"), (Values{ByteArray{'G', 'r', 0xFC, 0xDF, 'e'}}));
    EXPECT_EQ(sorted(serverValues(dn, "mail")), sorted({bytesOf("ByDn@example.com"), bytesOf("b@x")}));
    EXPECT_EQ(serverValues(dn, "description"), Values{bytesOf("Second")});

    // A refusal is the server's, and changes nothing.
    expectRefused([&] { client->Modify(dn, {Modification::Add("mail", {"b@x"})}); }, LDAP_TYPE_OR_VALUE_EXISTS);
    expectRefused([&] { client->Modify("cn=Nobody," + base, {Modification::Add("mail", {"n@x"})}); },
                  LDAP_NO_SUCH_OBJECT);
}

}  // namespace
}  // namespace Varnel::Ldap
