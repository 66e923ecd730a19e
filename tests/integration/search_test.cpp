// Client::Search and Client::AddNewEntry against the test server: scopes, attribute lists, size limits,
// empty results, what each protocol version sends (time limit, size limit), the count read once, the whole
// of test.ldif walked through the model, and entry creation with its refusals and its read-back.
// Long because it is one operation's whole surface (every form, limit and version) against one server.
#include <gtest/gtest.h>
#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <varnel/ldap.hpp>
#include <vector>

#include "directory_test.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::bytesOf;
using TestSupport::dnSet;
using TestSupport::dnsOf;
using TestSupport::expectLdapException;
using TestSupport::expectNotConnected;
using TestSupport::expectOutOfBounds;
using TestSupport::expectRefused;
using TestSupport::expectThrowsExactly;
using TestSupport::parseLdif;
using TestSupport::triplesOf;

using Strings = std::vector<std::string>;
using DnSet = std::set<std::string>;

// Adds a small tree builder and two set helpers to the DirectoryTest fixture; the four DNs are
// kept in fields for the expected results.
class SearchTest : public TestSupport::DirectoryTest {
protected:
    /// base; two people and a unit directly below it; a third person below that unit.
    void addSmallTree() {
        // Only Ann carries a title, which the attribute-list test asks for.
        ann = addPerson("Ann", base, "description: first\ntitle: boss\n");
        bob = addPerson("Bob", base, "description: second\n");
        // A unit with a person below it makes OneLevel and SubTree give different answers.
        unit = addUnit("Sub", base);
        cid = addPerson("Cid", unit);
    }
    // Result order is not fixed, so DNs are compared as sets; any duplicates collapse.
    static DnSet asSet(const Strings& dns) { return DnSet(dns.begin(), dns.end()); }
    // Lowers names so that a count of distinct attributes does not depend on the case the server
    // returns.
    static std::set<std::string> attributeNames(Entry& entry) {
        std::set<std::string> out;
        for (auto a : *entry.get_Attributes()) out.insert(TestSupport::lowerAscii(a->get_Name()));
        return out;
    }

    // Filled only by addSmallTree; they stay empty in tests that do not call it.
    std::string ann, bob, unit, cid;
};

// ---- scopes, attribute lists, results ------------------------------------------------------------------

TEST_F(SearchTest, EachScopeFindsWhatTheServerFinds) {
    addSmallTree();
    struct Case {
        Scope scope;
        const char* ldapsearchScope;
        DnSet expected;
    };
    // Base gives only the base itself, OneLevel the three direct children without Cid, and SubTree
    // all five.
    const Case cases[] = {
        {Scope::Base, "base", {base}},
        {Scope::OneLevel, "one", {ann, bob, unit}},
        {Scope::SubTree, "sub", {base, ann, bob, unit, cid}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ldapsearchScope);
        // Cleared so that at(0) is this case's search.
        api->clear();
        auto entries = client->Search(base, "(objectClass=*)", c.scope);
        const auto search = api->callsTo("ldap_search_ext_s").at(0);
        // The cast only matches if Scope's numeric values equal libldap's LDAP_SCOPE_* constants.
        EXPECT_EQ(search.scope, static_cast<int>(c.scope));
        EXPECT_EQ(search.dn, base);
        EXPECT_EQ(search.filter, "(objectClass=*)");
        EXPECT_EQ(search.attrsOnly, 0);
        EXPECT_EQ(entries->get_Count(), static_cast<int>(c.expected.size()));
        EXPECT_EQ(asSet(dnsOf(*entries)), c.expected);
        // Also checked against the server's own ldapsearch with the same scope.
        EXPECT_EQ(asSet(dnsOf(*entries)),
                  dnSet(parseLdif(server.ldapsearch(base, c.ldapsearchScope, "(objectClass=*)"))));
    }
    // The short form searches the subtree for all attributes, with no time limit and the client's size limit.
    api->clear();
    // An arbitrary limit, set only to show that the client passes it into the request.
    client->set_SearchSizeLimit(77);
    auto entries = client->Search(base, "(cn=*)");
    const auto search = api->callsTo("ldap_search_ext_s").at(0);
    EXPECT_EQ(search.scope, LDAP_SCOPE_SUBTREE);
    EXPECT_TRUE(search.attrsNull);
    EXPECT_FALSE(search.timeLimit.has_value());
    EXPECT_EQ(search.sizeLimit, 77);
    // The base and the unit carry no cn, so only the three people match.
    EXPECT_EQ(asSet(dnsOf(*entries)), (DnSet{ann, bob, cid}));
}

