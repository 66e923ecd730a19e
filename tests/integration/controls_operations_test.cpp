// Controls against the server, continued: the root DSE's lists, extended operations, server-side sort and
// virtual list view, subtree delete, ManageDsaIT, controls of batch requests, transactions.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <varnel/ldap.hpp>

#include "controls_fixture.hpp"
#include "scripted_server.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::ControlsTest;
using TestSupport::LdapCall;

// ---- the root DSE and extended operations ----------------------------------------------------------------------

TEST_F(ControlsTest, TheRootDseSaysWhatTheServerSupports) {
    // Read from the root DSE. Each control listed in the loop is used by a later test here.
    const ServerCapabilities supported = client->GetServerCapabilities();
    for (const std::string_view oid :
         {ControlOid::ServerSortRequest, ControlOid::VirtualListViewRequest, ControlOid::PasswordPolicy,
          ControlOid::Assertion, ControlOid::PreRead, ControlOid::PostRead, ControlOid::ProxiedAuthorization,
          ControlOid::ManageDsaIT}) {
        EXPECT_TRUE(supported.SupportsControl(oid)) << oid;
    }
    // An OID that the root DSE does not list gives false rather than an error.
    EXPECT_FALSE(supported.SupportsControl("1.3.6.1.4.1.99999.1"));
    EXPECT_TRUE(supported.SupportsExtension("1.3.6.1.4.1.4203.1.11.3"));  // Who am I?
    // The client answers the same question directly, without a capabilities object.
    EXPECT_TRUE(client->SupportsControl(ControlOid::ServerSortRequest));
}

TEST_F(ControlsTest, ExtendedOperationsAnswerWithTheirValue) {
    // Sent with no request value. The answer's value is the bound identity, compared below without
    // regard to case.
    const ExtendedResult whoami = client->ExtendedOperation("1.3.6.1.4.1.4203.1.11.3");
    ASSERT_TRUE(whoami.value.has_value());
    EXPECT_EQ(TestSupport::lowerAscii(text(*whoami.value)), TestSupport::lowerAscii("dn:" + server.rootDn()));
    // An extended operation the server does not know is refused, and the refusal carries
    // protocolError.
    auto unknown = refusal([&] { (void)client->ExtendedOperation("1.3.6.1.4.1.99999.7", ByteArray{1}); });
    EXPECT_EQ(unknown.get_Code(), ResultCode::ProtocolError);
    // An empty OID is rejected in the client with ArgumentException.
    EXPECT_THROW((void)client->ExtendedOperation(""), ArgumentException);
}

// ---- server-side sort and virtual list view ----------------------------------------------------------------

