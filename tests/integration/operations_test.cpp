// Compare, password modify and the root DSE against the test server: answers by the attribute's own rule,
// the server's errors, passwords set, generated and changed by their owner (then used to bind), what the
// request observer is told, and the root DSE's naming contexts and controls.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::expectNotConnected;
using TestSupport::expectRefused;
using TestSupport::expectThrowsExactly;

class OperationsTest : public TestSupport::DirectoryTest {
protected:
    /// True when binding as `dn` with `password` succeeds, and the server then names `dn` as the identity.
    bool bindsAs(const std::string& dn, const std::string& password) {
        // A separate Client keeps the fixture's connection and observer untouched. Any
        // LdapNetworkLibraryException counts as a failed bind, but the check below passes only for
        // invalid credentials; any other exception type propagates out of the helper.
        Client user;
        try {
            user.Connect(server.host(), server.port(), dn, password);
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), std::optional<std::int32_t>(LDAP_INVALID_CREDENTIALS));
            return false;
        }
        // Compared in lower-case ASCII with the "dn:" prefix WhoAmI returns, so a server that
        // reports the DN in another letter case still passes.
        EXPECT_EQ(TestSupport::lowerAscii(user.WhoAmI()), TestSupport::lowerAscii("dn:" + dn));
        return true;
    }
    // Returns an empty vector when the attribute is absent, so callers can compare against an
    // empty list; values come in the collection's order.
    std::vector<std::string> valuesOf(Entry& entry, const std::string& name) {
        std::vector<std::string> out;
        if (auto attribute = entry.get_Attributes()->get_Item(name)) {
            for (auto value : attribute->get_Values()) out.push_back(value->get_StringValue());
        }
        return out;
    }
};

TEST_F(OperationsTest, CompareAnswersByTheAttributesRuleAndThrowsWhatTheServerCannotAnswer) {
    const auto dn = addPerson("Alice", base, "description: Mixed Case\nuserPassword: s3cret\n");
    auto entry = entryAt(dn);
    struct Case {
        const char* attribute;
        ModificationValue value;
        bool expected;
    };
    // Each case must give the same answer through Entry::Compare and Client::Compare; the text
    // cases fold case, the byte cases do not.
    const Case cases[] = {
        {"cn", std::string("Alice"), true},         {"cn", std::string("ALICE"), true},  // caseIgnoreMatch
        {"CN", std::string("Bob"), false},          {"description", std::string("mixed case"), true},
        {"userPassword", bytesOf("s3cret"), true},  // octetStringMatch: bytes as they are
        {"userPassword", bytesOf("S3CRET"), false},
    };
    // The recorder is cleared each round, so exactly two ldap_compare_ext_s calls are expected:
    // the entry's first, then the client's.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.attribute) + " " + std::to_string(c.expected));
        api->clear();
        EXPECT_EQ(entry->Compare(c.attribute, c.value), c.expected);
        EXPECT_EQ(client->Compare(dn, c.attribute, c.value), c.expected);
        const auto sent = api->callsTo("ldap_compare_ext_s");
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].dn, dn);
        EXPECT_EQ(sent[0].attribute, c.attribute);
        // The value sent is checked as bytes: a ByteArray must arrive unchanged, and a text must
        // arrive as its bytesOf form.
        EXPECT_EQ(bytesOf(sent[0].value.value_or("")), std::holds_alternative<ByteArray>(c.value)
                                                           ? std::get<ByteArray>(c.value)
                                                           : bytesOf(std::get<std::string>(c.value)));
    }
    // Text goes in the client's encoding: an octet string holding Latin-1 bytes matches Latin-1 text only.
    const auto latin = addPerson("Latin", base, "userPassword:: R3L832U=\n");
    // The same text fails under the client's default encoding and matches after set_Encoding, so
    // Compare encodes text with the encoding current at call time.
    EXPECT_FALSE(client->Compare(latin, "userPassword",
                                 std::string("Gr\xc3\xbc\xc3\x9f"
                                             "e")));
    client->set_Encoding(Encoding::ForName("ISO-8859-1"));
    EXPECT_TRUE(client->Compare(latin, "userPassword",
                                std::string("Gr\xc3\xbc\xc3\x9f"
                                            "e")));

    // Server refusals surface with their result codes: an undefined type, an attribute the entry
    // lacks (title was never set), and a missing entry.
    expectRefused([&] { (void)entry->Compare("noSuchType", std::string("x")); }, LDAP_UNDEFINED_TYPE);
    expectRefused([&] { (void)entry->Compare("title", std::string("x")); }, LDAP_NO_SUCH_ATTRIBUTE);
    expectRefused([&] { (void)client->Compare("cn=Nobody," + base, "cn", std::string("Nobody")); },
                  LDAP_NO_SUCH_OBJECT);
    api->clear();
    // An empty value and an empty attribute name are rejected before any request; the count below
    // proves that no compare reached libldap.
    expectThrowsExactly<IndexOutOfRangeException>([&] { (void)entry->Compare("cn", std::string()); });
    expectThrowsExactly<ArgumentException>([&] { (void)client->Compare(dn, "", std::string("x")); });
    EXPECT_EQ(api->count("ldap_compare_ext_s"), 0u);
    // A compare changes nothing in memory or on the server.
    EXPECT_EQ(valuesOf(*entry, "cn"), std::vector<std::string>{"Alice"});
    // After Disconnect, both forms report not-connected, even through an entry object already in
    // memory.
    client->Disconnect();
    expectNotConnected([&] { (void)entry->Compare("cn", std::string("Alice")); });
    expectNotConnected([&] { (void)client->Compare(dn, "cn", std::string("Alice")); });
}

