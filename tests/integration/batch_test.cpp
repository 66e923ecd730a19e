// Batch against the test server: every request's result on its own among refusals, the requests really
// pipelined and never more in flight than allowed, related entries in order, a connection lost and a server
// frozen mid-batch, entries that follow their own requests only, a stream open meanwhile, and requests
// refused when they are added.
// Long because it is one class's whole behaviour (results, window, ordering, faults) against one server.
#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <varnel/ldap.hpp>
#include <vector>

#include "client/client_access.hpp"
#include "directory_test.hpp"
#include "frozen_server.hpp"
#include "model/value_impl.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using TestSupport::bytesOf;
using TestSupport::LdapCall;
using TestSupport::triplesOf;

std::string text(const ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

class BatchTest : public TestSupport::DirectoryTest {
protected:
    /// cn=<prefix>-<i>,<parent> for i in [0, n), inetOrgPersons with the description "before-<i>".
    std::vector<std::string> addPeople(int n, const std::string& prefix, const std::string& parent) {
        std::vector<std::string> dns;
        std::string ldif;
        for (int i = 0; i < n; ++i) {
            const std::string cn = prefix + "-" + std::to_string(i);
            dns.push_back("cn=" + cn + "," + parent);
            ldif += "dn: " + dns.back() + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: " + cn +
                    "\ndescription: before-" + std::to_string(i) + "\n\n";
        }
        server.ldapadd(ldif);
        return dns;
    }
    std::vector<std::string> addPeople(int n) { return addPeople(n, "person", base); }

    /// The descriptions the server holds below `parent` (one level), by DN, read with ldapsearch.
    std::map<std::string, std::vector<std::string>> serverDescriptions(const std::string& parent) {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& entry :
             TestSupport::parseLdif(server.ldapsearch(parent, "one", "(objectClass=*)", {"description"}))) {
            auto& values = out[entry.dn];
            for (const auto& value : entry.values("description")) values.push_back(text(value));
        }
        return out;
    }

    /// The position in the recorded calls of each asynchronous change sent, and of the reading of each
    /// answer (ldap_msgid), by message id.
    struct Timeline {
        std::vector<std::size_t> sent;  // call positions of the changes sent, in order
        std::vector<int> sentIds;
        std::map<int, std::size_t> answered;
    };
    Timeline timeline() const {
        Timeline t;
        const auto& calls = api->calls();
        for (std::size_t i = 0; i < calls.size(); ++i) {
            if (TestSupport::RecordingLdapApi::isAsynchronousChange(calls[i].function) &&
                calls[i].result == LDAP_SUCCESS) {
                t.sent.push_back(i);
                t.sentIds.push_back(calls[i].msgid);
            }
            if (calls[i].function == "ldap_msgid") t.answered.emplace(calls[i].msgid, i);
        }
        return t;
    }
};