class SortedControlsTest : public ControlsTest {
protected:
    void SetUp() override {
        ControlsTest::SetUp();
        // Twelve names in mixed case, so an order that minded case would differ from the expected
        // one.
        for (const char* name : {"delta", "Alpha", "echo", "Charlie", "bravo", "golf", "Foxtrot", "hotel", "India",
                                 "juliet", "Kilo", "lima"}) {
            (void)addPerson(name, base);
        }
        // The order of caseIgnoreOrderingMatch, worked out here: ASCII names, compared without regard to case.
        const auto all = client->Search(base, "(objectClass=person)");
        // The expected order is worked out from the cn values the server actually holds.
        names = cnsOf(*all);
        // Descending, with case folded away. For example, "lima" comes before "Kilo", which comes
        // before "juliet".
        std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
            return TestSupport::lowerAscii(a) > TestSupport::lowerAscii(b);
        });
    }
    SearchOptions sorted(std::vector<Control> more = {}) {
        SearchOptions options;
        options.scope = Scope::OneLevel;
        // One key: cn, descending, by caseIgnoreOrderingMatch. The true makes the sort control
        // critical, which the refusal test below relies on.
        const ServerSortKey keys[] = {{"cn", SortDirection::Descending, "caseIgnoreOrderingMatch"}};
        options.controls = {Controls::ServerSort(keys, true)};
        // Extra controls, such as the virtual list view request, are added after the sort control.
        for (Control& c : more) options.controls.push_back(std::move(c));
        return options;
    }
    static std::string cnOf(Entry& entry) {
        // The first cn value of the entry. Each person added in SetUp has exactly one.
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
    // The server's sort result control must say that the sort was done.
    const auto result = ServerSortResult::From(found->get_ResponseControls());
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->get_Sorted());

    // Streamed: the same order, and the answer once the range has ended.
    auto stream = client->SearchStream(base, "(objectClass=person)", sorted());
    std::vector<std::string> streamed;
    for (const auto& e : stream) streamed.push_back(cnOf(*e));
    EXPECT_EQ(streamed, names);
    // The stream's response controls are read only after iteration has ended. A missing control
    // falls back to a default result and so fails the check.
    EXPECT_TRUE(ServerSortResult::From(stream.get_ResponseControls()).value_or(ServerSortResult{}).get_Sorted());

    // A key the server cannot order by: critical, so the search is refused rather than left unsorted.
    SearchOptions unorderable;
    unorderable.scope = Scope::OneLevel;
    // The ordering rule here is an OID the server does not know.
    const ServerSortKey bad[] = {{"cn", SortDirection::Ascending, "1.3.6.1.4.1.99999.5"}};
    unorderable.controls = {Controls::ServerSort(bad, true)};
    auto refused = refusal([&] { (void)client->Search(base, "(objectClass=person)", unorderable); });
    EXPECT_NE(refused.get_Code(), ResultCode::Success);
}

TEST_F(SortedControlsTest, VirtualListViewWindowsMatchTheSortedListAndKeepTheirContext) {
    // Request fields are before, after, offset and the rest. Offset is 1-based: {1,2,3} targets
    // names[2], one before it is names[1], and two after it reach names[4], giving first 1, count
    // 4. {2,5,12} targets names[11], two before start at names[9], and nothing lies after, giving
    // 9, 3. In the descending list, Foxtrot is names[6], so the value "f" lands on echo at
    // names[7], giving 7, 3.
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
        // The first window sends no context. Each later one sends the context the previous answer
        // returned.
        request.context = context;
        const auto found = client->Search(base, "(objectClass=person)", sorted({Controls::VirtualListView(request)}));
        const std::vector<std::string> expected(names.begin() + static_cast<std::ptrdiff_t>(c.first),
                                                names.begin() + static_cast<std::ptrdiff_t>(c.first + c.count));
        EXPECT_EQ(cnsOf(*found), expected) << c.request.offset;
        const auto view = VirtualListViewResult::From(found->get_ResponseControls());
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->resultCode, 0);
        // Every window reports the full list of 12 entries as its content count.
        EXPECT_EQ(view->contentCount, static_cast<std::int32_t>(names.size()));
        context = view->context;  // handed back with the next window
    }
}

// ---- subtrees, referral objects, batches -------------------------------------------------------------------

