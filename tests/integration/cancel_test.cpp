// Cancelling a running search from another thread (RFC 3909): the stream ends after what it received, the
// connection stays usable, and a cancel that comes too late changes nothing.
#include <gtest/gtest.h>

#include <chrono>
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
    const StreamCanceller canceller = stream.GetCanceller();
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

}  // namespace
}  // namespace Varnel::Ldap