TEST_F(SearchTest, AnEmptyAttributeListAsksForAllAttributesLikeAnAbsentOne) {
    addSmallTree();
    // The server's own reading of Ann with every attribute, used as the reference for the cases
    // that ask for all.
    const auto all = parseLdif(server.ldapsearch(ann, "base", "(objectClass=*)"));
    ASSERT_EQ(all.size(), 1u);
    const auto expectedAll = triplesOf(all);

    struct Case {
        const char* name;
        std::function<std::shared_ptr<EntryCollection>()> search;
        bool attrsNull;
        Strings attrs;
    };
    // The first three cases must all send a null list: an empty list, with or without a timeout of
    // 0, means all attributes.
    const Case cases[] = {
        {"absent", [&] { return client->Search(ann, "(objectClass=*)", Scope::Base); }, true, {}},
        {"empty", [&] { return client->Search(ann, "(objectClass=*)", Scope::Base, Strings{}); }, true, {}},
        {"empty with timeout",
         [&] { return client->Search(ann, "(objectClass=*)", Scope::Base, Strings{}, 0); },
         true,
         {}},
        {"one name",
         [&] { return client->Search(ann, "(objectClass=*)", Scope::Base, Strings{"title"}); },
         false,
         {"title"}},
        {"two names, other case",
         [&] {
             // Names go out as given, case included, and the server's answer is compared with a
             // server search using the same list.
             return client->Search(ann, "(objectClass=*)", Scope::Base, Strings{"SN", "Description"});
         },
         false,
         {"SN", "Description"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api->clear();
        auto entries = c.search();
        const auto search = api->callsTo("ldap_search_ext_s").at(0);
        // The distinction checked is a null array versus a present one; an empty array is never
        // sent.
        EXPECT_EQ(search.attrsNull, c.attrsNull);
        EXPECT_EQ(search.attrs, c.attrs);
        ASSERT_EQ(entries->get_Count(), 1);
        const auto got = triplesOf(*entries->get_Item(0));
        if (c.attrsNull) {
            EXPECT_EQ(got, expectedAll);
        } else {
            const auto some = parseLdif(server.ldapsearch(ann, "base", "(objectClass=*)", c.attrs));
            EXPECT_EQ(got, triplesOf(some));
            // Exactly as many attributes come back as were named, so nothing beyond the list is
            // added.
            EXPECT_EQ(attributeNames(*entries->get_Item(0)).size(), c.attrs.size());
        }
    }
}

TEST_F(SearchTest, ASearchMatchingNothingGivesAnEmptyCollection) {
    addSmallTree();
    // No entry has this cn, so the search succeeds with an empty result rather than an error.
    auto entries = client->Search(base, "(cn=Nobody)");
    EXPECT_EQ(entries->get_Count(), 0);
    // Indexing an empty collection throws out of bounds rather than returning null.
    expectOutOfBounds([&] { (void)entries->get_Item(0); });
    int seen = 0;
    for (auto e : *entries) seen += e ? 1 : 0;
    EXPECT_EQ(seen, 0);
    auto enumerator = entries->GetEnumerator();
    EXPECT_FALSE(enumerator->MoveNext());
    // One null slot: CopyTo of an empty collection leaves it null.
    std::vector<std::shared_ptr<Entry>> room(1);
    entries->CopyTo(room, 0);
    EXPECT_EQ(room[0], nullptr);

    // A base that does not exist is the server's refusal, and its result message is released.
    api->clear();
    // A missing base is reported as LDAP_NO_SUCH_OBJECT through the refusal path.
    expectRefused([&] { (void)client->Search("ou=Missing," + base, "(objectClass=*)"); }, LDAP_NO_SUCH_OBJECT);
    const auto search = api->callsTo("ldap_search_ext_s").at(0);
    // libldap may return no message on this failure; when it does return one, it must be released
    // exactly once.
    if (search.returned != nullptr) {
        EXPECT_EQ(releases(search.returned), 1u);
    }
}

TEST_F(SearchTest, SizeLimitExceededFailsUnlessIgnored) {
    const auto many = addUnit("Many", base);
    DnSet people;
    // Twelve people under Many, two more than the limit set below.
    for (int i = 0; i < 12; ++i) people.insert(addPerson("P" + std::to_string(i), many));

    // Both versions, because they carry the size limit differently: in the request for version 3,
    // as a connection option for version 2.
    for (const auto version : {ProtocolVersion::Version3, ProtocolVersion::Version2}) {
        SCOPED_TRACE(static_cast<int>(version));
        // A client of its own for each version, so the recorded calls belong to that version
        // alone.
        auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
        auto c = TestSupport::newClient(recording);
        c->set_ProtocolVersion(version);
        c->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
        c->set_SearchSizeLimit(10);

        recording->clear();
        // The short form treats an exceeded limit as an error, the same as passing false
        // explicitly below.
        expectRefused([&] { (void)c->Search(many, "(objectClass=inetOrgPerson)", Scope::OneLevel); },
                      LDAP_SIZELIMIT_EXCEEDED, "not ignored");
        expectRefused(
            [&] { (void)c->Search(many, "(objectClass=inetOrgPerson)", Scope::OneLevel, Strings{}, 0, false); },
            LDAP_SIZELIMIT_EXCEEDED, "false");
        // Both failed searches released what they returned, once, before the next search (which may be given
        // the same address again).
        const auto calls = recording->calls();
        const auto isSearch = [](const auto& call) {
            return call.function == "ldap_search_ext_s" || call.function == "ldap_search_st";
        };
        // For each search that returned a message, counts the ldap_msgfree calls on that pointer
        // up to the next search; a reused address after the free is then not counted twice.
        for (auto call = calls.begin(); call != calls.end(); ++call) {
            if (!isSearch(*call) || !call->returned) continue;
            const auto next = std::find_if(call + 1, calls.end(), isSearch);
            const auto n = std::count_if(call + 1, next, [&](const auto& f) {
                return f.function == "ldap_msgfree" && f.returned == call->returned;
            });
            EXPECT_EQ(n, 1);
        }

        // Ignoring the limit gives the partial result: ten of the twelve, all distinct.
        auto entries = c->Search(many, "(objectClass=inetOrgPerson)", Scope::OneLevel, Strings{"cn"}, 0, true);
        EXPECT_EQ(entries->get_Count(), 10);
        const auto dns = dnsOf(*entries);
        EXPECT_EQ(asSet(dns).size(), 10u);
        for (const auto& dn : dns) EXPECT_TRUE(people.count(dn)) << dn;

        // Within the limit nothing is refused.
        c->set_SearchSizeLimit(12);
        EXPECT_EQ(asSet(dnsOf(*c->Search(many, "(objectClass=inetOrgPerson)", Scope::OneLevel))), people);
    }
}

TEST_F(SearchTest, SearchNeedsAConnectionAndALiveClient) {
    client->Disconnect();
    api->clear();
    // Both forms are refused as not connected, and the check below shows that no search reached
    // libldap.
    expectNotConnected([&] { (void)client->Search(base, "(objectClass=*)"); }, "after Disconnect");
    expectNotConnected([&] { (void)client->Search(base, "(objectClass=*)", Scope::Base, Strings{"cn"}, 5, true); },
                       "full form");
    EXPECT_EQ(searches(), 0u);
    // After Dispose the error changes to ObjectDisposedException, with the fixed message checked
    // below.
    client->Dispose();
    if (auto e = expectThrowsExactly<ObjectDisposedException>([&] { (void)client->Search(base, "(objectClass=*)"); })) {
        EXPECT_EQ(e->get_Message(), std::optional<std::string>("Cannot perform this operation on a disposed object."));
    }
    EXPECT_EQ(searches(), 0u);
}

// libldap may answer a search with success and no result chain (after a referral it could not chase): an
// error, never a null chain handed on to the model. On both search paths, for Search and AddNewEntry's
// read-back; the client stays usable.
TEST_F(SearchTest, ASuccessWithoutAResultChainIsAnErrorNotACrash) {
    addSmallTree();
    // Makes the new DN unique per version: the first AddNewEntry leaves its entry on the server.
    int added = 0;
    for (const auto version : {ProtocolVersion::Version3, ProtocolVersion::Version2}) {
        const bool v2 = version == ProtocolVersion::Version2;
        // Version 2 searches through ldap_search_st and version 3 through ldap_search_ext_s, so
        // the fault is planted on the function that version uses.
        const char* function = v2 ? "ldap_search_st" : "ldap_search_ext_s";
        SCOPED_TRACE(function);
        auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
        auto c = TestSupport::newClient(recording);
        c->set_ProtocolVersion(version);
        c->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());

        struct Case {
            const char* name;
            std::function<void()> run;
            std::string createdDn;  // AddNewEntry: the entry that was created before the read-back
        };
        const std::string newDn = "cn=New" + std::to_string(++added) + "," + base;
        const Case cases[] = {
            {"Search", [&] { (void)c->Search(base, "(objectClass=*)"); }, ""},
            {"Search ignoring the size limit",
             [&] { (void)c->Search(base, "(objectClass=*)", Scope::SubTree, Strings{"cn"}, 5, true); }, ""},
            {"AddNewEntry",
             [&] {
                 c->AddNewEntry(newDn, {{"objectClass", "inetOrgPerson"}, {"cn", "New"}, {"sn", "New"}});
             },
             newDn},
        };
        for (const auto& k : cases) {
            SCOPED_TRACE(k.name);
            recording->clear();
            // The next call of that function answers success with no chain, as the injected and
            // result checks below confirm.
            recording->dropSearchResult(function, 1);
            const auto e = expectRefused(k.run, LDAP_NO_RESULTS_RETURNED);
            // The planted fault was used up by this case and does not carry into the next one.
            EXPECT_EQ(recording->pendingFaults(), 0u);
            const auto searches = recording->callsTo(function);
            ASSERT_EQ(searches.size(), 1u);
            EXPECT_TRUE(searches[0].injected);
            EXPECT_EQ(searches[0].result, LDAP_SUCCESS);
            // Nothing walked a chain.
            EXPECT_EQ(recording->count("ldap_first_entry"), 0u);
            EXPECT_EQ(recording->count("ldap_count_entries"), 0u);
            // For AddNewEntry the add itself went through and its entry remains; only the
            // read-back failed.
            if (!k.createdDn.empty()) {
                EXPECT_EQ(recording->count("ldap_add_s"), 1u);
                EXPECT_TRUE(serverEntry(k.createdDn).has_value());
            }
            // The connection is untouched: the next search works.
            EXPECT_EQ(asSet(dnsOf(*c->Search(base, "(objectClass=*)", Scope::OneLevel))),
                      dnSet(parseLdif(server.ldapsearch(base, "one", "(objectClass=*)"))));
        }
    }
}

// ---- what is sent --------------------------------------------------------------------------------------

// An empty filter would reach the server as a protocol error, and the server would close the connection: it
// is sent as the filter an absent one stands for, on both search paths, and the client stays usable.
TEST_F(SearchTest, AnEmptyFilterFindsWhatAnAbsentOneFinds) {
    addSmallTree();
    // One server search over the subtree; the ASSERT pins it to the five entries of the small
    // tree.
    const auto everything = dnSet(parseLdif(server.ldapsearch(base, "sub", "(objectClass=*)")));
    ASSERT_EQ(everything, (DnSet{base, ann, bob, unit, cid}));
    for (const auto version : {ProtocolVersion::Version3, ProtocolVersion::Version2}) {
        // Again, each version's search function.
        const char* function = version == ProtocolVersion::Version2 ? "ldap_search_st" : "ldap_search_ext_s";
        SCOPED_TRACE(function);
        auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
        auto c = TestSupport::newClient(recording);
        c->set_ProtocolVersion(version);
        c->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
        recording->clear();

        const auto fromEmpty = dnsOf(*c->Search(base, ""));
        const auto fromAbsent = dnsOf(*c->Search(base, std::nullopt));
        const auto sent = recording->callsTo(function);
        ASSERT_EQ(sent.size(), 2u);
        // The empty filter is replaced by "(objectClass=*)" before sending; the absent one goes
        // out as null.
        EXPECT_EQ(sent[0].filter, "(objectClass=*)");
        EXPECT_EQ(sent[0].result, LDAP_SUCCESS);
        EXPECT_EQ(sent[1].filter, std::nullopt);  // libldap's own default
        EXPECT_EQ(fromEmpty.size(), everything.size());
        EXPECT_EQ(asSet(fromEmpty), everything);
        EXPECT_EQ(asSet(fromAbsent), everything);
        // A one-level search with an empty filter, and the next search, on the same connection.
        EXPECT_EQ(asSet(dnsOf(*c->Search(base, "", Scope::OneLevel))), (DnSet{ann, bob, unit}));
        EXPECT_EQ(dnsOf(*c->Search(base, "(cn=Cid)")), Strings{cid});
        EXPECT_EQ(recording->count("ldap_unbind"), 0u);
    }
}

// A filter nested deeper than the limit is refused before anything is sent: libldap's encoder needs memory
// that grows with the square of the depth. Up to the limit it is sent, whatever the server then answers.
TEST_F(SearchTest, AFilterNestedTooDeeplyIsRefusedBeforeAnythingIsSent) {
    addSmallTree();
    // depth levels: depth - 1 negations around one equality.
    auto nested = [](std::size_t depth) {
        std::string filter;
        for (std::size_t i = 1; i < depth; ++i) filter += "(!";
        filter += "(cn=Ann)";
        filter.append(depth - 1, ')');
        return filter;
    };
    // Sends one filter on a fresh root client and returns that client's ldap_search_ext_s calls,
    // so a connection closed by the server harms no other test.
    auto attempt = [&](const std::string& filter) -> std::vector<TestSupport::LdapCall> {
        auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
        auto c = TestSupport::rootClient(recording);  // its own connection: the server may close it
        recording->clear();
        try {
            (void)c->Search(base, filter);  // only the request sent counts
        } catch (const LdapNetworkLibraryException&) {
            // The server may refuse a deep filter as it likes.
        }
        return recording->callsTo("ldap_search_ext_s");
    };

    // Sent: up to the limit, and parentheses escaped in values, which do not nest.
    std::string hexEscaped = "(description=";
    std::string oldEscaped = "(description=";
    for (int i = 0; i < 1500; ++i) {
        hexEscaped += "\\28";
        oldEscaped += "\\(";
    }
    hexEscaped += ")";
    oldEscaped += ")";
    // nested(1000) is exactly at the limit, so it must be sent.
    for (const auto& filter : {nested(1000), nested(2), hexEscaped, oldEscaped}) {
        SCOPED_TRACE(filter.substr(0, 40));
        const auto sent = attempt(filter);
        ASSERT_EQ(sent.size(), 1u);
        // Sent unchanged and for real, not answered by a planted fault.
        EXPECT_EQ(sent[0].filter, filter);
        EXPECT_FALSE(sent[0].injected);
        // Not refused by libldap itself: the request went out.
        for (const int local : {LDAP_FILTER_ERROR, LDAP_ENCODING_ERROR, LDAP_NO_MEMORY, LDAP_PARAM_ERROR}) {
            EXPECT_NE(sent[0].result, local);
        }
    }
    // nested(2) is "(!(cn=Ann))", so everything except Ann matches.
    EXPECT_EQ(asSet(dnsOf(*client->Search(base, nested(2)))), (DnSet{base, bob, unit, cid}));

    // Refused, at once and without a call.
    for (const std::size_t depth : {1001u, 1002u, 20000u}) {
        SCOPED_TRACE(depth);
        const std::string filter = nested(depth);
        api->clear();
        // Timed so that the depth check stays quick even at 20000 levels.
        const auto start = std::chrono::steady_clock::now();
        if (auto e = expectThrowsExactly<ArgumentException>([&] { (void)client->Search(base, filter); })) {
            EXPECT_STREQ(e->what(), "The filter is nested more than 1000 levels deep.");
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
        // The streamed name is evaluated only when the check fails, so front() is read only when
        // the list is not empty.
        EXPECT_TRUE(api->calls().empty()) << api->calls().front().function;
    }
    // On every Search form, and before the connection is looked at.
    api->clear();
    EXPECT_THROW((void)client->Search(base, nested(1001), Scope::Base, Strings{"cn"}, 5, true), ArgumentException);
    EXPECT_TRUE(api->calls().empty());
    // A client that was never connected also throws ArgumentException rather than the
    // not-connected error, so the depth check comes first.
    auto unconnected = TestSupport::newClient(api);
    EXPECT_THROW((void)unconnected->Search(base, nested(1001)), ArgumentException);
    EXPECT_TRUE(api->calls().empty());
    // The client is still connected and searches as before.
    EXPECT_EQ(dnsOf(*client->Search(base, "(cn=Bob)")), Strings{bob});
}

TEST_F(SearchTest, TimeoutsAndSizeLimitsTravelAsEachVersionExpects) {
    addSmallTree();
    struct Case {
        ProtocolVersion version;
        int timeout;
        int sizeLimit;
        std::optional<long> seconds;  // absent: no time limit
    };
    // Zero and negative timeouts mean no time limit; a positive one is sent as whole seconds with
    // 0 microseconds; a size limit of 0 is passed on as it is.
    const Case cases[] = {
        {ProtocolVersion::Version3, 0, 0, std::nullopt}, {ProtocolVersion::Version3, -5, 7, std::nullopt},
        {ProtocolVersion::Version3, 30, 0, 30},          {ProtocolVersion::Version3, 1, 3, 1},
        {ProtocolVersion::Version2, 0, 0, std::nullopt}, {ProtocolVersion::Version2, -5, 7, std::nullopt},
        {ProtocolVersion::Version2, 30, 0, 30},          {ProtocolVersion::Version2, 1, 3, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version " + std::to_string(static_cast<int>(c.version)) + " timeout " +
                     std::to_string(c.timeout) + " size limit " + std::to_string(c.sizeLimit));
        auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
        auto v = TestSupport::newClient(recording);
        v->set_ProtocolVersion(c.version);
        v->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
        v->set_SearchSizeLimit(c.sizeLimit);
        recording->clear();
        // The full form, ignoring the size limit, so a limit of 3 cannot turn Ann's single match
        // into an error.
        auto entries = v->Search(base, "(cn=Ann)", Scope::SubTree, Strings{"cn"}, c.timeout, true);
        EXPECT_EQ(dnsOf(*entries), Strings{ann});

        std::vector<std::string> sizeOptions;  // the order of option setting and searching
        for (const auto& call : recording->calls()) {
            // -1 marks an option call that recorded no value.
            if (call.function == "ldap_set_option" && call.option == LDAP_OPT_SIZELIMIT)
                sizeOptions.push_back("set " + std::to_string(call.optionValue.value_or(-1)));
            if (call.function == "ldap_search_st" || call.function == "ldap_search_ext_s")
                sizeOptions.push_back(call.function);
        }
        const bool v2 = c.version == ProtocolVersion::Version2;
        const char* function = v2 ? "ldap_search_st" : "ldap_search_ext_s";
        ASSERT_EQ(recording->count(function), 1u);
        const auto search = recording->callsTo(function)[0];
        if (c.seconds) {
            ASSERT_TRUE(search.timeLimit.has_value());
            EXPECT_EQ(search.timeLimit->sec, *c.seconds);
            EXPECT_EQ(search.timeLimit->usec, 0);
        } else {
            EXPECT_FALSE(search.timeLimit.has_value());
        }
        EXPECT_EQ(search.attrsOnly, 0);
        // ldap_search_st takes no size limit, so version 2 sets LDAP_OPT_SIZELIMIT once, just
        // before searching; version 3 passes it in the request and sets no option.
        if (v2) {
            EXPECT_EQ(sizeOptions, (Strings{"set " + std::to_string(c.sizeLimit), "ldap_search_st"}));
            EXPECT_EQ(recording->count("ldap_search_ext_s"), 0u);
        } else {
            EXPECT_EQ(sizeOptions, Strings{"ldap_search_ext_s"});
            EXPECT_EQ(search.sizeLimit, c.sizeLimit);
        }
    }
}

TEST_F(SearchTest, TheEntriesAreCountedOnceWithoutBuildingThem) {
    addSmallTree();
    api->clear();
    auto entries = client->Search(base, "(objectClass=*)");
    // Five reads of the count, each giving the five entries of the subtree.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(entries->get_Count(), 5);
    // One walk of the chain with libldap's traversal, which the later build reuses; no DN is read.
    EXPECT_EQ(api->count("ldap_first_entry"), 1u);
    // Five entries need five next calls, the last one ending the chain.
    EXPECT_EQ(api->count("ldap_next_entry"), 5u);
    EXPECT_EQ(api->count("ldap_get_dn_ber"), 0u);
    std::shared_ptr<Entry> leaf;
    // get_DN builds the entries; this is the point where the DN reads counted below happen.
    for (int i = 0; i < 5; ++i)
        if (entries->get_Item(i)->get_DN() == bob) leaf = entries->get_Item(i);
    ASSERT_NE(leaf, nullptr);
    // Deleting Bob on the server does not change the count the collection already holds.
    leaf->Delete();
    EXPECT_EQ(entries->get_Count(), 5);
    EXPECT_EQ(api->count("ldap_first_entry"), 1u);  // the build walked no chain again
    // Five reads for five entries: building reused the single walk and read each DN once.
    EXPECT_EQ(api->count("ldap_get_dn_ber"), 5u);   // one DN read per entry
    // Another search is counted on its own.
    EXPECT_EQ(client->Search(base, "(cn=Ann)")->get_Count(), 1);
    // The new search walks its own chain once more.
    EXPECT_EQ(api->count("ldap_first_entry"), 2u);
}

// ---- real data -----------------------------------------------------------------------------------------

TEST_F(SearchTest, TheLoadedTestLdifReadsThroughTheModelAsLdapsearchPrintsIt) {
    // The server's own reading of the whole suffix is the reference for everything below.
    const auto expected = parseLdif(server.ldapsearch(server.suffix(), "sub", "(objectClass=*)"));
    auto entries = client->Search(server.suffix(), "(objectClass=*)");
    EXPECT_EQ(entries->get_Count(), static_cast<int>(expected.size()));
    EXPECT_EQ(triplesOf(*entries), triplesOf(expected));
    // Nothing is lost by the set comparison: each entry's own values, in server order.
    std::size_t compared = 0;
    for (auto entry : *entries) {
        for (const auto& e : expected) {
            if (e.dn != entry->get_DN()) continue;
            ++compared;
            for (auto attribute : *entry->get_Attributes()) {
                std::vector<ByteArray> held;
                for (auto v : *attribute->get_Values()) held.push_back(v->get_BinaryValue());
                // Values are compared as ordered lists against the server's order for the same
                // entry and attribute.
                EXPECT_EQ(held, e.values(attribute->get_Name())) << e.dn << " " << attribute->get_Name();
            }
        }
    }
    // Each expected entry is matched exactly once, so no DN was missing or counted twice.
    EXPECT_EQ(compared, expected.size());
    // The file itself: every entry it names is there, base64 values decoded.
    const auto file = parseLdif(TestSupport::readFile(TestSupport::testdataPath("openldap/test.ldif")));
    // The file must hold at least 19 entries, and each DN it names must be among those the server
    // returned.
    ASSERT_GE(file.size(), 19u);
    const auto found = dnSet(expected);
    for (const auto& e : file) {
        EXPECT_TRUE(found.count(e.dn)) << e.dn;
    }
    const std::string barbara = "cn=Barbara Jensen,ou=Information Technology Division,ou=People,dc=example,dc=com";
    auto sn = client->Search(barbara, "(objectClass=*)", Scope::Base)->get_Item(0)->get_Attributes()->get_Item("sn");
    ASSERT_NE(sn, nullptr);
    // The leading and trailing spaces of the stored value survive intact.
    EXPECT_EQ(sn->get_Values()->get_Item(0)->get_BinaryValue(), bytesOf(" Jensen "));  // sn:: IEplbnNlbiA=
}

// ---- AddNewEntry ---------------------------------------------------------------------------------------

TEST_F(SearchTest, AddNewEntrySendsOneAddAndReturnsTheEntryAsTheServerHoldsIt) {
    const std::string dn = "cn=New Person," + base;
    NameValueCollection attributes;
    attributes.Add("objectClass", "inetOrgPerson");
    attributes.Add("cn", "New Person");
    attributes.Add("sn", "Person");
    attributes.Add("description", Strings{"one", "two"});
    // Joins cn despite the different case: its value follows "New Person" within one modification.
    attributes.Add("CN", "Newbie");  // joins cn
    api->clear();
    auto entry = client->AddNewEntry(dn, attributes);

    ASSERT_EQ(serverChanges().size(), 1u);
    const auto add = serverChanges()[0];
    EXPECT_EQ(add.function, "ldap_add_s");
    EXPECT_EQ(add.dn, dn);
    // Four modifications, all adds, in the order the names were first added.
    ASSERT_EQ(add.mods.size(), 4u);
    const std::pair<const char*, Strings> mods[] = {{"objectClass", {"inetOrgPerson"}},
                                                    {"cn", {"New Person", "Newbie"}},
                                                    {"sn", {"Person"}},
                                                    {"description", {"one", "two"}}};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(add.mods[i].op, LDAP_MOD_ADD) << i;
        EXPECT_EQ(add.mods[i].type, mods[i].first);
        EXPECT_EQ(add.mods[i].values, mods[i].second);
    }
    // Read back by one subtree search of the new DN for all attributes.
    ASSERT_EQ(searches(), 1u);
    const auto readBack = api->callsTo("ldap_search_ext_s").at(0);
    EXPECT_EQ(readBack.dn, dn);
    EXPECT_EQ(readBack.filter, "(objectClass=*)");
    EXPECT_EQ(readBack.scope, LDAP_SCOPE_SUBTREE);
    EXPECT_TRUE(readBack.attrsNull);
    EXPECT_FALSE(readBack.timeLimit.has_value());

    // The entry reports exactly what the server holds, including what it holds beyond what was sent.
    const auto held = serverEntry(dn);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(entry->get_DN(), held->dn);
    // The entry is compared with all that the server holds for it, not just with what was sent.
    EXPECT_EQ(triplesOf(*entry), triplesOf({*held}));
    // It writes through like any entry of a search.
    entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0)->set_StringValue("uno");
    auto description = serverValues(dn, "description");
    // Sorted because the server's value order is not relied on.
    std::sort(description.begin(), description.end());
    EXPECT_EQ(description, (std::vector<ByteArray>{bytesOf("two"), bytesOf("uno")}));
    entry->Delete();
    EXPECT_FALSE(serverEntry(dn).has_value());
    // After Delete, reading the entry's DN fails.
    TestSupport::expectDeleted([&] { (void)entry->get_DN(); });
}

