// Paged and streaming searches against the test server: the same entries as ldapsearch, in the server's
// order, the requests sent (the page control, the cookie followed, abandon when left early), write-through
// through streamed entries, size limits that end the result early, references, and the partial-result flag.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <memory>
#include <ranges>
#include <set>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::dnSet;
using TestSupport::parseLdif;

using Strings = std::vector<std::string>;

// Twenty-three people: 23 is 4 × 5 + 3, 5 × 4 + 3 and 7 × 3 + 2, so paged searches with those
// sizes end on a short last page, while a page size of 23 lands exactly on the end.
constexpr int kPeople = 23;

// Fills the directory with the people before each test and gives each test the server's own order
// to compare against, plus the one-level options every search uses.
class StreamTest : public TestSupport::DirectoryTest {
protected:
    void SetUp() override {
        DirectoryTest::SetUp();
        std::string ldif;
        for (int i = 0; i < kPeople; ++i) {
            // Three-digit names p100 to p122; sn cycles S0 to S4 by i % 5, and description runs d0
            // to d22, so each description is unique.
            const std::string cn = "p" + std::to_string(100 + i);
            ldif += "dn: cn=" + cn + "," + base + "\nobjectClass: inetOrgPerson\ncn: " + cn + "\nsn: S" +
                    std::to_string(i % 5) + "\ndescription: d" + std::to_string(i) + "\n\n";
        }
        // Loaded through the server helper rather than the client, so the client under test has no
        // part in the data it is checked against.
        server.ldapadd(ldif);
    }

    /// The DNs of the people as the server lists them, in its order.
    Strings serverOrder() {
        Strings dns;
        // One-level scope and the same filter as the searches under test, asking only for the DN,
        // so the result is the same set of entries those searches should return.
        for (const auto& e : parseLdif(server.ldapsearch(base, "one", "(objectClass=inetOrgPerson)", {"dn"}))) {
            dns.push_back(e.dn);
        }
        return dns;
    }

    // A page size of 0 means no paging: the stream tests expect a single search request for it.
    static SearchOptions people(int pageSize = 0) {
        SearchOptions o;
        o.scope = Scope::OneLevel;
        o.pageSize = pageSize;
        return o;
    }
    static constexpr const char* kFilter = "(objectClass=inetOrgPerson)";
};

TEST_F(StreamTest, APagedSearchIsOneCollectionOverEveryPage) {
    const Strings expected = serverOrder();
    ASSERT_EQ(expected.size(), static_cast<std::size_t>(kPeople));
    // 1 gives a page per entry, 7 ends on a short page of 2, 23 fills one page exactly, and 1000
    // is larger than the whole result.
    for (const int pageSize : {1, 7, kPeople, 1000}) {
        SCOPED_TRACE(pageSize);
        // Clears the recorded calls so that the counts below belong to this page size alone.
        api->clear();
        auto entries = client->Search(base, kFilter, people(pageSize));
        // One request per page, each with the critical paged results control.
        const auto searches = api->callsTo("ldap_search_ext_s");
        // Ceiling of 23 / pageSize, plus one when the last page is exactly full, because a further
        // empty request may then be sent to reach the end: 1 gives 23 + 1 = 24, 7 gives 4, 23
        // gives 1 + 1 = 2, and 1000 gives 1. The checks below allow one request fewer than this.
        const std::size_t pages = static_cast<std::size_t>((kPeople + pageSize - 1) / pageSize) +
                                  (kPeople % pageSize == 0 && pageSize <= kPeople ? 1 : 0);
        EXPECT_GE(searches.size(), pages - 1);
        EXPECT_LE(searches.size(), pages);
        for (const auto& s : searches) EXPECT_EQ(s.controls, Strings{"!" LDAP_CONTROL_PAGEDRESULTS});
        EXPECT_EQ(entries->get_Count(), kPeople);
        EXPECT_FALSE(entries->get_IsPartial());
        EXPECT_EQ(TestSupport::dnsOf(*entries), expected);
        for (int i = 0; i < kPeople; ++i)
            EXPECT_EQ(entries->get_Item(i)->get_DN(), expected[static_cast<std::size_t>(i)]);
    }
    // Ordering and write-through span the pages: the last entry of the last page changes on the server.
    auto entries = client->Search(base, kFilter, people(4));
    entries->SortBy("description", SortDirection::Descending);
    // Descending string order puts d9 first, whatever page it arrived on, so index 0 is the entry
    // whose value is changed.
    auto last = entries->get_Item(0);  // "d9" sorts after "d22"
    auto value = last->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
    EXPECT_EQ(value->get_StringValue(), "d9");
    value->set_StringValue("changed");
    // Read back from the server, so this shows that the assignment alone wrote through.
    EXPECT_EQ(serverValues(last->get_DN(), "description"), std::vector<ByteArray>{TestSupport::bytesOf("changed")});
}