// 50 modifies, every seventh on a missing entry and every seventh a deletion of a value not held (which takes
// its replacement down with it): each result is its own request's, and the server holds exactly the changes
// reported Succeeded. The observer gets one record per request.
TEST_F(BatchTest, EachRequestHasItsOwnResultAmongRefusals) {
    const auto dns = addPeople(50);
    std::vector<RequestRecord> records;
    client->set_RequestObserver([&](const RequestRecord& r) { records.push_back(r); });
    enum class Expect { Applied, Missing, NoSuchValue };
    std::vector<Expect> expected;
    std::vector<std::string> targets;
    Batch batch(*client);
    for (std::size_t i = 0; i < 50; ++i) {
        const std::string after = "after-" + std::to_string(i);
        if (i % 7 == 3) {
            targets.push_back("cn=missing-" + std::to_string(i) + "," + base);
            expected.push_back(Expect::Missing);
            EXPECT_EQ(batch.Modify(targets.back(), {Modification::Replace("description", {after})}),
                      static_cast<std::size_t>(i));
        } else if (i % 7 == 6) {
            targets.push_back(dns[i]);
            expected.push_back(Expect::NoSuchValue);
            batch.Modify(dns[i], {Modification::Replace("description", {after}),
                                  Modification::Delete("description", {"not held"})});
        } else {
            targets.push_back(dns[i]);
            expected.push_back(Expect::Applied);
            batch.Modify(dns[i], {Modification::Replace("description", {after})});
        }
    }
    EXPECT_EQ(batch.size(), 50u);
    const auto results = batch.Run();
    EXPECT_TRUE(batch.empty());
    ASSERT_EQ(results.size(), 50u);

    const auto held = serverDescriptions(base);
    for (std::size_t i = 0; i < 50; ++i) {
        SCOPED_TRACE("request " + std::to_string(i));
        const BatchResult& r = results[i];
        EXPECT_EQ(r.message, ::ldap_err2string(r.resultCode));
        switch (expected[i]) {
            case Expect::Applied:
                EXPECT_EQ(r.outcome, BatchOutcome::Succeeded);
                EXPECT_EQ(r.get_Code(), ResultCode::Success);
                EXPECT_EQ(held.at(dns[i]), std::vector<std::string>{"after-" + std::to_string(i)});
                break;
            case Expect::Missing:
                EXPECT_EQ(r.outcome, BatchOutcome::Refused);
                EXPECT_EQ(r.get_Code(), ResultCode::NoSuchObject);
                EXPECT_EQ(r.get_MatchedDN(), std::optional<std::string>(base));
                EXPECT_EQ(held.count(targets[i]), 0u);
                EXPECT_EQ(held.at(dns[i]), std::vector<std::string>{"before-" + std::to_string(i)});
                break;
            case Expect::NoSuchValue:
                EXPECT_EQ(r.outcome, BatchOutcome::Refused);
                EXPECT_EQ(r.get_Code(), ResultCode::NoSuchAttribute);
                EXPECT_TRUE(r.get_DiagnosticMessage().has_value());
                EXPECT_EQ(held.at(dns[i]), std::vector<std::string>{"before-" + std::to_string(i)});
                break;
        }
    }
    ASSERT_EQ(records.size(), 50u);
    std::map<std::string, int> codes;
    for (const auto& record : records) {
        EXPECT_EQ(record.operation, "modify");
        codes[record.dn] = record.resultCode;
    }
    for (std::size_t i = 0; i < 50; ++i) EXPECT_EQ(codes.at(targets[i]), results[i].resultCode) << targets[i];
}

// A referral is a refusal like any other, with the server's URLs; the batch never follows it.
TEST_F(BatchTest, AReferralIsRefusedWithItsUrls) {
    const auto dns = addPeople(1);
    const std::string referral = "ou=elsewhere," + base;
    server.addReferral(referral, "ldap://127.0.0.1:1/ou=elsewhere,dc=example,dc=com");
    Batch batch(*client);
    batch.Modify("cn=someone," + referral, {Modification::Replace("description", {"x"})});
    batch.Modify(dns[0], {Modification::Replace("description", {"after"})});
    const auto results = batch.Run();
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(results[0].outcome, BatchOutcome::Refused);
    EXPECT_EQ(results[0].get_Code(), ResultCode::Referral);
    ASSERT_EQ(results[0].get_Referrals().size(), 1u);
    EXPECT_EQ(results[0].get_Referrals()[0].rfind("ldap://127.0.0.1:1/", 0), 0u) << results[0].get_Referrals()[0];
    EXPECT_EQ(results[1].outcome, BatchOutcome::Succeeded);
    EXPECT_TRUE(results[1].get_Referrals().empty());
    EXPECT_EQ(serverValues(dns[0], "description"), std::vector<ByteArray>{bytesOf("after")});
}

