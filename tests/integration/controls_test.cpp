// Controls against the server: what goes with which request (and with no other), the answers read back from
// results, entries, batches and refusals, and each typed control doing what the server says it does.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::LdapCall;

class ControlsTest : public TestSupport::DirectoryTest {
protected:
    template <class F>
    static LdapNetworkLibraryException refusal(F&& request) {
        try {
            request();
        } catch (const LdapNetworkLibraryException& e) {
            return e;
        }
        ADD_FAILURE() << "no LdapNetworkLibraryException";
        return LdapNetworkLibraryException();
    }
    static std::string text(const ByteArray& bytes) { return {bytes.begin(), bytes.end()}; }
    std::vector<std::string> serverTexts(const std::string& dn, const std::string& name) {
        std::vector<std::string> out;
        for (const ByteArray& v : serverValues(dn, name)) out.push_back(text(v));
        return out;
    }
    /// A person with `password`, under the password policy `policy` (none: empty).
    std::string addUser(const std::string& cn, const std::string& password, const std::string& policy = "") {
        std::string body = "userPassword: " + password + "\n";
        if (!policy.empty()) body += "pwdPolicySubentry: " + server.policyDn(policy) + "\n";
        return addPerson(cn, base, body);
    }
    /// A client bound as `dn`.
    std::unique_ptr<Client> boundAs(const std::string& dn, const std::string& password) {
        auto c = std::make_unique<Client>();
        ConnectionOptions options;
        options.servers = {server.uri()};
        options.bind = SimpleBind{dn, password};
        c->Connect(options);
        return c;
    }
    static PasswordPolicyState policyOf(std::span<const Control> controls) {
        const auto state = PasswordPolicyState::From(controls);
        EXPECT_TRUE(state.has_value()) << "no password policy control in the answer";
        return state.value_or(PasswordPolicyState{});
    }
};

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

