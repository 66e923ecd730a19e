// Controls against the server: what goes with which request (and with no other), the answers read back from
// results and refusals, assertions, pre/post-read, the password policy and proxied authorization.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>

#include "controls_fixture.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::ControlsTest;
using TestSupport::LdapCall;

// A batch that deletes nothing of value: one delete of an entry that does not exist, run.
std::vector<BatchResult> batchOfOwn(Client& client, const std::string& near) {
    Batch batch(client);
    (void)batch.Delete("cn=Nobody," + near);
    return batch.Run();
}

// ---- which request carries which controls ------------------------------------------------------------------

TEST_F(ControlsTest, ControlsGoWithTheirOneRequestAndNeverWithALaterOne) {
    const std::string person = addPerson("Pat", base, "description: old\n");
    auto entry = entryAt(person);
    auto value = entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
    api->clear();

    // Per call: this modify carries the assertion; the plain modify after it carries nothing.
    (void)client->Modify(person, {Modification::Replace("description", {"one"})},
                         {Controls::Assertion("(description=old)")});
    client->Modify(person, {Modification::Replace("description", {"two"})});
    // Attached: the model's change takes the controls; the next change does not see them.
    {
        auto attached = client->AttachControls({Controls::Assertion("(description=two)"), Controls::PostRead()});
        value->set_StringValue("three");
        EXPECT_TRUE(attached.get_Taken());
        const auto after = ReadEntry::FromPostRead(attached.get_ResponseControls());
        ASSERT_TRUE(after.has_value());
        ASSERT_NE(after->Find("description"), nullptr);
        EXPECT_EQ(text(after->Find("description")->values.at(0)), "three");
    }
    value->set_StringValue("four");
    // Attached and never taken: withdrawn when the attachment goes.
    { auto unused = client->AttachControls({Controls::ManageDsaIT()}); }
    (void)client->Search(person, "(objectClass=*)", Scope::Base);

    std::vector<std::pair<std::string, std::vector<std::string>>> sent;
    for (const LdapCall& call : api->calls()) {
        if (call.function.starts_with("ldap_modify") || call.function.starts_with("ldap_search")) {
            sent.emplace_back(call.function, call.controls);
        }
    }
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"ldap_modify_ext", {"!1.3.6.1.1.12"}},
        {"ldap_modify_ext_s", {}},
        {"ldap_modify_ext", {"!1.3.6.1.1.12", "!1.3.6.1.1.13.2"}},
        {"ldap_modify_ext_s", {}},
        {"ldap_search_ext_s", {}},
    };
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(serverTexts(person, "description"), std::vector<std::string>{"four"});
    EXPECT_EQ(value->get_StringValue(), "four");
}

TEST_F(ControlsTest, RequestsTheLibraryMakesOnItsOwnLeaveAttachedControlsToTheCallersNext) {
    for (int i = 0; i < 5; ++i) (void)addPerson("p" + std::to_string(i), base, "description: old\n");
    SearchOptions paged;
    paged.pageSize = 2;
    auto stream = client->SearchStream(base, "(objectClass=person)", paged);
    auto it = stream.begin();
    const std::string first = (*it)->get_DN();
    api->clear();
    std::optional<AttachedControls> attached = client->AttachControls({Controls::Assertion("(description=old)")});
    int rest = 0;
    for (++it; it != stream.end(); ++it) ++rest;  // the next pages are the stream's requests
    EXPECT_EQ(rest, 4);
    (void)batchOfOwn(*client, base);  // a batch's requests carry their own controls only
    client->Modify(first, {Modification::Replace("description", {"new"})});  // the caller's next: takes them
    EXPECT_TRUE(attached->get_Taken());
    for (const LdapCall& call : api->calls()) {
        const bool assertion =
            std::find(call.controls.begin(), call.controls.end(), "!1.3.6.1.1.12") != call.controls.end();
        EXPECT_EQ(assertion, call.function == "ldap_modify_ext") << call.function;
    }
    EXPECT_EQ(api->count("ldap_modify_ext"), 1U);
}

TEST_F(ControlsTest, ACriticalControlTheServerCannotHonourIsCode12AndNamed) {
    const std::string person = addPerson("Pat", base, "description: old\n");
    const Control unknown{"1.3.6.1.4.1.99999.1", true, ByteArray{1, 2, 3}};
    auto refused =
        refusal([&] { (void)client->Modify(person, {Modification::Replace("description", {"new"})}, {unknown}); });
    EXPECT_EQ(refused.get_Code(), ResultCode::UnavailableCriticalExtension);
    EXPECT_NE(std::string(refused.what()).find("1.3.6.1.4.1.99999.1"), std::string::npos) << refused.what();
    EXPECT_EQ(serverTexts(person, "description"), std::vector<std::string>{"old"});

    // Not critical: the server ignores it and applies the change.
    (void)client->Modify(person, {Modification::Replace("description", {"new"})},
                         {Control{unknown.oid, false, unknown.value}});
    EXPECT_EQ(serverTexts(person, "description"), std::vector<std::string>{"new"});

    // A later refusal for another reason does not name the earlier request's control.
    auto missing = refusal([&] { client->Delete("cn=nobody," + base); });
    EXPECT_EQ(std::string(missing.what()).find("99999"), std::string::npos);
}