TEST_F(SearchTest, AddNewEntryTakesABraceListOfTexts) {
    const std::string dn = "cn=Brace List," + base;
    NameValueCollection attributes;
    // The brace list gives objectClass two values; posixAccount needs the uid, uidNumber,
    // gidNumber and homeDirectory values added next.
    attributes.Add("objectClass", {"inetOrgPerson", "posixAccount"});
    attributes.Add("cn", "Brace List");
    attributes.Add("sn", {"List"});
    attributes.Add("uid", "brace");
    attributes.Add("uidNumber", "1234");
    attributes.Add("gidNumber", "1234");
    attributes.Add("homeDirectory", "/home/brace");
    client->AddNewEntry(dn, attributes);
    auto classes = serverValues(dn, "objectClass");
    std::sort(classes.begin(), classes.end());
    EXPECT_EQ(classes, (std::vector<ByteArray>{bytesOf("inetOrgPerson"), bytesOf("posixAccount")}));
    EXPECT_EQ(serverValues(dn, "sn"), std::vector<ByteArray>{bytesOf("List")});
}

TEST_F(SearchTest, AddNewEntryRefusedByTheServerReadsNothingBack) {
    addPerson("Taken", base);
    struct Case {
        const char* name;
        std::string dn;
        NameValueCollection attributes;
        int rc;
    };
    // Each case is a refusal from the server itself: schema violation, unknown type, duplicate DN
    // and missing parent.
    const Case cases[] = {
        {"required attribute missing",
         "cn=NoSn," + base,
         {{"objectClass", "inetOrgPerson"}, {"cn", "NoSn"}},
         LDAP_OBJECT_CLASS_VIOLATION},
        {"unknown attribute type",
         "cn=Odd," + base,
         {{"objectClass", "inetOrgPerson"}, {"cn", "Odd"}, {"sn", "O"}, {"noSuchAttributeType", "x"}},
         LDAP_UNDEFINED_TYPE},
        {"entry exists",
         "cn=Taken," + base,
         {{"objectClass", "inetOrgPerson"}, {"cn", "Taken"}, {"sn", "T"}},
         LDAP_ALREADY_EXISTS},
        {"parent missing",
         "cn=Orphan,ou=Nowhere," + base,
         {{"objectClass", "inetOrgPerson"}, {"cn", "Orphan"}, {"sn", "O"}},
         LDAP_NO_SUCH_OBJECT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server.ldapsearch(base, "sub", "(objectClass=*)");
        api->clear();
        expectRefused([&] { client->AddNewEntry(c.dn, c.attributes); }, c.rc);
        // The add is sent once, nothing is read back, and the whole tree printed before and after
        // is unchanged.
        EXPECT_EQ(api->count("ldap_add_s"), 1u);
        EXPECT_EQ(searches(), 0u);
        EXPECT_EQ(server.ldapsearch(base, "sub", "(objectClass=*)"), before);
    }
    // Injected: the refusal is reported the same way and nothing is read back.
    api->clear();
    // The first ldap_add_s fails with LDAP_INSUFFICIENT_ACCESS without reaching the server, as the
    // absent entry shows.
    api->failCall("ldap_add_s", 1, LDAP_INSUFFICIENT_ACCESS);
    expectRefused(
        [&] {
            client->AddNewEntry("cn=Injected," + base,
                                {{"objectClass", "inetOrgPerson"}, {"cn", "Injected"}, {"sn", "I"}});
        },
        LDAP_INSUFFICIENT_ACCESS);
    EXPECT_EQ(searches(), 0u);
    EXPECT_FALSE(serverEntry("cn=Injected," + base).has_value());
}

TEST_F(SearchTest, AnEntryCreatedButNotReadableIsReportedAndStaysOnTheServer) {
    auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
    // A user connection that, under the blind subtree, can add an entry but then finds nothing
    // when it searches for it.
    auto user = TestSupport::userClient(recording);
    // Takes the text after base's first three characters up to the first comma; for a base such as
    // "ou=Run1,dc=x" the DN becomes "cn=Unseen Run1," followed by the blind subtree.
    const std::string dn = "cn=Unseen " + base.substr(3, base.find(',') - 3) + "," + server.blindSubtree();
    recording->clear();
    expectLdapException(
        [&] {
            user->AddNewEntry(
                dn, {{"objectClass", "inetOrgPerson"}, {"cn", dn.substr(3, dn.find(',') - 3)}, {"sn", "Unseen"}});
        },
        std::string("The entry was created without errors, but it could not be retrieved from the directory."));
    // One add and one read-back search that found nothing; the entry is not removed and stays on
    // the server.
    EXPECT_EQ(recording->count("ldap_add_s"), 1u);
    EXPECT_EQ(recording->count("ldap_search_ext_s"), 1u);
    const auto held = serverEntry(dn);
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->values("sn"), std::vector<ByteArray>{bytesOf("Unseen")});
}