TEST_F(OperationsTest, ModifyPasswordSetsGeneratesAndChangesPasswordsThatThenBind) {
    const auto dn = addPerson("Pat", base, "userPassword: first-secret\n");
    std::vector<RequestRecord> records;
    client->set_RequestObserver([&](const RequestRecord& r) { records.push_back(r); }, true);

    // Set by an administrator.
    api->clear();
    // A nullopt result means nothing was generated; the recorded call shows that no old password
    // was sent.
    EXPECT_EQ(client->ModifyPassword(dn, std::nullopt, std::string("second-secret")), std::nullopt);
    const auto sent = api->callsTo("ldap_passwd_s");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].user, dn);
    EXPECT_EQ(sent[0].password, std::nullopt);
    EXPECT_EQ(sent[0].newPassword, "second-secret");
    EXPECT_TRUE(bindsAs(dn, "second-secret"));
    EXPECT_FALSE(bindsAs(dn, "first-secret"));

    // Generated by the server.
    const auto generated = client->ModifyPassword(dn, std::nullopt, std::nullopt);
    // With no new password given, the server generates one and the call returns it.
    ASSERT_TRUE(generated.has_value());
    EXPECT_FALSE(generated->empty());
    EXPECT_TRUE(bindsAs(dn, *generated));
    EXPECT_FALSE(bindsAs(dn, "second-secret"));

    // Changed by its owner, who must give the old one.
    Client owner;
    // The owner binds with the generated password and passes no user, so the change applies to the
    // bound identity.
    owner.Connect(server.host(), server.port(), dn, *generated);
    // A wrong old password is refused, and the generated password still binds afterwards.
    EXPECT_THROW((void)owner.ModifyPassword(std::nullopt, std::string("not the password"), std::string("x-secret")),
                 LdapNetworkLibraryException);
    EXPECT_TRUE(bindsAs(dn, *generated));
    EXPECT_EQ(owner.ModifyPassword(std::nullopt, *generated, std::string("third-secret")), std::nullopt);
    EXPECT_TRUE(bindsAs(dn, "third-secret"));

    // No record holds a password, although values were asked for.
    ASSERT_EQ(records.size(), 2u);
    // The two records come from the administrator's set and the generated password. The owner's
    // client has no observer, and the refusals below happen after this check.
    for (const auto& record : records) {
        EXPECT_EQ(record.operation, "passwordmodify");
        EXPECT_EQ(record.dn, dn);
        EXPECT_EQ(record.resultCode, 0);
        EXPECT_TRUE(record.values.empty());
    }

    // Refusals: an unknown user, and an injected failure; each leaves the password as it was.
    EXPECT_THROW((void)client->ModifyPassword("cn=Nobody," + base, std::nullopt, std::string("x")),
                 LdapNetworkLibraryException);
    // Injects LDAP_UNWILLING_TO_PERFORM into ldap_passwd_s; the bind that follows shows that the
    // refused change left the password as it was.
    api->failCall("ldap_passwd_s", 1, LDAP_UNWILLING_TO_PERFORM);
    expectRefused([&] { (void)client->ModifyPassword(dn, std::nullopt, std::string("fourth-secret")); },
                  LDAP_UNWILLING_TO_PERFORM);
    EXPECT_TRUE(bindsAs(dn, "third-secret"));
    api->clear();
    // A password with an embedded NUL (a three-byte string) is rejected locally, and no
    // ldap_passwd_s call is recorded.
    expectThrowsExactly<ArgumentException>(
        [&] { (void)client->ModifyPassword(dn, std::nullopt, std::string("a\0b", 3)); });
    EXPECT_EQ(api->count("ldap_passwd_s"), 0u);
}