TEST_F(ControlsTest, DeleteSubtreeRemovesEverythingBelowDeepestFirst) {
    // One top unit and two middle units, each with five persons and a Deep unit: 1 + 2 × (1 + 5 +
    // 1) = 15 entries.
    const std::string top = addUnit("Top", base);
    for (const char* unit : {"A", "B"}) {
        const std::string middle = addUnit(unit, top);
        for (int i = 0; i < 5; ++i) (void)addPerson("p" + std::to_string(i), middle);
        (void)addUnit("Deep", middle);
    }
    // Clears the recording of the adds, so only the calls made by DeleteSubtree are counted below.
    api->clear();
    const DeleteSubtreeResult result = client->DeleteSubtree(top);
    EXPECT_TRUE(result.get_Complete()) << result.message;
    EXPECT_EQ(result.deleted.size(), 15U);
    // Deepest first means the top entry is the last one deleted.
    EXPECT_EQ(TestSupport::lowerAscii(result.deleted.back()), TestSupport::lowerAscii(top));
    EXPECT_EQ(server.ldapsearch(top, "sub", "(objectClass=*)", {"1.1"}), "");
    // slapd lists no tree delete control: none was sent, and the deletions were pipelined.
    for (const LdapCall& call : api->callsTo("ldap_delete_ext")) EXPECT_TRUE(call.controls.empty());
    // One delete call per entry, 15 in all, since no single control could remove the whole tree.
    EXPECT_EQ(api->count("ldap_delete_ext"), 15U);

    // A refusal stops it, with what was deleted reported: the user may not delete outside ou=tests.
    auto user = TestSupport::userClient();
    // The user client tries to delete the policies subtree. The refusal stops it before anything
    // is deleted, and the subtree is still on the server.
    const DeleteSubtreeResult refused = user->DeleteSubtree(server.policiesSubtree());
    EXPECT_FALSE(refused.get_Complete());
    EXPECT_EQ(refused.resultCode, 50);
    EXPECT_TRUE(refused.deleted.empty());
    EXPECT_NE(server.ldapsearch(server.policiesSubtree(), "base", "(objectClass=*)", {"1.1"}), "");
}

TEST_F(ControlsTest, ManageDsaItReadsAndChangesAReferralObjectItself) {
    const std::string referral = "ou=Elsewhere," + base;
    server.addReferral(referral, "ldap://other.example.com/ou=Elsewhere,dc=example,dc=com");
    // Without ManageDsaIT, a search on the referral object is answered with a Referral refusal.
    auto asReferral = refusal([&] { (void)client->Search(referral, "(objectClass=*)", Scope::Base); });
    EXPECT_EQ(asReferral.get_Code(), ResultCode::Referral);

    SearchOptions options;
    options.scope = Scope::Base;
    options.attributes = {"ref"};
    // With ManageDsaIT the server returns the referral object itself, so its ref value can be read
    // and later changed.
    options.controls = {Controls::ManageDsaIT()};
    const auto found = client->Search(referral, "(objectClass=*)", options);
    ASSERT_EQ(found->get_Count(), 1);
    EXPECT_EQ(found->get_Item(0)->get_Attributes()->get_Item("ref")->get_Values()->get_Item(0)->get_StringValue(),
              "ldap://other.example.com/ou=Elsewhere,dc=example,dc=com");
    (void)client->Modify(referral, {Modification::Add("description", {"kept here"})}, {Controls::ManageDsaIT()});
    // Reuses the options, with ManageDsaIT still set, to read back the description just added.
    options.attributes = {"description"};
    const auto changed = client->Search(referral, "(objectClass=*)", options);
    EXPECT_EQ(
        changed->get_Item(0)->get_Attributes()->get_Item("description")->get_Values()->get_Item(0)->get_StringValue(),
        "kept here");
}

TEST_F(ControlsTest, BatchRequestsCarryTheirOwnControlsAndAnswers) {
    const std::string first = addPerson("First", base, "description: old\n");
    const std::string second = addPerson("Second", base, "description: old\n");
    // Each Batch call returns the index of its request, and SetControls attaches controls by that
    // index. Three requests make index 3 out of range.
    Batch batch(*client);
    batch.SetControls(batch.Modify(first, {Modification::Replace("description", {"new"})}),
                      {Controls::Assertion("(description=old)"), Controls::PostRead({"description"})});
    batch.SetControls(batch.Modify(second, {Modification::Replace("description", {"new"})}),
                      {Controls::Assertion("(description=other)")});
    (void)batch.Delete("cn=Nobody," + base);
    EXPECT_THROW(batch.SetControls(3, {}), ArgumentOutOfRangeException);
    api->clear();
    // Results come back in request order. The first assertion holds, so its post-read shows "new".
    // The second assertion fails, so that entry keeps "old".
    const std::vector<BatchResult> results = batch.Run();
    ASSERT_EQ(results.size(), 3U);
    EXPECT_EQ(results[0].outcome, BatchOutcome::Succeeded);
    const auto after = ReadEntry::FromPostRead(results[0].get_ResponseControls());
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(text(after->Find("description")->values.at(0)), "new");
    EXPECT_EQ(results[1].get_Code(), ResultCode::AssertionFailed);
    EXPECT_EQ(serverTexts(second, "description"), std::vector<std::string>{"old"});
    // The delete had no controls set, so none were sent: the controls of the other requests stay
    // with their own requests.
    const std::vector<LdapCall> deletes = api->callsTo("ldap_delete_ext");
    ASSERT_EQ(deletes.size(), 1U);
    EXPECT_TRUE(deletes[0].controls.empty());
}