TEST_F(ControlsTest, ACriticalControlTheServerCannotHonourIsCode12AndNamed) {
    const std::string person = addPerson("Pat", base, "description: old\n");
    const Control unknown{"1.3.6.1.4.1.99999.1", true, ByteArray{1, 2, 3}};
    auto refused = refusal([&] {
        (void)client->Modify(person, {Modification::Replace("description", {"new"})}, {unknown});
    });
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
        auto attached = c.AttachControls({Controls::Assertion(
            Filter::Equal("description", value->get_StringValue()).ToString())});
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
    EXPECT_GT(*warned.expiresIn, std::chrono::hours(24 * 29));
    EXPECT_LE(*warned.expiresIn, std::chrono::hours(24 * 30));
    EXPECT_EQ(checker->WhoAmI(), identity) << "the check left the connection as another identity";

    for (int attempt = 0; attempt < 3; ++attempt) {
        const AuthenticationResult wrong = checker->Authenticate(locked, "wrong-pass");
        EXPECT_FALSE(wrong.authenticated);
        EXPECT_EQ(wrong.resultCode, 49);
    }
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
    server.ldapmodify("dn: " + reset + "\nchangetype: modify\nreplace: userPassword\nuserPassword: reset-pass\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // the grace policy's password has expired

    const AuthenticationResult first = client->Authenticate(graced, "right-pass");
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

// ---- the root DSE and extended operations ----------------------------------------------------------------------

TEST_F(ControlsTest, TheRootDseSaysWhatTheServerSupports) {
    const ServerCapabilities supported = client->GetServerCapabilities();
    for (const std::string_view oid : {ControlOid::ServerSortRequest, ControlOid::VirtualListViewRequest,
                                       ControlOid::PasswordPolicy, ControlOid::Assertion, ControlOid::PreRead,
                                       ControlOid::PostRead, ControlOid::ProxiedAuthorization,
                                       ControlOid::ManageDsaIT}) {
        EXPECT_TRUE(supported.SupportsControl(oid)) << oid;
    }
    EXPECT_FALSE(supported.SupportsControl("1.3.6.1.4.1.99999.1"));
    EXPECT_TRUE(supported.SupportsExtension("1.3.6.1.4.1.4203.1.11.3"));  // Who am I?
    EXPECT_TRUE(client->SupportsControl(ControlOid::ServerSortRequest));
}

TEST_F(ControlsTest, ExtendedOperationsAnswerWithTheirValue) {
    const ExtendedResult whoami = client->ExtendedOperation("1.3.6.1.4.1.4203.1.11.3");
    ASSERT_TRUE(whoami.value.has_value());
    EXPECT_EQ(TestSupport::lowerAscii(text(*whoami.value)), TestSupport::lowerAscii("dn:" + server.rootDn()));
    auto unknown = refusal([&] { (void)client->ExtendedOperation("1.3.6.1.4.1.99999.7", ByteArray{1}); });
    EXPECT_EQ(unknown.get_Code(), ResultCode::ProtocolError);
    EXPECT_THROW((void)client->ExtendedOperation(""), ArgumentException);
}

// ---- server-side sort and virtual list view ----------------------------------------------------------------

class SortedControlsTest : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        for (const char* name : {"delta", "Alpha", "echo", "Charlie", "bravo", "golf", "Foxtrot", "hotel", "India",
                                 "juliet", "Kilo", "lima"}) {
            (void)addPerson(name, base);
        }
        // The order of caseIgnoreOrderingMatch, worked out here: ASCII names, compared without regard to case.
        const auto all = client->Search(base, "(objectClass=person)");
        names = cnsOf(*all);
        std::sort(names.begin(), names.end(),
                  [](const std::string& a, const std::string& b) {
                      return TestSupport::lowerAscii(a) > TestSupport::lowerAscii(b);
                  });
    }
    SearchOptions sorted(std::vector<Control> more = {}) {
        SearchOptions options;
        options.scope = Scope::OneLevel;
        const ServerSortKey keys[] = {{"cn", SortDirection::Descending, "caseIgnoreOrderingMatch"}};
        options.controls = {Controls::ServerSort(keys, true)};
        for (Control& c : more) options.controls.push_back(std::move(c));
        return options;
    }
    static std::string cnOf(Entry& entry) {
        return entry.get_Attributes()->get_Item("cn")->get_Values()->get_Item(0)->get_StringValue();
    }
    static std::vector<std::string> cnsOf(EntryCollection& found) {
        std::vector<std::string> out;
        for (const auto& e : found) out.push_back(cnOf(*e));
        return out;
    }
    std::vector<std::string> names;  // every cn, in descending caseIgnoreOrdering order
};

TEST_F(SortedControlsTest, TheServerSortsAsTheOrderingRuleSaysAndSaysItDid) {
    const auto found = client->Search(base, "(objectClass=person)", sorted());
    EXPECT_EQ(cnsOf(*found), names);
    const auto result = ServerSortResult::From(found->get_ResponseControls());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->get_Sorted());

    // Streamed: the same order, and the answer once the range has ended.
    auto stream = client->SearchStream(base, "(objectClass=person)", sorted());
    std::vector<std::string> streamed;
    for (const auto& e : stream) streamed.push_back(cnOf(*e));
    EXPECT_EQ(streamed, names);
    EXPECT_TRUE(ServerSortResult::From(stream.get_ResponseControls()).value_or(ServerSortResult{}).get_Sorted());

    // A key the server cannot order by: critical, so the search is refused rather than left unsorted.
    SearchOptions unorderable;
    unorderable.scope = Scope::OneLevel;
    const ServerSortKey bad[] = {{"cn", SortDirection::Ascending, "1.3.6.1.4.1.99999.5"}};
    unorderable.controls = {Controls::ServerSort(bad, true)};
    auto refused = refusal([&] { (void)client->Search(base, "(objectClass=person)", unorderable); });
    EXPECT_NE(refused.get_Code(), ResultCode::Success);
}