TEST_F(OperationsTest, TheRootDseHoldsTheNamingContextsAndTheSupportedControls) {
    api->clear();
    // The root DSE is read by one base-scope search of the empty DN that asks for "*" and "+", the
    // user and operational attributes.
    auto rootDse = client->GetRootDse();
    const auto searched = api->callsTo("ldap_search_ext_s");
    ASSERT_EQ(searched.size(), 1u);
    EXPECT_EQ(searched[0].dn, "");
    EXPECT_EQ(searched[0].scope, LDAP_SCOPE_BASE);
    EXPECT_EQ(searched[0].attrs, (std::vector<std::string>{"*", "+"}));

    EXPECT_EQ(rootDse->get_DN(), "");
    const auto contexts = valuesOf(*rootDse, "namingContexts");
    // Both of the server's suffixes must appear among the naming contexts; other values may appear
    // too.
    EXPECT_NE(std::find(contexts.begin(), contexts.end(), server.suffix()), contexts.end());
    EXPECT_NE(std::find(contexts.begin(), contexts.end(), server.langSuffix()), contexts.end());
    const auto controls = valuesOf(*rootDse, "supportedControl");
    EXPECT_NE(std::find(controls.begin(), controls.end(), LDAP_CONTROL_PAGEDRESULTS), controls.end());
    const auto extensions = valuesOf(*rootDse, "supportedExtension");
    EXPECT_NE(std::find(extensions.begin(), extensions.end(), LDAP_EXOP_MODIFY_PASSWD), extensions.end());
    EXPECT_EQ(valuesOf(*rootDse, "subschemaSubentry"), std::vector<std::string>{"cn=Subschema"});

    // Anonymous clients may read it too.
    Client anonymous;
    // Connecting with no DN and no password binds anonymously. The root DSE read this way must
    // list the same naming contexts in the same order.
    anonymous.Connect(server.host(), server.port(), std::nullopt, std::nullopt);
    EXPECT_EQ(valuesOf(*anonymous.GetRootDse(), "namingContexts"), contexts);
    anonymous.Disconnect();
    // Once disconnected, GetRootDse reports not-connected instead of returning stale data.
    expectNotConnected([&] { (void)anonymous.GetRootDse(); });
}

}  // namespace
}  // namespace Varnel::Ldap