// ---- transactions --------------------------------------------------------------------------------------------------

TEST_F(ControlsTest, ATransactionAppliesItsChangesTogetherOnCommitAndNoneOnAbort) {
    const std::string first = addPerson("First", base, "description: old\n");
    const std::string second = addPerson("Second", base, "description: old\n");
    // Abort runs first, so the values are still "old" when the commit pass changes them.
    for (const bool commit : {false, true}) {
        // Each Modify carries the transaction's control, so the server queues it instead of
        // applying it.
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
        // After Commit or Abort the transaction is closed, and a second Commit throws
        // InvalidOperationException.
        EXPECT_FALSE(transaction.get_IsOpen());
        EXPECT_THROW(transaction.Commit(), InvalidOperationException);
        const std::vector<std::string> expected{commit ? "new" : "old"};
        EXPECT_EQ(serverTexts(first, "description"), expected);
        EXPECT_EQ(serverTexts(second, "description"), expected);
    }
    // One left open is aborted when it goes.
    {
        // The block ends without a Commit, so the transaction is aborted and "never" is not
        // applied. The value stays "new" from the commit pass.
        Transaction open = client->StartTransaction();
        (void)client->Modify(first, {Modification::Replace("description", {"never"})}, {open.get_Control()});
    }
    EXPECT_EQ(serverTexts(first, "description"), std::vector<std::string>{"new"});
}

// ---- controls the server sends on its own ------------------------------------------------------------------------