// More than one request goes out before the first answer is read, and never more than maxInFlight are out:
// counted from the calls as libldap received them.
TEST_F(BatchTest, RequestsArePipelinedWithinTheWindow) {
    const auto dns = addPeople(30);
    for (const std::size_t window : {std::size_t{1}, std::size_t{8}, std::size_t{64}}) {
        SCOPED_TRACE("maxInFlight " + std::to_string(window));
        api->clear();
        Batch batch(*client, BatchOptions{window});
        for (std::size_t i = 0; i < 30; ++i) {
            batch.Modify(dns[i], {Modification::Replace("description", {"w" + std::to_string(window)})});
        }
        for (const auto& r : batch.Run()) EXPECT_EQ(r.outcome, BatchOutcome::Succeeded);

        std::size_t inFlight = 0, most = 0, beforeFirstAnswer = 0;
        bool answered = false;
        for (const LdapCall& call : api->calls()) {
            if (call.function == "ldap_modify_ext") {
                most = std::max(most, ++inFlight);
                if (!answered) ++beforeFirstAnswer;
            } else if (call.function == "ldap_result") {
                EXPECT_EQ(call.msgid, LDAP_RES_ANY);
                EXPECT_EQ(call.all, LDAP_MSG_ONE);
                ASSERT_EQ(call.result, LDAP_RES_MODIFY);
                answered = true;
                --inFlight;
            }
        }
        EXPECT_EQ(most, std::min<std::size_t>(window, 30));
        EXPECT_EQ(beforeFirstAnswer, std::min<std::size_t>(window, 30));
        EXPECT_EQ(api->count("ldap_modify_ext"), 30u);
        EXPECT_EQ(api->count("ldap_result"), 30u);
        EXPECT_EQ(api->count("ldap_modify_ext_s"), 0u);
        const auto held = serverDescriptions(base);
        for (const auto& dn : dns) EXPECT_EQ(held.at(dn), std::vector<std::string>{"w" + std::to_string(window)});
    }
}

// A parent added, its child added, modified, moved out, modified and deleted, the parent deleted: every step
// is applied as added, because each waits for the answer of the one before on a related DN, while the
// unrelated requests ahead of them overlap. A text that is not a DN goes with nothing else in flight.
TEST_F(BatchTest, RelatedEntriesGoInOrderAndOthersOverlap) {
    const auto people = addPeople(3);
    const std::string unit = "ou=unit," + base;
    const std::string child = "cn=child," + unit;
    const std::string moved = "cn=moved," + base;
    Batch batch(*client, BatchOptions{16});
    batch.Modify(people[0], {Modification::Replace("description", {"one"})});  // 0
    batch.Modify(people[1], {Modification::Replace("description", {"two"})});  // 1
    batch.Add(unit,
              {Modification::Add("objectClass", {"organizationalUnit"}), Modification::Add("ou", {"unit"})});  // 2
    batch.Add(child, {Modification::Add("objectClass", {"person"}), Modification::Add("cn", {"child"}),
                      Modification::Add("sn", {"child"})});                      // 3
    batch.Modify(child, {Modification::Add("description", {"added"})});          // 4
    batch.Rename(child, "cn=moved", base, true);                                 // 5
    batch.Modify(moved, {Modification::Replace("description", {"moved"})});      // 6
    batch.Modify("not a DN", {Modification::Replace("description", {"x"})});     // 7
    batch.Modify(people[2], {Modification::Replace("description", {"three"})});  // 8
    batch.Delete(moved);                                                         // 9
    batch.Delete(unit);                                                          // 10
    api->clear();
    const auto results = batch.Run();
    ASSERT_EQ(results.size(), 11u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 7) {
            EXPECT_EQ(results[i].get_Code(), ResultCode::InvalidDNSyntax);
        } else {
            EXPECT_EQ(results[i].outcome, BatchOutcome::Succeeded) << results[i].message;
        }
    }
    const auto held = serverDescriptions(base);
    EXPECT_EQ(held.size(), 3u);  // the unit and the moved child are gone
    EXPECT_EQ(held.at(people[0]), std::vector<std::string>{"one"});
    EXPECT_EQ(held.at(people[2]), std::vector<std::string>{"three"});

    const Timeline t = timeline();
    ASSERT_EQ(t.sent.size(), 11u);
    const auto answer = [&](std::size_t i) { return t.answered.at(t.sentIds[i]); };
    // The two unrelated modifies and the unit's add are out together.
    EXPECT_LT(t.sent[2], answer(0));
    EXPECT_LT(t.sent[2], answer(1));
    // Each related step after the answer of the one before it.
    for (const auto& [before, after] :
         std::vector<std::pair<std::size_t, std::size_t>>{{2, 3}, {3, 4}, {4, 5}, {5, 6}, {5, 10}}) {
        EXPECT_GT(t.sent[after], answer(before)) << before << " then " << after;
    }
    // The moved child and the emptied unit are not related: their deletions overlap.
    EXPECT_LT(t.sent[10], answer(9));
    // The text that is not a DN: sent once everything before it was answered, and alone.
    for (std::size_t i = 0; i < 7; ++i) EXPECT_GT(t.sent[7], answer(i)) << i;
    EXPECT_GT(t.sent[8], answer(7));
}