TEST_F(SortedControlsTest, VirtualListViewWindowsMatchTheSortedListAndKeepTheirContext) {
    const struct {
        VirtualListViewRequest request;
        std::size_t first;  // index in `names` of the window's first entry
        std::size_t count;
    } cases[] = {
        {{1, 2, 3, 0, std::nullopt, std::nullopt}, 1, 4},   // by offset: before 1, target 3, after 2
        {{0, 1, 1, 0, std::nullopt, std::nullopt}, 0, 2},   // at the start
        {{2, 5, 12, 0, std::nullopt, std::nullopt}, 9, 3},  // at the end: the window is cut there
        // By value: the first entry at or past "f" in the list's own order (descending: the one after Foxtrot).
        {{0, 2, 0, 0, std::string("f"), std::nullopt}, 7, 3},
    };
    std::optional<ByteArray> context;
    for (const auto& c : cases) {
        VirtualListViewRequest request = c.request;
        request.context = context;
        const auto found = client->Search(base, "(objectClass=person)", sorted({Controls::VirtualListView(request)}));
        const std::vector<std::string> expected(names.begin() + static_cast<std::ptrdiff_t>(c.first),
                                                names.begin() + static_cast<std::ptrdiff_t>(c.first + c.count));
        EXPECT_EQ(cnsOf(*found), expected) << c.request.offset;
        const auto view = VirtualListViewResult::From(found->get_ResponseControls());
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->resultCode, 0);
        EXPECT_EQ(view->contentCount, static_cast<std::int32_t>(names.size()));
        context = view->context;  // handed back with the next window
    }
}

// ---- subtrees, referral objects, batches -------------------------------------------------------------------

TEST_F(ControlsTest, DeleteSubtreeRemovesEverythingBelowDeepestFirst) {
    const std::string top = addUnit("Top", base);
    for (const char* unit : {"A", "B"}) {
        const std::string middle = addUnit(unit, top);
        for (int i = 0; i < 5; ++i) (void)addPerson("p" + std::to_string(i), middle);
        (void)addUnit("Deep", middle);
    }
    api->clear();
    const DeleteSubtreeResult result = client->DeleteSubtree(top);
    EXPECT_TRUE(result.get_Complete()) << result.message;
    EXPECT_EQ(result.deleted.size(), 15U);
    EXPECT_EQ(TestSupport::lowerAscii(result.deleted.back()), TestSupport::lowerAscii(top));
    EXPECT_EQ(server.ldapsearch(top, "sub", "(objectClass=*)", {"1.1"}), "");
    // slapd lists no tree delete control: none was sent, and the deletions were pipelined.
    for (const LdapCall& call : api->callsTo("ldap_delete_ext")) EXPECT_TRUE(call.controls.empty());
    EXPECT_EQ(api->count("ldap_delete_ext"), 15U);

    // A refusal stops it, with what was deleted reported: the user may not delete outside ou=tests.
    auto user = TestSupport::userClient();
    const DeleteSubtreeResult refused = user->DeleteSubtree(server.policiesSubtree());
    EXPECT_FALSE(refused.get_Complete());
    EXPECT_EQ(refused.resultCode, 50);
    EXPECT_TRUE(refused.deleted.empty());
    EXPECT_NE(server.ldapsearch(server.policiesSubtree(), "base", "(objectClass=*)", {"1.1"}), "");
}