TEST_F(StreamTest, AStreamHandsOutEveryEntryOnceInTheServersOrder) {
    const Strings expected = serverOrder();
    for (const int pageSize : {0, 5}) {
        SCOPED_TRACE(pageSize);
        api->clear();
        Strings seen;
        for (const auto& entry : client->SearchStream(base, kFilter, people(pageSize))) {
            seen.push_back(entry->get_DN());
            EXPECT_EQ(entry->get_Attributes()->get_Item("description")->get_Values()->get_Count(), 1);
        }
        EXPECT_EQ(seen, expected);
        // Read one message at a time; a paged stream asks for each page when the one before is used up.
        EXPECT_EQ(api->count("ldap_search_ext"), pageSize == 0 ? 1u : static_cast<std::size_t>(kPeople / 5 + 1));
        for (const auto& r : api->callsTo("ldap_result")) EXPECT_EQ(r.all, LDAP_MSG_ONE);
        EXPECT_EQ(api->count("ldap_abandon_ext"), 0u);
    }
    // The standard algorithms take it as an input range.
    auto stream = client->SearchStream(base, "(sn=S1)", people());
    const auto count = std::ranges::count_if(stream, [](const std::shared_ptr<Entry>& e) {
        return e->get_Attributes()->get_Item("sn")->get_Values()->get_Item(0)->get_StringValue() == "S1";
    });
    // Only i % 5 == 1 gives S1, that is i = 1, 6, 11, 16 and 21, which is (23 + 3) / 5 = 5.
    EXPECT_EQ(count, (kPeople + 3) / 5);
    // count_if has already consumed the stream, and a second begin throws because the stream can
    // be walked only once.
    EXPECT_THROW((void)stream.begin(), InvalidOperationException);  // walked once
}

TEST_F(StreamTest, StreamedEntriesWriteThroughAndOutliveTheStream) {
    std::vector<std::shared_ptr<Entry>> kept;
    // The filter picks exactly p100, p101 and p102; each entry is kept beyond the loop and checked
    // against the server afterwards.
    for (const auto& entry : client->SearchStream(base, "(|(cn=p100)(cn=p101)(cn=p102))", people())) {
        auto value = entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
        value->set_StringValue("streamed " + value->get_StringValue());  // while the search is running
        kept.push_back(entry);
    }
    ASSERT_EQ(kept.size(), 3u);
    for (const auto& entry : kept) {
        const auto held = serverValues(entry->get_DN(), "description");
        ASSERT_EQ(held.size(), 1u);
        // rfind at position 0 is a prefix test: each value must now start with "streamed d", with
        // the old d0, d1 or d2 following it.
        EXPECT_EQ(TestSupport::textOf(held[0]).rfind("streamed d", 0), 0u) << entry->get_DN();
    }
    // After the stream is gone, the entries still rename and delete themselves.
    kept[0]->Rename("cn=renamed");
    EXPECT_TRUE(serverEntry("cn=renamed," + base).has_value());
    const std::string deleted = kept[1]->get_DN();
    kept[1]->Delete();
    EXPECT_FALSE(serverEntry(deleted).has_value());
}

TEST_F(StreamTest, LeavingEarlyAbandonsTheSearchAndTheConnectionGoesOn) {
    for (const int pageSize : {0, 5}) {
        SCOPED_TRACE(pageSize);
        api->clear();
        int seen = 0;
        for (const auto& entry : client->SearchStream(base, kFilter, people(pageSize))) {
            ASSERT_NE(entry, nullptr);
            // Stops after 10 of the 23 entries, so the server still has entries to send when the
            // loop is left.
            if (++seen == 10) break;
        }
        EXPECT_EQ(seen, 10);
        const auto abandons = api->callsTo("ldap_abandon_ext");
        ASSERT_EQ(abandons.size(), 1u);
        // The abandon names the most recent search request, the one still open.
        EXPECT_EQ(abandons[0].msgid, api->callsTo("ldap_search_ext").back().msgid);
        if (pageSize > 0) {
            // The server's paged search is ended with a last request for no entries at its cookie.
            const auto ends = api->callsTo("ldap_create_page_control");
            ASSERT_FALSE(ends.empty());
            EXPECT_EQ(ends.back().sizeLimit, 0);
        }
        // The connection serves the next search.
        EXPECT_EQ(client->Search(base, kFilter, people())->get_Count(), kPeople);
    }
}