// The connection goes while requests are in flight: they are Unknown, the ones never sent NotSent, and the
// server holds every change reported Succeeded and none of those never sent. slapd is frozen after the
// tenth answer, so that the window fills with requests it never answers, and the connection is then shut
// down under the waiting batch.
TEST_F(BatchTest, ALostConnectionLeavesTheRequestsInFlightUnknownAndTheRestNotSent) {
    const auto dns = addPeople(40);
    auto own = TestSupport::rootClient(api);
    LDAP* ld = ClientAccess::connection(*own)->GetLDAP();
    int fd = -1;
    ASSERT_EQ(::ldap_get_option(ld, LDAP_OPT_DESC, &fd), LDAP_OPT_SUCCESS);
    std::optional<TestSupport::Frozen> frozen;
    std::thread killer;
    std::vector<RequestRecord> records;
    own->set_RequestObserver([&](const RequestRecord& r) {
        records.push_back(r);
        if (records.size() == 10) {
            frozen.emplace(server);
            killer = std::thread([fd] {
                std::this_thread::sleep_for(300ms);
                ::shutdown(fd, SHUT_RDWR);
            });
        }
    });
    constexpr std::size_t window = 4;
    Batch batch(*own, BatchOptions{window});
    for (std::size_t i = 0; i < 40; ++i) batch.Modify(dns[i], {Modification::Replace("description", {"lost"})});
    const auto results = batch.Run();
    if (killer.joinable()) killer.join();
    frozen.reset();
    ASSERT_EQ(results.size(), 40u);

    std::size_t succeeded = 0, unknown = 0, notSent = 0, lastSent = 0;
    for (std::size_t i = 0; i < results.size(); ++i) {
        switch (results[i].outcome) {
            case BatchOutcome::Succeeded:
                ++succeeded;
                lastSent = i;
                break;
            case BatchOutcome::Unknown:
                ++unknown;
                lastSent = i;
                EXPECT_EQ(results[i].get_Code(), ResultCode::ServerDown);
                break;
            case BatchOutcome::NotSent:
                ++notSent;
                EXPECT_GT(i, lastSent) << "a request not sent before one that was";
                EXPECT_EQ(results[i].get_Code(), ResultCode::ServerDown);
                break;
            case BatchOutcome::Refused:
                ADD_FAILURE() << "request " << i << " refused: " << results[i].message;
                break;
        }
    }
    EXPECT_GE(succeeded, 10u);
    EXPECT_EQ(unknown, window);
    EXPECT_GE(notSent, 1u);
    // One record per request sent, the ones given up with the code that stopped the batch.
    EXPECT_EQ(records.size(), succeeded + unknown);
    std::size_t recordsDown = 0;
    for (const auto& r : records) recordsDown += r.resultCode == LDAP_SERVER_DOWN ? 1 : 0;
    EXPECT_EQ(recordsDown, unknown);

    const auto held = serverDescriptions(base);
    for (std::size_t i = 0; i < results.size(); ++i) {
        if (results[i].outcome == BatchOutcome::Succeeded) {
            EXPECT_EQ(held.at(dns[i]), std::vector<std::string>{"lost"}) << i;
        }
        if (results[i].outcome == BatchOutcome::NotSent) {
            EXPECT_EQ(held.at(dns[i]), std::vector<std::string>{"before-" + std::to_string(i)}) << i;
        }
    }
}