TEST_F(SearchTest, AddNewEntryRefusesBadArgumentsAndAMissingConnectionBeforeAnyCall) {
    const std::string dn = "cn=Never," + base;
    // Refused for an attribute with an empty name.
    NameValueCollection emptyName{{"objectClass", "inetOrgPerson"}, {"cn", "Never"}, {"sn", "N"}};
    emptyName.Add("", "x");
    NameValueCollection noValues{{"objectClass", "inetOrgPerson"}, {"cn", "Never"}, {"sn", "N"}};
    // Refused for an attribute given an empty list of values.
    noValues.Add("description", Strings{});
    for (const auto* attributes : {&emptyName, &noValues}) {
        api->clear();
        expectThrowsExactly<ArgumentException>([&] { client->AddNewEntry(dn, *attributes); });
        EXPECT_TRUE(api->calls().empty()) << api->calls().front().function;
    }
    client->Disconnect();
    api->clear();
    // Checked after Disconnect: refused as not connected, with no call and no entry created.
    expectNotConnected([&] {
        client->AddNewEntry(dn, {{"objectClass", "inetOrgPerson"}, {"cn", "Never"}, {"sn", "N"}});
    });
    EXPECT_TRUE(api->calls().empty()) << api->calls().front().function;
    EXPECT_FALSE(serverEntry(dn).has_value());
}

}  // namespace
}  // namespace Varnel::Ldap