// ---- assertions --------------------------------------------------------------------------------------------

TEST_F(ControlsTest, AnAssertionLetsExactlyOneOfTwoRacingWritersWin) {
    const std::string person = addPerson("Pat", base, "description: v1\n");
    auto other = TestSupport::rootClient();
    auto mine = entryAt(person)->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
    auto theirs = other->Search(person, "(objectClass=*)", Scope::Base)
                      ->get_Item(0)
                      ->get_Attributes()
                      ->get_Item("description")
                      ->get_Values()
                      ->get_Item(0);
    // Both read v1; each changes it only if it is still what it read.
    const auto change = [](Client& c, const std::shared_ptr<Value>& value, const std::string& to) {
        auto attached =
            c.AttachControls({Controls::Assertion(Filter::Equal("description", value->get_StringValue()).ToString())});
        value->set_StringValue(to);
    };
    change(*client, mine, "mine");
    auto lost = refusal([&] { change(*other, theirs, "theirs"); });
    EXPECT_EQ(lost.get_Code(), ResultCode::AssertionFailed);
    EXPECT_EQ(serverTexts(person, "description"), std::vector<std::string>{"mine"});
    // Memory follows the server's acceptance only: the loser still holds what it read.
    EXPECT_EQ(mine->get_StringValue(), "mine");
    EXPECT_EQ(theirs->get_StringValue(), "v1");
}

// ---- pre-read and post-read --------------------------------------------------------------------------------

TEST_F(ControlsTest, PreAndPostReadReturnTheEntryAsASearchSeesIt) {
    const std::string person = addPerson("Pat", base, "description: before\nmail: pat@example.com\n");
    const auto result = client->Modify(person, {Modification::Replace("description", {"after"})},
                                       {Controls::PreRead({"description", "mail"}), Controls::PostRead()});
    const auto before = ReadEntry::FromPreRead(result.controls);
    const auto after = ReadEntry::FromPostRead(result.controls);
    ASSERT_TRUE(before && after);
    EXPECT_EQ(TestSupport::lowerAscii(before->dn), TestSupport::lowerAscii(person));
    EXPECT_EQ(text(before->Find("description")->values.at(0)), "before");
    EXPECT_EQ(text(before->Find("mail")->values.at(0)), "pat@example.com");
    EXPECT_EQ(before->Find("sn"), nullptr);  // not asked for
    // Post-read with no list: every user attribute, equal to a search done now.
    auto searched = entryAt(person);
    for (const auto& attribute : *searched->get_Attributes()) {
        const ReadAttribute* read = after->Find(attribute->get_Name());
        ASSERT_NE(read, nullptr) << attribute->get_Name();
        std::vector<std::string> expected;
        for (const auto& v : attribute->get_Values()) expected.push_back(v->get_StringValue());
        std::vector<std::string> got;
        for (const auto& v : read->values) got.push_back(text(v));
        EXPECT_EQ(got, expected) << attribute->get_Name();
    }
}

// ---- password policy ----------------------------------------------------------------------------------------