// A frozen server and an operation timeout: Run returns once the wait for the next answer has lasted the
// timeout, the requests in flight abandoned and Unknown, the rest NotSent; the client goes on afterwards.
TEST_F(BatchTest, AFrozenServerEndsTheBatchWithinTheOperationTimeout) {
    const auto dns = addPeople(10);
    constexpr auto timeout = 1000ms;
    ConnectionOptions options;
    options.servers = {server.uri()};
    options.bind = SimpleBind{server.rootDn(), server.rootPassword()};
    options.operationTimeout = timeout;
    auto timed = TestSupport::newClient(api);
    timed->Connect(options);
    std::vector<RequestRecord> records;
    timed->set_RequestObserver([&](const RequestRecord& r) { records.push_back(r); });
    constexpr std::size_t window = 4;
    Batch batch(*timed, BatchOptions{window});
    for (std::size_t i = 0; i < 10; ++i) batch.Modify(dns[i], {Modification::Replace("description", {"frozen"})});
    api->clear();
    std::vector<BatchResult> results;
    const auto start = Clock::now();
    {
        TestSupport::Frozen frozen(server);
        results = batch.Run();
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, timeout - 100ms);
    EXPECT_LE(took, timeout + 1500ms);
    ASSERT_EQ(results.size(), 10u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].outcome, i < window ? BatchOutcome::Unknown : BatchOutcome::NotSent) << i;
        EXPECT_EQ(results[i].get_Code(), ResultCode::Timeout) << i;
    }
    // Each request in flight abandoned, by its own message id.
    const Timeline t = timeline();
    std::vector<int> abandoned;
    for (const auto& call : api->callsTo("ldap_abandon_ext")) abandoned.push_back(call.msgid);
    std::sort(abandoned.begin(), abandoned.end());
    EXPECT_EQ(abandoned, t.sentIds);
    ASSERT_EQ(records.size(), window);
    for (const auto& r : records) EXPECT_EQ(r.resultCode, LDAP_TIMEOUT);

    // The server answers again: what was never sent was not applied, nothing late waits on the connection,
    // and the client goes on.
    EXPECT_EQ(timed->Search(base, "(objectClass=*)", Scope::Base)->get_Count(), 1);
    std::this_thread::sleep_for(200ms);
    LDAPMessage* late = nullptr;
    timeval wait{0, 300000};
    const int type =
        ::ldap_result(ClientAccess::connection(*timed)->GetLDAP(), LDAP_RES_ANY, LDAP_MSG_ONE, &wait, &late);
    if (late != nullptr) ::ldap_msgfree(late);
    EXPECT_EQ(type, 0) << "a late answer of type " << type;
    const auto held = serverDescriptions(base);
    for (std::size_t i = window; i < dns.size(); ++i) {
        EXPECT_EQ(held.at(dns[i]), std::vector<std::string>{"before-" + std::to_string(i)}) << i;
    }
}

