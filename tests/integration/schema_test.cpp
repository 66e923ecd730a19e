// The server's schema read by Client::GetSchema, and attribute aliases resolved in memory once the client has
// it: lookups by any name or OID, inherited matching rules and syntax, every parsed description released,
// and an alias added, found and deleted keeping memory equal to what the server holds.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <memory>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::triplesOf;

using Values = std::vector<ByteArray>;

// The syntax OID that the server's name type hands down to sn and that the hand-built top type
// declares; both inheritance tests compare against it.
const std::string kDirectoryString = "1.3.6.1.4.1.1466.115.121.1.15";

// Adds two helpers to the DirectoryTest fixture, whose server, client and recording api every test
// here uses.
class SchemaTest : public TestSupport::DirectoryTest {
protected:
    // Linear search with exact, case-sensitive string equality, so the names checked must be
    // spelled as the parsed description holds them.
    static bool contains(const std::vector<std::string>& list, const std::string& item) {
        return std::find(list.begin(), list.end(), item) != list.end();
    }
    // Reads the entry at dn straight from the server with a base-scope ldapsearch, bypassing the
    // client, and reduces it to triples so it can be compared with triplesOf of an in-memory
    // entry.
    TestSupport::Triples serverTriples(const std::string& dn) {
        return TestSupport::triplesOf(TestSupport::parseLdif(server.ldapsearch(dn, "base", "(objectClass=*)")));
    }
};

TEST_F(SchemaTest, AttributeTypesAndObjectClassesAreFoundByAnyNameOrOid) {
    // Clears the recorded calls so the callsTo and count checks at the end see only what GetSchema
    // itself did.
    api->clear();
    const auto schema = client->GetSchema();
    ASSERT_NE(schema, nullptr);

    const AttributeTypeDescription* sn = schema->FindAttributeType("surname");
    ASSERT_NE(sn, nullptr);
    // Every spelling must give back the same pointer, not just an equal description: lookup
    // ignores case, accepts the OID and drops an option such as ";lang-de" after the semicolon.
    for (const char* other : {"sn", "SN", "SurName", "2.5.4.4", "sn;lang-de"}) {
        EXPECT_EQ(schema->FindAttributeType(other), sn) << other;
    }
    EXPECT_EQ(sn->oid, "2.5.4.4");
    // The primary name is "sn" even though the lookup above used "surname", so it does not follow
    // the name asked for.
    EXPECT_EQ(sn->get_PrimaryName(), "sn");
    EXPECT_TRUE(contains(sn->names, "surname"));
    // Lowered because the superior is kept as the server spells it, in whatever case.
    EXPECT_EQ(TestSupport::lowerAscii(sn->superior), "name");
    // Inherited from name, which sn does not repeat.
    EXPECT_EQ(sn->equality, "caseIgnoreMatch");
    EXPECT_EQ(sn->substring, "caseIgnoreSubstringsMatch");
    EXPECT_EQ(sn->syntax, kDirectoryString);
    // The length bound is inherited along with the syntax.
    EXPECT_EQ(sn->syntaxLength, 32768);
    EXPECT_FALSE(sn->singleValue);
    EXPECT_EQ(sn->usage, AttributeUsage::UserApplications);

    const AttributeTypeDescription* mail = schema->FindAttributeType("rfc822Mailbox");
    ASSERT_NE(mail, nullptr);
    EXPECT_EQ(mail->get_PrimaryName(), "mail");
    EXPECT_EQ(schema->FindAttributeType("uidNumber")->singleValue, true);
    EXPECT_EQ(schema->FindAttributeType("uidNumber")->equality, "integerMatch");
    const AttributeTypeDescription* created = schema->FindAttributeType("createTimestamp");
    ASSERT_NE(created, nullptr);
    EXPECT_TRUE(created->noUserModification);
    EXPECT_EQ(created->usage, AttributeUsage::DirectoryOperation);
    // An unknown name gives nullptr rather than throwing.
    EXPECT_EQ(schema->FindAttributeType("noSuchAttributeType"), nullptr);

    const ObjectClassDescription* person = schema->FindObjectClass("INETORGPERSON");
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(person->oid, "2.16.840.1.113730.3.2.2");
    EXPECT_EQ(person->kind, ObjectClassKind::Structural);
    EXPECT_EQ(person->superiors, std::vector<std::string>{"organizationalPerson"});
    EXPECT_TRUE(contains(person->may, "mail"));
    // Compared as vectors, so must lists keep the server's order: sn before cn.
    EXPECT_EQ(schema->FindObjectClass("person")->must, (std::vector<std::string>{"sn", "cn"}));
    EXPECT_EQ(schema->FindObjectClass("top")->kind, ObjectClassKind::Abstract);
    EXPECT_EQ(schema->FindObjectClass("posixAccount")->kind, ObjectClassKind::Auxiliary);
    // Lookup by OID gives the same object as lookup by name.
    EXPECT_EQ(schema->FindObjectClass("2.5.6.6"), schema->FindObjectClass("person"));

    // Each description parsed through libldap once, and each parse released.
    const auto typesParsed = api->callsTo("ldap_str2attributetype");
    const auto classesParsed = api->callsTo("ldap_str2objectclass");
    // One parse per description held: a type parsed twice or dropped after parsing would make
    // these counts differ.
    EXPECT_EQ(typesParsed.size(), schema->get_AttributeTypes().size());
    EXPECT_EQ(classesParsed.size(), schema->get_ObjectClasses().size());
    EXPECT_EQ(api->count("ldap_attributetype_free"), typesParsed.size());
    EXPECT_EQ(api->count("ldap_objectclass_free"), classesParsed.size());
    // Every attribute type is parsed with libldap's most lenient flag set.
    for (const auto& call : typesParsed) EXPECT_EQ(call.flags, LDAP_SCHEMA_ALLOW_ALL);
    // The subentry the root DSE names, asked for the two attributes.
    const auto searches = api->callsTo("ldap_search_ext_s");
    // The first search reads the root DSE; the ASSERT makes indexing the second one safe.
    ASSERT_EQ(searches.size(), 2u);
    EXPECT_EQ(searches[1].dn, "cn=Subschema");
    EXPECT_EQ(searches[1].attrs, (std::vector<std::string>{"attributeTypes", "objectClasses"}));
}