TEST_F(ControlsTest, PasswordChecksReportThePolicyStateOnTheOpenConnection) {
    const std::string locked = addUser("Locked", "right-pass", "lockout");
    const std::string expiring = addUser("Expiring", "right-pass", "expiry");
    auto checker = std::make_unique<Client>();
    ConnectionOptions anonymous;
    anonymous.servers = {server.uri()};
    checker->Connect(anonymous);
    const std::string identity = checker->WhoAmI();

    const AuthenticationResult ok = checker->Authenticate(expiring, "right-pass");
    EXPECT_TRUE(ok.authenticated);
    const PasswordPolicyState warned = policyOf(ok.controls);
    ASSERT_TRUE(warned.expiresIn.has_value());
    EXPECT_GT(*warned.expiresIn, std::chrono::hours(24 * 30 - 2));
    EXPECT_LE(*warned.expiresIn, std::chrono::hours(24 * 30 - 1));
    EXPECT_EQ(checker->WhoAmI(), identity) << "the check left the connection as another identity";

    for (int attempt = 0; attempt < 3; ++attempt) {
        const AuthenticationResult wrong = checker->Authenticate(locked, "wrong-pass");
        EXPECT_FALSE(wrong.authenticated);
        EXPECT_EQ(wrong.resultCode, 49);
    }
    // slapd may answer the third failed bind before it has written the lockout: wait until it holds it.
    for (int wait = 0; wait < 100 && serverValues(locked, "pwdAccountLockedTime").empty(); ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_FALSE(serverValues(locked, "pwdAccountLockedTime").empty()) << "slapd never locked the account";
    const AuthenticationResult afterLockout = checker->Authenticate(locked, "right-pass");
    EXPECT_FALSE(afterLockout.authenticated);
    EXPECT_EQ(policyOf(afterLockout.controls).error, PasswordPolicyError::AccountLocked);
    EXPECT_EQ(checker->WhoAmI(), identity);

    // An empty password would be an unauthenticated bind: refused before anything is sent.
    EXPECT_THROW((void)checker->Authenticate(expiring, ""), ArgumentException);
}

TEST_F(ControlsTest, GraceLoginsAndMustChangeAfterResetAreReported) {
    const std::string graced = addUser("Graced", "right-pass", "grace");
    const std::string reset = addUser("Reset", "first-pass", "mustchange");
    // Reset by the policy database's administrator.
    boundAs(server.policyRootDn(), server.rootPassword())
        ->Modify(reset, {Modification::Replace("userPassword", {"reset-pass"})});
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the grace policy's password has expired

    const std::string identity = client->WhoAmI();
    const AuthenticationResult first = client->Authenticate(graced, "right-pass");
    EXPECT_EQ(client->WhoAmI(), identity) << "the check left the connection as another identity";
    EXPECT_TRUE(first.authenticated);
    EXPECT_EQ(policyOf(first.controls).graceLoginsRemaining, 1);
    const AuthenticationResult second = client->Authenticate(graced, "right-pass");
    EXPECT_EQ(policyOf(second.controls).graceLoginsRemaining, 0);
    const AuthenticationResult none = client->Authenticate(graced, "right-pass");
    EXPECT_FALSE(none.authenticated);
    EXPECT_EQ(policyOf(none.controls).error, PasswordPolicyError::PasswordExpired);

    const AuthenticationResult mustChange = client->Authenticate(reset, "reset-pass");
    EXPECT_TRUE(mustChange.authenticated);
    EXPECT_EQ(policyOf(mustChange.controls).error, PasswordPolicyError::ChangeAfterReset);

    // At Connect: the bind's answer is kept.
    ConnectionOptions options;
    options.servers = {server.uri()};
    options.bind = SimpleBind{reset, "reset-pass"};
    options.bindControls = {Controls::PasswordPolicy()};
    Client user;
    user.Connect(options);
    EXPECT_EQ(policyOf(user.get_BindResponseControls()).error, PasswordPolicyError::ChangeAfterReset);
}

TEST_F(ControlsTest, PasswordChangesRefusedByThePolicySayWhyOnTheException) {
    const std::string quality = addUser("Quality", "first-long-pass", "quality");
    const std::string young = addUser("Young", "first-long-pass", "young");
    const struct {
        std::string dn;
        std::string newPassword;
        PasswordPolicyError expected;
    } cases[] = {
        {quality, "short", PasswordPolicyError::PasswordTooShort},
        {quality, "first-long-pass", PasswordPolicyError::PasswordInHistory},
        {young, "second-long-pass", PasswordPolicyError::PasswordTooYoung},
    };
    for (const auto& c : cases) {
        auto user = boundAs(c.dn, "first-long-pass");
        auto refused = refusal([&] {
            auto attached = user->AttachControls({Controls::PasswordPolicy()});
            (void)user->ModifyPassword(std::nullopt, std::string("first-long-pass"), c.newPassword);
        });
        EXPECT_EQ(refused.get_Code(), ResultCode::ConstraintViolation) << c.newPassword;
        EXPECT_EQ(policyOf(refused.get_ResponseControls()).error, c.expected) << c.newPassword;
    }
    // The young policy lets the first change through only once the first hour has passed: a change by the
    // administrator is not the user's.
    EXPECT_EQ(serverTexts(young, "userPassword"), std::vector<std::string>{"first-long-pass"});
}

// ---- proxied authorization -----------------------------------------------------------------------------------

TEST_F(ControlsTest, ProxiedAuthorizationActsAsAnAllowedIdentityOnly) {
    auto user = TestSupport::userClient(api);
    const std::string allowed = "dn:" + server.certificateUserDn();
    {
        auto attached = user->AttachControls({Controls::ProxiedAuthorization(allowed)});
        EXPECT_EQ(TestSupport::lowerAscii(user->WhoAmI()), TestSupport::lowerAscii(allowed));
    }
    EXPECT_EQ(TestSupport::lowerAscii(user->WhoAmI()), TestSupport::lowerAscii("dn:" + server.userDn()));
    auto refused = refusal([&] {
        auto attached = user->AttachControls({Controls::ProxiedAuthorization("dn:" + server.rootDn())});
        (void)user->WhoAmI();
    });
    EXPECT_EQ(refused.get_Code(), ResultCode::AuthorizationDenied);
    // A search made as the allowed identity sees what that identity may read.
    SearchOptions options;
    options.scope = Scope::Base;
    options.controls = {Controls::ProxiedAuthorization(allowed)};
    EXPECT_EQ(user->Search(server.certificateUserDn(), "(objectClass=*)", options)->get_Count(), 1);
}

}  // namespace
}  // namespace Varnel::Ldap