// Entries change only when their own request's success arrives, through the routes of Entry::Modify and
// Entry::Delete: the observer, which hears of each answer before the batch takes it, finds every entry as it
// was before its request; afterwards each entry equals a fresh search, a refused one is unchanged, a deleted
// one is out of its collection, two requests of one entry are applied one after the other, and a change the
// model cannot work out is read back in the middle of the batch.
TEST_F(BatchTest, EntriesFollowOnlyTheirOwnSuccess) {
    const auto dns = addPeople(6);
    server.ldapmodify("dn: " + dns[5] + "\nchangetype: modify\nadd: telephoneNumber\ntelephoneNumber: +1 555 0100\n");
    auto found = client->Search(base, "(objectClass=inetOrgPerson)", Scope::OneLevel);
    std::map<std::string, std::shared_ptr<Entry>> byDn;
    for (auto entry : found) byDn[entry->get_DN()] = entry;
    ASSERT_EQ(byDn.size(), 6u);
    server.ldapmodify("dn: " + dns[3] + "\nchangetype: delete\n");  // gone behind the client's back

    // What memory shows of an entry: its descriptions, titles and telephone numbers, or that it is deleted.
    const auto snapshot = [](Entry& entry) {
        std::vector<std::string> out;
        try {
            (void)entry.get_DN();
        } catch (const LdapException&) {
            return std::vector<std::string>{"deleted"};
        }
        for (const char* name : {"description", "title", "telephoneNumber"}) {
            if (auto attribute = entry.get_Attributes()->get_Item(name))
                for (auto value : attribute->get_Values())
                    out.push_back(std::string(name) + ": " + value->get_StringValue());
        }
        return out;
    };
    std::vector<std::pair<std::string, std::vector<std::string>>> heard;
    client->set_RequestObserver([&](const RequestRecord& r) {
        if (r.operation != "search") heard.emplace_back(r.dn, snapshot(*byDn.at(r.dn)));
    });

    Batch batch(*client);
    batch.Modify(*byDn.at(dns[0]), {Modification::Replace("description", {"after"})});
    batch.Modify(*byDn.at(dns[1]), {Modification::Delete("description", {"not held"})});
    batch.Delete(*byDn.at(dns[2]));
    batch.Delete(*byDn.at(dns[3]));
    batch.Modify(*byDn.at(dns[4]), {Modification::Add("description", {"second"})});
    batch.Modify(*byDn.at(dns[4]), {Modification::Delete("description", {"before-4"})});
    // Held as "+1 555 0100": the server's rule finds it, the model reads the attribute back.
    batch.Modify(*byDn.at(dns[5]),
                 {Modification::Add("title", {"Engineer"}), Modification::Delete("telephoneNumber", {"+1-555-0100"})});
    api->clear();
    const auto results = batch.Run();
    client->set_RequestObserver({});

    const std::vector<BatchOutcome> outcomes{BatchOutcome::Succeeded, BatchOutcome::Refused,   BatchOutcome::Succeeded,
                                             BatchOutcome::Refused,   BatchOutcome::Succeeded, BatchOutcome::Succeeded,
                                             BatchOutcome::Succeeded};
    ASSERT_EQ(results.size(), outcomes.size());
    for (std::size_t i = 0; i < outcomes.size(); ++i) EXPECT_EQ(results[i].outcome, outcomes[i]) << i;
    EXPECT_EQ(results[1].get_Code(), ResultCode::NoSuchAttribute);
    EXPECT_EQ(results[3].get_Code(), ResultCode::NoSuchObject);
    EXPECT_EQ(searches(), 1u) << "the telephone number read back, nothing else";

    using Heard = std::pair<std::string, std::vector<std::string>>;
    std::vector<Heard> expected{
        {dns[0], {"description: before-0"}},
        {dns[1], {"description: before-1"}},
        {dns[2], {"description: before-2"}},
        {dns[3], {"description: before-3"}},
        {dns[4], {"description: before-4"}},
        {dns[4], {"description: before-4", "description: second"}},
        {dns[5], {"description: before-5", "telephoneNumber: +1 555 0100"}},
    };
    std::sort(heard.begin(), heard.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(heard, expected);

    // Afterwards: as a fresh search finds them.
    for (const std::size_t i : {0U, 1U, 4U, 5U}) {
        SCOPED_TRACE(dns[i]);
        auto fresh = TestSupport::rootClient()->Search(dns[i], "(objectClass=*)", Scope::Base)->get_Item(0);
        EXPECT_EQ(triplesOf(*byDn.at(dns[i])), triplesOf(*fresh));
    }
    EXPECT_EQ(snapshot(*byDn.at(dns[0])), std::vector<std::string>{"description: after"});
    EXPECT_EQ(snapshot(*byDn.at(dns[4])), std::vector<std::string>{"description: second"});
    EXPECT_EQ(snapshot(*byDn.at(dns[5])), (std::vector<std::string>{"description: before-5", "title: Engineer"}));
    TestSupport::expectDeleted([&] { (void)byDn.at(dns[2])->get_DN(); });
    // Refused: the entry the server no longer holds stays as it was, in its collection.
    EXPECT_EQ(snapshot(*byDn.at(dns[3])), std::vector<std::string>{"description: before-3"});
    const auto listed = TestSupport::dnsOf(*found);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), dns[2]), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), dns[3]), 1);
}