// Builds a Schema straight from descriptions with no server: bottom names middle by OID, middle
// names top in other case, and loopA and loopB name each other.
TEST_F(SchemaTest, SchemaMadeFromDescriptionsResolvesInheritanceAndStopsAtCircles) {
    AttributeTypeDescription top;
    top.oid = "1.1";
    top.names = {"topType"};
    top.equality = "caseExactMatch";
    top.syntax = kDirectoryString;
    top.syntaxLength = 64;
    AttributeTypeDescription middle;
    middle.oid = "1.2";
    middle.names = {"middleType", "middleAlias"};
    // Upper case on purpose: the superior must resolve without regard to case.
    middle.superior = "TOPTYPE";
    middle.ordering = "caseExactOrderingMatch";
    AttributeTypeDescription bottom;
    bottom.oid = "1.3";
    bottom.superior = "1.2";
    AttributeTypeDescription loopA;
    loopA.oid = "1.4";
    loopA.names = {"loopA"};
    loopA.superior = "loopB";
    AttributeTypeDescription loopB;
    loopB.oid = "1.5";
    loopB.names = {"loopB"};
    loopB.superior = "loopA";
    // Object classes are empty: only attribute-type inheritance is exercised.
    const Schema schema({top, middle, bottom, loopA, loopB}, {});
    const auto* resolved = schema.FindAttributeType("1.3");
    ASSERT_NE(resolved, nullptr);
    // bottom has no names, so its primary name falls back to its OID.
    EXPECT_EQ(resolved->get_PrimaryName(), "1.3");
    // equality and syntaxLength come two levels up from top, ordering one level up from middle, so
    // resolution continues past a superior that sets only some fields.
    EXPECT_EQ(resolved->equality, "caseExactMatch");
    EXPECT_EQ(resolved->ordering, "caseExactOrderingMatch");
    EXPECT_EQ(resolved->syntax, kDirectoryString);
    EXPECT_EQ(resolved->syntaxLength, 64);
    EXPECT_EQ(schema.FindAttributeType("middlealias"), schema.FindAttributeType("1.2"));
    // The loop ends without a crash or a hang; neither member declares a syntax, so none is found.
    EXPECT_TRUE(schema.FindAttributeType("loopA")->syntax.empty());
    // A default-constructed Schema holds nothing and finds nothing.
    EXPECT_EQ(Schema().FindAttributeType("cn"), nullptr);
}