TEST_F(ControlsTest, ManageDsaItReadsAndChangesAReferralObjectItself) {
    const std::string referral = "ou=Elsewhere," + base;
    server.addReferral(referral, "ldap://other.example.com/ou=Elsewhere,dc=example,dc=com");
    auto asReferral = refusal([&] { (void)client->Search(referral, "(objectClass=*)", Scope::Base); });
    EXPECT_EQ(asReferral.get_Code(), ResultCode::Referral);

    SearchOptions options;
    options.scope = Scope::Base;
    options.attributes = {"ref"};
    options.controls = {Controls::ManageDsaIT()};
    const auto found = client->Search(referral, "(objectClass=*)", options);
    ASSERT_EQ(found->get_Count(), 1);
    EXPECT_EQ(found->get_Item(0)->get_Attributes()->get_Item("ref")->get_Values()->get_Item(0)->get_StringValue(),
              "ldap://other.example.com/ou=Elsewhere,dc=example,dc=com");
    (void)client->Modify(referral, {Modification::Add("description", {"kept here"})}, {Controls::ManageDsaIT()});
    options.attributes = {"description"};
    const auto changed = client->Search(referral, "(objectClass=*)", options);
    EXPECT_EQ(changed->get_Item(0)->get_Attributes()->get_Item("description")->get_Values()->get_Item(0)->get_StringValue(),
              "kept here");
}

TEST_F(ControlsTest, BatchRequestsCarryTheirOwnControlsAndAnswers) {
    const std::string first = addPerson("First", base, "description: old\n");
    const std::string second = addPerson("Second", base, "description: old\n");
    Batch batch(*client);
    batch.SetControls(batch.Modify(first, {Modification::Replace("description", {"new"})}),
                      {Controls::Assertion("(description=old)"), Controls::PostRead({"description"})});
    batch.SetControls(batch.Modify(second, {Modification::Replace("description", {"new"})}),
                      {Controls::Assertion("(description=other)")});
    (void)batch.Delete("cn=Nobody," + base);
    EXPECT_THROW(batch.SetControls(3, {}), ArgumentOutOfRangeException);
    api->clear();
    const std::vector<BatchResult> results = batch.Run();
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].outcome, BatchOutcome::Succeeded);
    const auto after = ReadEntry::FromPostRead(results[0].get_ResponseControls());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(text(after->Find("description")->values.at(0)), "new");
    EXPECT_EQ(results[1].get_Code(), ResultCode::AssertionFailed);
    EXPECT_EQ(serverTexts(second, "description"), std::vector<std::string>{"old"});
    const std::vector<LdapCall> deletes = api->callsTo("ldap_delete_ext");
    ASSERT_EQ(deletes.size(), 1U);
    EXPECT_TRUE(deletes[0].controls.empty());
}

// ---- transactions --------------------------------------------------------------------------------------------------

TEST_F(ControlsTest, ATransactionAppliesItsChangesTogetherOnCommitAndNoneOnAbort) {
    const std::string first = addPerson("First", base, "description: old\n");
    const std::string second = addPerson("Second", base, "description: old\n");
    for (const bool commit : {false, true}) {
        Transaction transaction = client->StartTransaction();
        (void)client->Modify(first, {Modification::Replace("description", {"new"})}, {transaction.get_Control()});
        (void)client->Modify(second, {Modification::Replace("description", {"new"})}, {transaction.get_Control()});
        // Queued, not applied, until the end.
        EXPECT_EQ(serverTexts(first, "description"), std::vector<std::string>{"old"});
        if (commit) {
            transaction.Commit();
        } else {
            transaction.Abort();
        }
        EXPECT_FALSE(transaction.get_IsOpen());
        EXPECT_THROW(transaction.Commit(), InvalidOperationException);
        const std::vector<std::string> expected{commit ? "new" : "old"};
        EXPECT_EQ(serverTexts(first, "description"), expected);
        EXPECT_EQ(serverTexts(second, "description"), expected);
    }
    // One left open is aborted when it goes.
    {
        Transaction open = client->StartTransaction();
        (void)client->Modify(first, {Modification::Replace("description", {"never"})}, {open.get_Control()});
    }
    EXPECT_EQ(serverTexts(first, "description"), std::vector<std::string>{"new"});
}

}  // namespace
}  // namespace Varnel::Ldap