// A change whose answer was lost on the way (the send reported the connection gone, though the request went
// out): Unknown, its entry's values marked uncertain as after Entry::Modify, the batch stops sending, and the
// request before it still gets its answer.
TEST_F(BatchTest, AnAnswerLostOnTheWayIsUnknownAndMarksItsValuesUncertain) {
    const auto dns = addPeople(3);
    std::vector<std::shared_ptr<Entry>> entries;
    for (const auto& dn : dns) entries.push_back(entryAt(dn));
    std::vector<std::shared_ptr<Value>> values;
    for (const auto& entry : entries)
        values.push_back(entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0));
    Batch batch(*client);
    for (const auto& entry : entries) batch.Modify(*entry, {Modification::Replace("description", {"after"})});
    api->loseAnswer(2, LDAP_SERVER_DOWN);
    const auto results = batch.Run();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(results[0].outcome, BatchOutcome::Succeeded);
    EXPECT_EQ(results[1].outcome, BatchOutcome::Unknown);
    EXPECT_EQ(results[1].get_Code(), ResultCode::ServerDown);
    EXPECT_EQ(results[2].outcome, BatchOutcome::NotSent);
    TestSupport::expectDeleted([&] { (void)values[0]->get_StringValue(); });  // replaced by the server's new value
    EXPECT_EQ(TestSupport::memoryValuesOf(*entries[0]->get_Attributes()->get_Item("description")),
              std::vector<ByteArray>{bytesOf("after")});
    EXPECT_EQ(values[1]->get_StringValue(), "before-1");
    EXPECT_TRUE(dynamic_cast<ValueImpl&>(*values[1]).uncertain());
    EXPECT_FALSE(dynamic_cast<ValueImpl&>(*values[2]).uncertain());
    EXPECT_EQ(values[2]->get_StringValue(), "before-2");
    const auto held = serverDescriptions(base);
    EXPECT_EQ(held.at(dns[0]), std::vector<std::string>{"after"});
    EXPECT_EQ(held.at(dns[1]), std::vector<std::string>{"after"});  // it went out: Unknown, not NotSent
    EXPECT_EQ(held.at(dns[2]), std::vector<std::string>{"before-2"});
}

// A stream open on the same client: the batch takes only its own answers (by message id, oldest first), and
// the stream still hands out every entry afterwards.
TEST_F(BatchTest, AStreamOpenMeanwhileKeepsItsEntries) {
    const std::string streamed = addUnit("streamed", base);
    const auto streamedDns = addPeople(25, "streamed", streamed);
    const auto dns = addPeople(10);
    // A stream that lost its messages would wait for them: the operation timeout ends such a wait.
    ConnectionOptions options;
    options.servers = {server.uri()};
    options.bind = SimpleBind{server.rootDn(), server.rootPassword()};
    options.operationTimeout = 5s;
    auto own = TestSupport::newClient(api);
    own->Connect(options);
    auto stream = own->SearchStream(streamed, "(objectClass=inetOrgPerson)");
    std::vector<std::string> seen;
    auto it = stream.begin();
    ASSERT_NE(it, stream.end());
    seen.push_back((*it)->get_DN());

    api->clear();
    Batch batch(*own, BatchOptions{4});
    for (const auto& dn : dns) batch.Modify(dn, {Modification::Replace("description", {"during a stream"})});
    for (const auto& r : batch.Run()) EXPECT_EQ(r.outcome, BatchOutcome::Succeeded) << r.message;
    const auto waits = api->callsTo("ldap_result");
    EXPECT_EQ(waits.size(), dns.size());
    for (const auto& call : waits) EXPECT_NE(call.msgid, LDAP_RES_ANY);

    for (++it; it != stream.end(); ++it) seen.push_back((*it)->get_DN());
    std::sort(seen.begin(), seen.end());
    auto expected = streamedDns;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(seen, expected);
    const auto held = serverDescriptions(base);
    for (const auto& dn : dns) EXPECT_EQ(held.at(dn), std::vector<std::string>{"during a stream"});

    // Once the stream has ended, the batch takes the next answer of any request again.
    api->clear();
    Batch after(*own);
    after.Modify(dns[0], {Modification::Replace("description", {"after the stream"})});
    EXPECT_EQ(after.Run().at(0).outcome, BatchOutcome::Succeeded);
    EXPECT_EQ(api->callsTo("ldap_result").at(0).msgid, LDAP_RES_ANY);
}

