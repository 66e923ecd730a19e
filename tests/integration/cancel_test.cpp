// Cancelling a running search from another thread (RFC 3909): the stream ends after what it received, the
// connection stays usable, and a cancel that comes too late changes nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <varnel/ldap.hpp>

#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::SlapdServer;

// Before main, so the entries are loaded before the server starts: a result larger than the socket buffers,
// so that the server is still sending when the cancel comes.
const bool kManyEntries = SlapdServer::withManyEntries();

TEST(CancelTest, AnotherThreadCancelsARunningStream) {
    SlapdServer& server = SlapdServer::instance();
    auto client = TestSupport::rootClient();
    auto stream = client->SearchStream(server.manySubtree(), "(objectClass=inetOrgPerson)");
    const Canceller canceller = stream.GetCanceller();
    int received = 0;
    bool sent = false;
    for (const auto& entry : stream) {
        (void)entry;
        if (++received == 10) {
            std::thread other([&] { sent = canceller.Cancel(); });
            other.join();
            EXPECT_TRUE(sent);
            EXPECT_FALSE(canceller.Cancel()) << "a second cancel for the same search";
        }
    }
    EXPECT_TRUE(stream.get_IsCanceled());
    EXPECT_LT(received, server.manyEntryCount());
    // The connection goes on: the next search has all its entries.
    SearchOptions options;
    options.attributes = {"1.1"};
    int all = 0;
    for (const auto& entry : client->SearchStream(server.manySubtree(), "(objectClass=inetOrgPerson)", options)) {
        (void)entry;
        ++all;
    }
    EXPECT_EQ(all, server.manyEntryCount());
    EXPECT_FALSE(canceller.Cancel()) << "the search has ended";
}

TEST(CancelTest, ACancelSentBeforeTheFirstEntryIsReadEndsTheStreamEarly) {
    SlapdServer& server = SlapdServer::instance();
    auto client = TestSupport::rootClient();
    auto stream = client->SearchStream(server.manySubtree(), "(objectClass=inetOrgPerson)");
    std::thread([canceller = stream.GetCanceller()] { EXPECT_TRUE(canceller.Cancel()); }).join();
    int received = 0;
    for (const auto& entry : stream) {
        (void)entry;
        ++received;
    }
    EXPECT_TRUE(stream.get_IsCanceled());
    EXPECT_LT(received, server.manyEntryCount());
    EXPECT_FALSE(client->WhoAmI().empty());
}

TEST(CancelTest, ACancelledBatchStopsAndEveryResultSaysWhatTheServerHolds) {
    SlapdServer& server = SlapdServer::instance();
    auto client = TestSupport::rootClient();
    constexpr int count = 3000;
    Batch batch(*client, BatchOptions{16});
    for (int i = 1; i <= count; ++i) {
        (void)batch.Modify(server.manyEntryDn(i), {Modification::Replace("carLicense", {"cancelled-batch"})});
    }
    const Canceller canceller = batch.GetCanceller();
    EXPECT_FALSE(canceller.Cancel()) << "nothing runs yet";
    // Once 100 answers have come, the batch's thread waits (in the request observer) until another thread has
    // cancelled: the cancel comes mid-run, whatever the machine's speed.
    std::promise<void> midRun;
    std::promise<void> cancelled;
    int answered = 0;
    client->set_RequestObserver([&](const RequestRecord&) {
        if (++answered == 100) {
            midRun.set_value();
            cancelled.get_future().wait();
        }
    });
    std::thread other([&] {
        midRun.get_future().wait();
        EXPECT_TRUE(canceller.Cancel());
        EXPECT_FALSE(canceller.Cancel()) << "a second cancel of the same run";
        cancelled.set_value();
    });
    const std::vector<BatchResult> results = batch.Run();
    other.join();
    client->set_RequestObserver({});

    std::size_t succeeded = 0;
    std::size_t stopped = 0;
    for (const BatchResult& r : results) {
        if (r.outcome == BatchOutcome::Succeeded) ++succeeded;
        if (r.get_Code() == ResultCode::Canceled) ++stopped;
        EXPECT_TRUE(r.outcome == BatchOutcome::Succeeded || r.get_Code() == ResultCode::Canceled)
            << r.resultCode << " " << r.message;
    }
    EXPECT_GT(succeeded, 0U);
    EXPECT_GT(stopped, 0U);
    // Every outcome reported is what the server holds.
    const std::string held = server.ldapsearch(server.manySubtree(), "one", "(carLicense=cancelled-batch)", {"1.1"});
    std::size_t changed = 0;
    for (int i = 1; i <= count; ++i) {
        const bool has = held.find("dn: " + server.manyEntryDn(i) + "\n") != std::string::npos;
        changed += has;
        EXPECT_EQ(has, results[static_cast<std::size_t>(i - 1)].outcome == BatchOutcome::Succeeded) << i;
        if (::testing::Test::HasFailure()) break;
    }
    EXPECT_EQ(changed, succeeded);
    EXPECT_FALSE(client->WhoAmI().empty());
}

}  // namespace
}  // namespace Varnel::Ldap