TEST_F(SchemaTest, AliasesAreOneAttributeInMemoryOnceTheClientHasTheSchema) {
    // The extra LDIF lines give the entry a mail value to delete later through its alias.
    const auto dn = addPerson("Alias", base, "mail: alias@example.com\ndescription: kept\n");

    // Without the schema, names match by spelling only.
    auto before = entryAt(dn);
    // Kept in before so the last check can show that entries read earlier keep matching by
    // spelling.
    EXPECT_EQ(before->get_Attributes()->get_Item("surname"), nullptr);

    // The result is discarded: the client keeps the schema, and later entries use it.
    client->GetSchema();
    auto entry = entryAt(dn);
    auto attributes = entry->get_Attributes();
    auto sn = attributes->get_Item("sn");
    ASSERT_NE(sn, nullptr);
    // The same shared object, compared by pointer: the alias and the OID do not make copies.
    EXPECT_EQ(attributes->get_Item("surname").get(), sn.get());
    EXPECT_EQ(attributes->get_Item("2.5.4.4").get(), sn.get());
    EXPECT_TRUE(attributes->Exists("rfc822Mailbox"));
    // Recorded to show that the alias Add below creates no second attribute.
    const auto count = attributes->get_Count();

    // Added under an alias: the same attribute, on the server and in memory.
    EXPECT_EQ(attributes->Add("surname", "Second").get(), sn.get());
    EXPECT_EQ(attributes->get_Count(), count);
    // The new value is appended after the existing one.
    EXPECT_EQ(TestSupport::memoryValuesOf(*sn), (Values{bytesOf("Alias"), bytesOf("Second")}));
    EXPECT_EQ(triplesOf(*entry), serverTriples(dn));

    // Deleted under an alias.
    auto mail = attributes->get_Item("mail");
    // Deleting through rfc822Mailbox marks the object fetched as mail, because both names lead to
    // one attribute.
    attributes->get_Item("rfc822Mailbox")->Delete();
    EXPECT_TRUE(mail->get_IsDeleted());
    EXPECT_FALSE(attributes->Exists("mail"));
    EXPECT_EQ(triplesOf(*entry), serverTriples(dn));

    // One request of changes under aliases; the search asked for the alias.
    auto byAlias = client->Search(dn, "(objectClass=*)", Scope::Base, {"surname", "cn"})->get_Item(0);
    EXPECT_EQ(byAlias->get_Attributes()->get_Item("sn")->get_Values()->get_Count(), 2);
    auto bySn = byAlias->get_Attributes()->get_Item("surname");
    // Cleared so that searches() counts only what Modify does.
    api->clear();
    // One request with two changes, each named by a non-primary spelling; "second" differs in case
    // from the stored "Second", which the server's case-ignoring match still removes.
    byAlias->Modify({Modification::Delete("SN", {"second"}), Modification::Add("rfc822Mailbox", {"new@example.com"})});
    // Memory is updated from the changes sent, not by reading the entry back.
    EXPECT_EQ(searches(), 0u);
    // bySn was fetched as surname before the change, yet it shows the removal.
    EXPECT_EQ(TestSupport::memoryValuesOf(*bySn), Values{bytesOf("Alias")});
    // mail was not asked for: the addition creates it under the name the change used, found by either.
    EXPECT_EQ(byAlias->get_Attributes()->get_Item("mail").get(),
              byAlias->get_Attributes()->get_Item("rfc822Mailbox").get());
    EXPECT_EQ(serverValues(dn, "sn"), Values{bytesOf("Alias")});
    EXPECT_EQ(serverValues(dn, "mail"), Values{bytesOf("new@example.com")});
    // A fresh read for sn and mail under their primary names confirms what byAlias holds in
    // memory.
    auto fresh = client->Search(dn, "(objectClass=*)", Scope::Base, {"sn", "cn", "mail"})->get_Item(0);
    EXPECT_EQ(TestSupport::memoryValuesOf(*fresh->get_Attributes()->get_Item("sn")), Values{bytesOf("Alias")});
    EXPECT_EQ(TestSupport::memoryValuesOf(*byAlias->get_Attributes()->get_Item("mail")),
              TestSupport::memoryValuesOf(*fresh->get_Attributes()->get_Item("mail")));

    // The search of before the schema still matches by spelling.
    EXPECT_EQ(before->get_Attributes()->get_Item("surname"), nullptr);
}

}  // namespace
}  // namespace Varnel::Ldap