TEST_F(StreamTest, ASizeLimitEndsTheResultEarlyOrIsThrownAfterTheEntriesDelivered) {
    for (const bool stream : {false, true}) {
        for (const int pageSize : {0, 4}) {
            SCOPED_TRACE(std::string(stream ? "stream" : "collection") + ", page size " + std::to_string(pageSize));
            auto options = people(pageSize);
            // 6 is below 23, so the server stops early; with a page size of 4 the limit spans more
            // than one page.
            options.sizeLimit = 6;
            // With the error ignored, the result is cut short and marked partial instead of
            // throwing.
            options.ignoreSizeLimitError = true;
            if (stream) {
                auto entries = client->SearchStream(base, kFilter, options);
                // Counting walks the whole stream, after which the partial flag is known.
                const auto n = std::ranges::distance(entries);
                EXPECT_EQ(n, 6);
                EXPECT_TRUE(entries.get_IsPartial());
                options.ignoreSizeLimitError = false;
                int delivered = 0;
                try {
                    for (const auto& e : client->SearchStream(base, kFilter, options)) {
                        ASSERT_NE(e, nullptr);
                        ++delivered;
                    }
                    ADD_FAILURE() << "no size limit error";
                } catch (const LdapNetworkLibraryException& e) {
                    EXPECT_EQ(e.get_ResultCode(), LDAP_SIZELIMIT_EXCEEDED);
                }
                // The six entries came out before the size-limit error was thrown at the end of
                // the stream.
                EXPECT_EQ(delivered, 6);
            } else {
                auto entries = client->Search(base, kFilter, options);
                EXPECT_EQ(entries->get_Count(), 6);
                EXPECT_TRUE(entries->get_IsPartial());
                options.ignoreSizeLimitError = false;
                try {
                    (void)client->Search(base, kFilter, options);
                    ADD_FAILURE() << "no size limit error";
                } catch (const LdapNetworkLibraryException& e) {
                    EXPECT_EQ(e.get_ResultCode(), LDAP_SIZELIMIT_EXCEEDED);
                }
            }
        }
    }
    // The classic form with ignoreSizeLimitError says whether the server stopped early.
    client->set_SearchSizeLimit(5);
    // The trailing true asks for the size-limit error to be ignored; a client-wide limit of 5 cuts
    // the 23 people short.
    EXPECT_TRUE(client->Search(base, kFilter, Scope::OneLevel, {}, 0, true)->get_IsPartial());
    // A limit of 0 means no limit in LDAP, so all 23 arrive and the result is complete.
    client->set_SearchSizeLimit(0);
    EXPECT_FALSE(client->Search(base, kFilter, Scope::OneLevel, {}, 0, true)->get_IsPartial());
}

TEST_F(StreamTest, ReferencesAreNeverEntriesAndAreKeptOnRequest) {
    const std::string referral = "ou=elsewhere," + base;
    // The referral object sits under the base, so a search over the base meets it as a reference
    // rather than as an entry.
    server.addReferral(referral, "ldap://127.0.0.1:1/ou=elsewhere,dc=example,dc=com");
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        SearchOptions options;
        options.keepReferences = keep;
        auto stream = client->SearchStream(base, "(objectClass=*)", options);
        std::set<std::string> dns;
        for (const auto& e : stream) dns.insert(e->get_DN());
        // Compared as sets, because this test is about which entries come back, not their order.
        EXPECT_EQ(dns, dnSet(parseLdif(server.ldapsearch(base, "sub", "(objectClass=*)", {"dn"}))));
        EXPECT_EQ(dns.count(referral), 0u);
        if (keep) {
            ASSERT_EQ(stream.get_References().size(), 1u);
            // The first URL of the only reference kept names the referral's target.
            EXPECT_NE(stream.get_References()[0].at(0).find("ou=elsewhere"), std::string::npos);
        } else {
            EXPECT_TRUE(stream.get_References().empty());
        }
    }
}

TEST_F(StreamTest, ArgumentsAreCheckedBeforeAnythingIsSent) {
    api->clear();
    // A page size of -1 must be refused by both the collection and the stream.
    auto negative = people(-1);
    EXPECT_THROW((void)client->Search(base, kFilter, negative), ArgumentException);
    EXPECT_THROW((void)client->SearchStream(base, kFilter, negative), ArgumentException);
    auto size = people();
    size.sizeLimit = -1;
    EXPECT_THROW((void)client->SearchStream(base, kFilter, size), ArgumentException);
    // Counts both the asynchronous and the synchronous search calls, so this shows that no form of
    // the search reached the server.
    EXPECT_EQ(api->count("ldap_search_ext") + api->count("ldap_search_ext_s"), 0u);

    // Paging needs LDAPv3.
    auto v2 = TestSupport::newClient(api);
    // Paged results is an LDAPv3 control: connecting over version 2 works, but a search with a
    // page size above 0 is refused.
    v2->set_ProtocolVersion(ProtocolVersion::Version2);
    v2->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    EXPECT_THROW((void)v2->Search(base, kFilter, people(5)), ArgumentException);
    EXPECT_THROW((void)v2->SearchStream(base, kFilter, people(5)), ArgumentException);
}

}  // namespace
}  // namespace Varnel::Ldap