// Requests that cannot be sent are refused when added, and not kept; Run refuses only what stops the whole
// batch, before anything is sent, and keeps the requests for the next Run.
TEST_F(BatchTest, RequestsAreCheckedWhenAddedAndRunFailsOnlyBeforeSending) {
    const auto dns = addPeople(1);
    const std::string nul = std::string("cn=a\0b,", 7) + base;
    auto other = TestSupport::rootClient();
    auto foreign = other->Search(dns[0], "(objectClass=*)", Scope::Base)->get_Item(0);
    auto disposed = entryAt(dns[0]);
    disposed->Dispose();
    Batch batch(*client);
    const auto argument = [](auto&& add, const std::string& what) {
        TestSupport::expectThrowsExactly<ArgumentException>(add, what);
    };
    argument([&] { batch.Modify(nul, {Modification::Replace("description", {"x"})}); }, "DN with NUL");
    argument([&] { batch.Modify(dns[0], std::span<const Modification>()); }, "no changes");
    argument([&] { batch.Modify(dns[0], {Modification::Add("description", {})}); }, "Add without values");
    argument([&] { batch.Modify(dns[0], {Modification::Replace("", {"x"})}); }, "no attribute name");
    argument(
        [&] {
            batch.Modify(dns[0], {Modification{ModificationKind::Increment, "uidNumber", {"one"}}});
        },
        "Increment not an integer");
    argument([&] { batch.Add("cn=new," + base, std::span<const Modification>()); }, "add without attributes");
    argument([&] { batch.Add("cn=new," + base, {Modification::Replace("cn", {"new"})}); }, "add with a Replace");
    argument([&] { batch.Delete(nul); }, "delete DN with NUL");
    argument([&] { batch.Rename(dns[0], std::string("cn=x\0y", 6), std::nullopt, true); }, "RDN with NUL");
    argument([&] { batch.Rename(dns[0], "cn=x", std::string("ou=a\0b", 6), true); }, "parent with NUL");
    argument([&] { batch.Modify(*foreign, {Modification::Replace("description", {"x"})}); }, "another client's entry");
    TestSupport::expectThrowsExactly<IndexOutOfRangeException>(
        [&] { batch.Modify(dns[0], {Modification::Replace("description", {std::string()})}); }, "empty value");
    TestSupport::expectDisposed([&] { batch.Delete(*disposed); });
    EXPECT_TRUE(batch.empty());
    TestSupport::expectThrowsExactly<ArgumentOutOfRangeException>([&] { Batch none(*client, BatchOptions{0}); });

    // Not connected: nothing is sent, the request waits; once connected, it runs.
    auto later = TestSupport::newClient(api);
    Batch waiting(*later);
    waiting.Modify(dns[0], {Modification::Replace("description", {"later"})});
    api->clear();
    TestSupport::expectNotConnected([&] { (void)waiting.Run(); });
    EXPECT_EQ(waiting.size(), 1u);
    EXPECT_EQ(api->count("ldap_modify_ext"), 0u);
    later->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    EXPECT_EQ(waiting.Run().at(0).outcome, BatchOutcome::Succeeded);
    EXPECT_EQ(serverDescriptions(base).at(dns[0]), std::vector<std::string>{"later"});

    // A disposed client: nothing is added, nothing runs.
    waiting.Delete(dns[0]);
    later->Dispose();
    TestSupport::expectDisposed([&] { (void)waiting.Run(); });
    TestSupport::expectDisposed([&] { waiting.Delete(dns[0]); });
    EXPECT_EQ(waiting.size(), 1u);
    EXPECT_TRUE(serverEntry(dns[0]).has_value());
}

}  // namespace
}  // namespace Varnel::Ldap
