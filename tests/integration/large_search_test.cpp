// Paged and streaming searches over the fixture's 10,500 entries: the ordinary user, whose searches stop at
// 1,000 entries, gets them all through paging; an unpaged search refuses or reports a partial result; a
// stream whose connection is lost or whose server freezes throws after the entries it delivered.
#include <gtest/gtest.h>
#include <ldap.h>

#include <chrono>
#include <ranges>
#include <stdexcept>
#include <string>
#include <utility>
#include <varnel/ldap.hpp>
#include <vector>

#include "frozen_server.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::Frozen;

using namespace std::chrono_literals;
using TestSupport::SlapdServer;
using Strings = std::vector<std::string>;

// Evaluated during static initialization, before any test runs; the first test asserts the result
// so that a fixture without the large subtree fails there.
const bool kManyEntries = SlapdServer::withManyEntries();

constexpr const char* kPeople = "(objectClass=inetOrgPerson)";

class LargeSearchTest : public ::testing::Test {
protected:
    SlapdServer& server = SlapdServer::instance();
    // Each test gets its own client through TestSupport::userClient(), so the user's size limit
    // applies to every search made through `user`.
    std::unique_ptr<Client> user = TestSupport::userClient();

    // A page size of 0 stands for an unpaged search, as the loop in the first test relies on.
    SearchOptions paged(int pageSize) const {
        SearchOptions o;
        o.pageSize = pageSize;
        return o;
    }
};

TEST_F(LargeSearchTest, PagingGivesTheUserEveryEntryPastTheServersSizeLimit) {
    ASSERT_TRUE(kManyEntries);
    // The fixture's own paged search as the same user gives the expected DNs; the comparisons
    // below are ordered, so the library must deliver entries in this order.
    const Strings expected = server.pagedSearchDns(server.manySubtree(), kPeople, SlapdServer::Identity::User);
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(server.manyEntryCount()));

    auto collection = user->Search(server.manySubtree(), kPeople, paged(1000));
    EXPECT_EQ(collection->get_Count(), server.manyEntryCount());
    EXPECT_FALSE(collection->get_IsPartial());
    Strings fromCollection;
    for (const auto& e : collection) fromCollection.push_back(e->get_DN());
    EXPECT_EQ(fromCollection, expected);

    // 1000 matches the user's limit, and 333 does not divide 10,500: 31 full pages make 10,323,
    // leaving a last page of 177.
    for (const int pageSize : {0, 1000, 333}) {
        SCOPED_TRACE(pageSize);
        auto options = paged(pageSize);
        if (pageSize == 0) {
            // Unpaged, the stream ends at the user's limit: an error, or a partial result when asked.
            Strings seen;
            try {
                for (const auto& e : user->SearchStream(server.manySubtree(), kPeople, options))
                    seen.push_back(e->get_DN());
                ADD_FAILURE() << "no size limit error";
            } catch (const LdapNetworkLibraryException& e) {
                EXPECT_EQ(e.get_ResultCode(), LDAP_SIZELIMIT_EXCEEDED);
            }
            // Entries pushed before the throw stay in `seen`, so the stream must deliver exactly
            // the limit's worth before it reports the error.
            EXPECT_EQ(seen.size(), static_cast<std::size_t>(server.userSizeLimit()));
            continue;
        }
        Strings seen;
        for (const auto& e : user->SearchStream(server.manySubtree(), kPeople, options)) seen.push_back(e->get_DN());
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(LargeSearchTest, AnUnpagedSearchStopsAtTheLimitAndSaysSoWhenAsked) {
    try {
        (void)user->Search(server.manySubtree(), kPeople);
        ADD_FAILURE() << "no size limit error";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), LDAP_SIZELIMIT_EXCEEDED);
    }
    // The trailing `true` turns the size-limit error into a partial collection that holds what
    // arrived before the limit.
    auto partial = user->Search(server.manySubtree(), kPeople, Scope::SubTree, {"cn"}, 0, true);
    EXPECT_EQ(partial->get_Count(), server.userSizeLimit());
    EXPECT_TRUE(partial->get_IsPartial());
}

// With pages of 500, breaking at 750 destroys the stream halfway through its second page; three
// rounds and a full search afterwards show that no abandoned search blocks the connection.
TEST_F(LargeSearchTest, LeavingAPagedStreamEarlyFreesTheServerForTheNextOne) {
    for (int round = 0; round < 3; ++round) {
        int seen = 0;
        for (const auto& e : user->SearchStream(server.manySubtree(), kPeople, paged(500))) {
            ASSERT_NE(e, nullptr);
            if (++seen == 750) break;  // in the second page
        }
        EXPECT_EQ(seen, 750);
    }
    EXPECT_EQ(user->Search(server.manySubtree(), kPeople, paged(1000))->get_Count(), server.manyEntryCount());
}

TEST_F(LargeSearchTest, ALostConnectionIsThrownAfterTheEntriesDelivered) {
    auto root = TestSupport::rootClient();
    // The root client, rather than the user, so that the unpaged stream is not cut short by the
    // user's size limit before the restart.
    auto stream = root->SearchStream(server.manySubtree(), kPeople);
    int delivered = 0;
    try {
        for (auto it = stream.begin(); it != stream.end(); ++it) {
            ASSERT_NE(*it, nullptr);
            // The restart happens after the tenth entry, but entries already received may still
            // come out, so only a lower bound and a bound below the total are checked.
            if (++delivered == 10) server.restart();
        }
        ADD_FAILURE() << "the stream ended although its connection was lost";
    } catch (const LdapNetworkLibraryException& e) {
        // The connection breaks, or the server, shutting down, ends the search with "unavailable" first.
        const int rc = e.get_ResultCode().value_or(0);
        EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_UNAVAILABLE) << rc;
    }
    EXPECT_GE(delivered, 10);
    EXPECT_LT(delivered, server.manyEntryCount());
}

TEST_F(LargeSearchTest, AFrozenServerMidStreamIsATimeoutAfterTheEntriesDelivered) {
    auto client = TestSupport::newClient();
    ConnectionOptions options;
    options.servers = {server.uri()};
    options.bind = SimpleBind{server.rootDn(), server.rootPassword()};
    // A one-second operation timeout, so the frozen server is noticed well within the ten-second
    // bound checked in the handler.
    options.operationTimeout = 1s;
    client->Connect(options);
    int delivered = 0;
    {
        auto stream = client->SearchStream(server.manySubtree(), kPeople);
        // Held in an optional so the freeze starts mid-loop, and ends when the block closes and
        // `frozen` is destroyed, before the last search reuses the connection.
        std::optional<Frozen> frozen;
        const auto start = std::chrono::steady_clock::now();
        try {
            for (const auto& e : stream) {
                ASSERT_NE(e, nullptr);
                if (++delivered == 10) frozen.emplace(server);
            }
            ADD_FAILURE() << "the stream ended although its server froze";
        } catch (const LdapTimeoutException& e) {
            EXPECT_EQ(e.get_ResultCode(), LDAP_TIMEOUT);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
        }
        EXPECT_GE(delivered, 10);
        EXPECT_LT(delivered, server.manyEntryCount());
    }
    // Resumed, the same connection serves the next search.
    EXPECT_EQ(client->Search(server.manySubtree(), "(cn=person-00042)")->get_Count(), 1);
}

}  // namespace
}  // namespace Varnel::Ldap