TEST(ScriptedControlsTest, EntryResultAndRefusalControlsAreReadWhereTheyCame) {
    using namespace TestSupport;
    // Two separate OIDs, so the test can tell a control read from an entry apart from one read
    // from the search result.
    const std::string entryOid = "1.3.6.1.4.1.99999.10";
    const std::string resultOid = "1.3.6.1.4.1.99999.11";
    ScriptedServer server([&](Session& session, const ScriptedRequest& request) {
        if (request.is(Op::Search)) {
            // Two entries, the second with a control of its own, and a result with one.
            session.send(searchEntry(request.messageId, "cn=a,dc=example,dc=com", {{"cn", {"a"}}}));
            // The second entry is built by hand so that message can attach a control to it.
            const std::string entry = ber::sequence(
                {ber::octets("cn=b,dc=example,dc=com"),
                 ber::sequence({ber::sequence({ber::octets("cn"), ber::sequence({ber::octets("b")}, 0x31)})})},
                0x64);
            // The control value is sent as raw bytes and compared byte for byte below.
            session.send(message(request.messageId, entry, {control(entryOid, std::string("\x04\x01x"))}));
            // The search result carries its own control, with no value.
            return session.send(searchDone(request.messageId, 0, {control(resultOid)}));
        }
        if (request.is(Op::Modify)) {
            // The Modify is refused with code 50, the diagnostic text "not you" and a control
            // whose value is "why".
            return session.send(
                message(request.messageId, result(0x67, 50, "", "not you"), {control(resultOid, std::string("why"))}));
        }
        // Every other request goes to answerPlainly.
        answerPlainly(session, request);
    });
    Client client;
    ConnectionOptions options;
    options.servers = {server.uri()};
    client.Connect(options);

    const auto found = client.Search("dc=example,dc=com", "(cn=*)");
    ASSERT_EQ(found->get_Count(), 2);
    // Entry controls stay with their own entry: the first entry has none.
    EXPECT_TRUE(found->get_Item(0)->get_ResponseControls().empty());
    const std::vector<Control> second = found->get_Item(1)->get_ResponseControls();
    ASSERT_EQ(second.size(), 1U);
    EXPECT_EQ(second[0].oid, entryOid);
    EXPECT_EQ(second[0].value, (ByteArray{0x04, 0x01, 'x'}));
    ASSERT_NE(FindControl(found->get_ResponseControls(), resultOid), nullptr);
    // A control sent without a value reads back as an empty optional, not as an empty byte array.
    EXPECT_FALSE(FindControl(found->get_ResponseControls(), resultOid)->value.has_value());

    auto stream = client.SearchStream("dc=example,dc=com", "(cn=*)");
    std::vector<std::size_t> perEntry;
    for (const auto& entry : stream) perEntry.push_back(entry->get_ResponseControls().size());
    // Streaming keeps the controls per entry too, in the order the entries arrived.
    EXPECT_EQ(perEntry, (std::vector<std::size_t>{0, 1}));
    EXPECT_NE(FindControl(stream.get_ResponseControls(), resultOid), nullptr);

    // A refusal of a request sent with controls carries the answer's.
    try {
        (void)client.Modify("cn=a,dc=example,dc=com", {Modification::Replace("description", {"x"})},
                            {Control{"1.3.6.1.4.1.99999.12", false, std::nullopt}});
        FAIL() << "the refusal was not thrown";
    } catch (const LdapNetworkLibraryException& e) {
        // The exception carries the result code, the diagnostic message and the controls of the
        // answer.
        EXPECT_EQ(e.get_ResultCode(), 50);
        EXPECT_EQ(e.get_DiagnosticMessage(), std::optional<std::string>("not you"));
        ASSERT_EQ(e.get_ResponseControls().size(), 1U);
        EXPECT_EQ(e.get_ResponseControls()[0].value, (ByteArray{'w', 'h', 'y'}));
    }
}

TEST(ScriptedControlsTest, DeleteSubtreeSendsTheTreeDeleteControlWhereTheServerListsIt) {
    using namespace TestSupport;
    ScriptedServer server([](Session& session, const ScriptedRequest& request) {
        // A search with an empty base is the root DSE read. The answer lists the OID that the
        // delete request must then carry.
        if (request.is(Op::Search) && request.name.empty()) {  // the root DSE
            session.send(searchEntry(request.messageId, "", {{"supportedControl", {"1.2.840.113556.1.4.805"}}}));
            return session.send(searchDone(request.messageId));
        }
        // Every delete is answered with success.
        if (request.is(Op::Delete)) return session.send(message(request.messageId, result(0x6b, 0)));
        answerPlainly(session, request);
    });
    Client client;
    ConnectionOptions options;
    options.servers = {server.uri()};
    client.Connect(options);
    // The server lists the control, so a single delete removes the whole tree, and the deleted
    // list holds only the top DN.
    const DeleteSubtreeResult deleted = client.DeleteSubtree("ou=top,dc=example,dc=com");
    EXPECT_TRUE(deleted.get_Complete());
    EXPECT_EQ(deleted.deleted, std::vector<std::string>{"ou=top,dc=example,dc=com"});
    std::vector<ScriptedRequest> deletes;
    for (const ScriptedRequest& r : server.requests()) {
        if (r.is(Op::Delete)) deletes.push_back(r);
    }
    ASSERT_EQ(deletes.size(), 1U);  // one request for the whole subtree
    const ScriptedControl* treeDelete = deletes[0].control("1.2.840.113556.1.4.805");
    ASSERT_NE(treeDelete, nullptr);
    // The control is sent as critical.
    EXPECT_TRUE(treeDelete->critical);
}

}  // namespace
}  // namespace Varnel::Ldap
