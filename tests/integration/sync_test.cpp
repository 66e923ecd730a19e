// Long because one server with four databases serves every case, and the follower, the writer and the session
// reader are shared by them all.
// Following changes with content synchronisation against slapd's syncprov: a follower that applies the events
// to a copy in memory must hold what a fresh search finds, after random adds, modifies, renames and deletes,
// in refresh-only runs resumed from cookies, in a persist session, across a server restart, and through a
// reload the server requires. Three databases show the three ways syncprov reports a refresh: with a session
// log (deletes as a set of entryUUIDs), without one (a present phase), and with no present phase allowed (a
// cookie it cannot serve is answered with e-syncRefreshRequired).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <malloc.h>

#include <varnel/ldap.hpp>
#include <varnel/ldap/testing/slapd.hpp>

#include "recording_ldap_api.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;

const std::string kLogged = "dc=logged,dc=test";    // syncprov with a session log
const std::string kPresent = "dc=present,dc=test";  // syncprov alone: refreshes use a present phase
const std::string kStrict = "dc=strict,dc=test";    // syncprov-nopresent: old cookies need a reload
const std::string kLog = "cn=log";                  // the strict database's log of changes
const std::string kPlain = "dc=plain,dc=test";      // no syncprov

std::string suffixLdif(const std::string& suffix) {
    const std::string dc = suffix.substr(3, suffix.find(',') - 3);
    return "dn: " + suffix + "\nobjectClass: dcObject\nobjectClass: organization\ndc: " + dc + "\no: " + dc +
           "\n\ndn: ou=people," + suffix + "\nobjectClass: organizationalUnit\nou: people\n\n" + "dn: ou=moved," +
           suffix + "\nobjectClass: organizationalUnit\nou: moved\n";
}

Testing::SlapdDatabase database(const std::string& suffix, std::vector<std::string> lines) {
    Testing::SlapdDatabase db;
    db.suffix = suffix;
    db.configLines = std::move(lines);
    db.ldif = {suffixLdif(suffix)};
    return db;
}

Testing::Slapd& server() {
    static Testing::Slapd* instance = [] {
        Testing::SlapdOptions options;
        options.tls = false;
        options.suffix = kLogged;
        options.globalConfigLines = {"moduleload syncprov", "moduleload accesslog"};
        options.configLines = {"index entryCSN,entryUUID eq", "overlay syncprov", "syncprov-sessionlog 10000"};
        options.ldif = {suffixLdif(kLogged)};
        options.databases.push_back(database(kPresent, {"index entryCSN,entryUUID eq", "overlay syncprov"}));
        Testing::SlapdDatabase log;
        log.suffix = kLog;
        log.configLines = {"index reqStart eq"};
        options.databases.push_back(log);
        options.databases.push_back(
            database(kStrict, {"index entryCSN,entryUUID eq", "overlay syncprov", "syncprov-nopresent TRUE",
                               "syncprov-reloadhint TRUE", "syncprov-sessionlog-source " + kLog, "overlay accesslog",
                               "logdb " + kLog, "logops writes", "logsuccess TRUE"}));
        options.databases.push_back(database(kPlain, {}));
        return new Testing::Slapd(std::move(options));  // lives to the end of the process
    }();
    return *instance;
}

/// Bound as the root DN of the database of `base` (each database has its own, cn=Manager,SUFFIX).
ConnectionOptions rootOptions(const std::string& base) {
    ConnectionOptions options;
    options.servers = {server().get_Uri()};
    options.bind = SimpleBind{"cn=Manager," + base, server().get_RootPassword()};
    options.reconnect = true;  // the server is restarted by some tests
    return options;
}

std::unique_ptr<Client> rootClient(const ConnectionOptions& options) {
    auto client = std::make_unique<Client>();
    client->Connect(options);
    return client;
}

std::unique_ptr<Client> rootClient(const std::string& base) { return rootClient(rootOptions(base)); }

/// An entry as the copy holds it: DN and every value, by attribute name in lower case.
struct Snapshot {
    std::string dn;
    std::map<std::string, std::multiset<std::string>> values;
    bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& snapshot, std::ostream* out) {
    *out << snapshot.dn << " (" << snapshot.values.size() << " attributes)";
}

Snapshot snapshotOf(Entry& entry) {
    Snapshot s;
    s.dn = entry.get_DN();
    for (const auto& attribute : *entry.get_Attributes()) {
        std::string name = attribute->get_Name();
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        if (name == "entryuuid") continue;
        for (const auto& value : *attribute->get_Values()) s.values[name].insert(value->get_StringValue());
    }
    return s;
}

using Content = std::map<std::string, Snapshot>;  // by entryUUID

/// What the server holds under `base`, by entryUUID.
Content serverContent(const std::string& base) {
    auto client = rootClient(base);
    SearchOptions options;
    options.attributes = {"*", "entryUUID"};
    Content content;
    const auto entries = client->Search(base, "(objectClass=*)", options);
    for (const auto& entry : *entries) {
        const std::string uuid =
            entry->get_Attributes()->get_Item("entryUUID")->get_Values()->get_Item(0)->get_StringValue();
        content[uuid] = snapshotOf(*entry);
    }
    return content;
}

/// A copy kept by the events of syncs, as a follower keeps one.
struct Follower {
    Content content;
    std::set<std::string> reported;  // since the refresh began: what a present phase's end keeps
    std::optional<ByteArray> cookie;
    std::map<SyncEventKind, int> seen;
    std::vector<std::string> faults;

    void apply(const SyncEvent& event) {
        ++seen[event.kind];
        switch (event.kind) {
            case SyncEventKind::Add:
            case SyncEventKind::Modify:
                content[event.entryUuid] = snapshotOf(*event.entry);
                reported.insert(event.entryUuid);
                break;
            case SyncEventKind::Present:
                if (!content.contains(event.entryUuid)) faults.push_back("present but unknown: " + event.dn);
                reported.insert(event.entryUuid);
                break;
            case SyncEventKind::Delete:
                content.erase(event.entryUuid);
                break;
            case SyncEventKind::PresentSet:
                reported.insert(event.entryUuids.begin(), event.entryUuids.end());
                break;
            case SyncEventKind::DeleteSet:
                for (const auto& uuid : event.entryUuids) content.erase(uuid);
                break;
            case SyncEventKind::PresentPhaseEnded:
                std::erase_if(content, [&](const auto& item) { return !reported.contains(item.first); });
                reported.clear();
                break;
            case SyncEventKind::RefreshRequired:
            case SyncEventKind::Reloading:
                content.clear();
                reported.clear();
                cookie.reset();
                break;
            case SyncEventKind::RefreshDone:
            case SyncEventKind::Resumed:
                reported.clear();
                break;
            case SyncEventKind::NewCookie:
            case SyncEventKind::Idle:
                break;
        }
        if (event.cookie) cookie = event.cookie;
    }

    /// A refresh-only run from the stored cookie.
    void refresh(Client& client, const std::string& base) {
        SyncOptions options;
        options.cookie = cookie;
        for (const SyncEvent& event : client.Sync(base, "(objectClass=*)", options)) apply(event);
    }
};

/// Random adds, modifies, renames, moves and deletes of people under `base`.
class Writer {
public:
    Writer(std::string base, unsigned seed)
        : m_base(std::move(base)),
          m_prefix("w" + std::to_string(seed) + "p"),
          m_random(seed),
          m_client(rootClient(m_base)) {}

    /// A new connection, after the server was restarted.
    void reconnect() { m_client = rootClient(m_base); }

    void run(int changes) {
        for (int i = 0; i < changes; ++i) change();
    }

    void change() {
        const int pick = static_cast<int>(m_random() % 10);
        if (m_people.size() < 5 || pick < 3) return add();
        const std::size_t index = m_random() % m_people.size();
        const std::string dn = m_people[index];
        if (pick < 7) {
            m_client->Modify(dn, {Modification::Replace("description", {"d" + std::to_string(m_random() % 1000)}),
                                  Modification::Add("telephoneNumber", {std::to_string(m_serial++)})});
        } else if (pick < 8) {
            const std::string rdn = "cn=" + m_prefix + std::to_string(m_serial++);
            const std::string parent = (m_random() % 2 == 0 ? "ou=moved," : "ou=people,") + m_base;
            m_client->Rename(dn, rdn, parent, true);
            m_people[index] = rdn + "," + parent;
        } else {
            m_client->Delete(dn);
            m_people.erase(m_people.begin() + static_cast<std::ptrdiff_t>(index));
        }
    }

    void add() {
        const std::string cn = m_prefix + std::to_string(m_serial++);
        const std::string dn = "cn=" + cn + ",ou=people," + m_base;
        NameValueCollection attributes;
        attributes.Add("objectClass", "person");
        attributes.Add("cn", cn);
        attributes.Add("sn", "S" + cn);
        (void)m_client->AddNewEntry(dn, attributes);
        m_people.push_back(dn);
    }

private:
    std::string m_base;
    std::string m_prefix;  // names of this writer's people
    std::mt19937 m_random;
    std::unique_ptr<Client> m_client;
    std::vector<std::string> m_people;
    int m_serial = 0;
};

/// A persist session read in stretches: each stretch follows until the session is idle once `done` says the
/// writer has finished.
class Session {
public:
    Session(Client& client, const std::string& base, const SyncOptions& options)
        : m_sync(client.Sync(base, "(objectClass=*)", options)) {}

    template <class Done>
    bool followUntilQuiet(Follower& follower, Done done) {
        if (m_started) {
            ++m_it;
        } else {
            m_it = m_sync.begin();
            m_started = true;
        }
        for (; m_it != std::default_sentinel; ++m_it) {
            follower.apply(*m_it);
            if (m_it->kind == SyncEventKind::Idle && done()) return true;
        }
        return false;
    }

    SyncStream& sync() noexcept { return m_sync; }

private:
    SyncStream m_sync;
    SyncStream::iterator m_it;
    bool m_started = false;
};

SyncOptions persistOptions(std::optional<ByteArray> cookie = std::nullopt) {
    SyncOptions options;
    options.mode = SyncMode::RefreshAndPersist;
    options.cookie = std::move(cookie);
    options.idleTimeout = 400ms;
    return options;
}

// The two ways syncprov reports what changed since a cookie: deletes as sets of entryUUIDs from its session log,
// or a present phase (unchanged entries listed, the rest gone).
TEST(SyncTest, RefreshOnlyRunsFromStoredCookiesKeepTheCopyExact) {
    for (const auto& [base, seed] : {std::pair{kLogged, 1U}, std::pair{kPresent, 2U}}) {
        SCOPED_TRACE(base);
        auto client = rootClient(base);
        Writer writer(base, seed);
        writer.run(30);
        Follower follower;
        follower.refresh(*client, base);
        EXPECT_EQ(follower.content, serverContent(base));
        for (int round = 0; round < 4; ++round) {
            writer.run(60);
            follower.refresh(*client, base);
            ASSERT_EQ(follower.content, serverContent(base)) << "round " << round;
        }
        EXPECT_TRUE(follower.faults.empty()) << follower.faults.front();
        if (base == kLogged) {
            EXPECT_GT(follower.seen[SyncEventKind::DeleteSet], 0);
        } else {
            EXPECT_GT(follower.seen[SyncEventKind::Present] + follower.seen[SyncEventKind::PresentSet], 0);
            EXPECT_GT(follower.seen[SyncEventKind::PresentPhaseEnded], 0);
        }
        // Nothing changed since the last cookie: nothing is sent again.
        const int added = follower.seen[SyncEventKind::Add];
        follower.refresh(*client, base);
        EXPECT_EQ(follower.seen[SyncEventKind::Add], added);
        EXPECT_EQ(follower.content, serverContent(base));
    }
}

TEST(SyncTest, PersistSessionFollowsChangesWhileTheyAreMade) {
    auto client = rootClient(kLogged);
    Writer writer(kLogged, 3);
    writer.run(20);
    Follower follower;
    std::atomic<bool> written = false;
    Session session(*client, kLogged, persistOptions());
    SyncStream& sync = session.sync();
    std::jthread writing([&] {
        writer.run(300);
        written = true;
    });
    ASSERT_TRUE(session.followUntilQuiet(follower, [&] { return written.load(); }));
    EXPECT_EQ(follower.content, serverContent(kLogged));
    EXPECT_EQ(follower.seen[SyncEventKind::RefreshDone], 1);
    EXPECT_GT(follower.seen[SyncEventKind::Modify], 0);
    EXPECT_GT(follower.seen[SyncEventKind::Delete], 0);
    EXPECT_TRUE(sync.get_IsRefreshDone());
    EXPECT_EQ(sync.get_Cookie(), follower.cookie);

    // A later run from the stored cookie gets only what changed since.
    sync.Abandon();
    writer.run(40);
    follower.refresh(*client, kLogged);
    EXPECT_EQ(follower.content, serverContent(kLogged));
}

TEST(SyncTest, ServerRestartedMidSessionIsResumedFromTheLastCookie) {
    auto client = rootClient(kPresent);
    Writer writer(kPresent, 4);
    writer.run(30);
    Follower follower;
    SyncOptions options = persistOptions();
    options.reconnect = true;
    Session session(*client, kPresent, options);
    std::atomic<bool> written = false;
    std::jthread first([&] {
        writer.run(100);
        written = true;
    });
    ASSERT_TRUE(session.followUntilQuiet(follower, [&] { return written.load(); }));
    first.join();
    // Changes the session has not read yet, then the server goes away and comes back, then more changes.
    writer.run(50);
    server().Restart();
    Writer after(kPresent, 5);
    after.run(50);
    ASSERT_TRUE(session.followUntilQuiet(follower, [] { return true; }));
    EXPECT_EQ(follower.seen[SyncEventKind::Resumed], 1);
    EXPECT_TRUE(follower.faults.empty()) << follower.faults.front();
    EXPECT_EQ(follower.content, serverContent(kPresent));
    // The client's connection was made again and serves other requests too.
    EXPECT_NO_THROW((void)client->Search(kPresent, "(objectClass=*)", Scope::Base));
}

TEST(SyncTest, ACookieTheServerNoLongerAcceptsLeadsToAFullReload) {
    auto client = rootClient(kStrict);
    Writer writer(kStrict, 6);
    Follower follower;
    follower.refresh(*client, kStrict);
    writer.run(60);
    // A copy kept by a cookie older than anything the server's log of changes holds (stored long ago): the
    // server cannot tell what changed since, and may not fall back to a present phase. The copy holds
    // something stale, which a reload must not keep.
    const std::string ancient = "rid=000,csn=20000101000000.000000Z#000000#000#000000";
    const ByteArray old(ancient.begin(), ancient.end());
    follower.cookie = old;
    follower.content.begin()->second.dn = "cn=stale";

    // The range says so and ends; the caller starts again without a cookie.
    follower.refresh(*client, kStrict);
    EXPECT_EQ(follower.seen[SyncEventKind::RefreshRequired], 1);
    EXPECT_EQ(follower.seen[SyncEventKind::RefreshDone], 1);  // only the first run's: the range ended there
    EXPECT_FALSE(follower.cookie);
    follower.refresh(*client, kStrict);
    EXPECT_EQ(follower.content, serverContent(kStrict));

    // The library starts again.
    SyncOptions options;
    options.cookie = old;
    options.reloadWhenRequired = true;
    follower.content.begin()->second.dn = "cn=stale";
    auto sync = client->Sync(kStrict, "(objectClass=*)", options);
    for (const SyncEvent& event : sync) follower.apply(event);
    EXPECT_EQ(follower.seen[SyncEventKind::Reloading], 1);
    EXPECT_EQ(follower.content, serverContent(kStrict));
    EXPECT_EQ(sync.get_Cookie(), follower.cookie);
}

TEST(SyncTest, OperationTimeoutDoesNotEndAnIdlePersistSession) {
    ConnectionOptions connect = rootOptions(kLogged);
    connect.operationTimeout = 150ms;
    auto client = rootClient(connect);
    SyncOptions options = persistOptions();
    options.idleTimeout = 600ms;
    Writer writer(kLogged, 7);
    writer.run(5);
    Follower follower;
    int idle = 0;
    for (const SyncEvent& event : client->Sync(kLogged, "(objectClass=*)", options)) {
        follower.apply(event);
        if (event.kind == SyncEventKind::Idle && ++idle == 2) writer.run(1);  // well past the operation timeout
        if (event.kind == SyncEventKind::Add || event.kind == SyncEventKind::Modify ||
            event.kind == SyncEventKind::Delete) {
            if (idle >= 2) break;  // the change made while the session was idle came
        }
    }
    EXPECT_EQ(idle, 2);
    EXPECT_EQ(follower.content, serverContent(kLogged));
}

TEST(SyncTest, LeavingTheLoopAbandonsTheSessionAndTheClientGoesOn) {
    auto recording = std::make_shared<TestSupport::RecordingLdapApi>();
    auto client = TestSupport::newClient(recording);
    client->Connect(rootOptions(kLogged));
    {
        auto sync = client->Sync(kLogged, "(objectClass=*)", persistOptions());
        for (const SyncEvent& event : sync) {
            if (event.kind == SyncEventKind::RefreshDone) break;
        }
        EXPECT_THROW((void)sync.begin(), InvalidOperationException);
    }
    // The sync's search carried the sync request as a critical control, and leaving the loop abandoned it.
    const auto searches = recording->callsTo("ldap_search_ext");
    ASSERT_EQ(searches.size(), 1U);
    EXPECT_EQ(searches[0].controls, std::vector<std::string>{"!1.3.6.1.4.1.4203.1.9.1.1"});
    const auto abandons = recording->callsTo("ldap_abandon_ext");
    ASSERT_EQ(abandons.size(), 1U);
    EXPECT_EQ(abandons[0].msgid, searches[0].msgid);
    // The same client searches and follows again at once.
    EXPECT_NO_THROW((void)client->Search(kLogged, "(objectClass=*)", Scope::Base));
    Follower follower;
    follower.refresh(*client, kLogged);
    EXPECT_EQ(follower.content, serverContent(kLogged));
}

TEST(SyncTest, ServerWithoutContentSynchronisationRefuses) {
    auto client = rootClient(kPlain);
    auto sync = client->Sync(kPlain, "(objectClass=*)");
    try {
        (void)sync.begin();
        FAIL() << "no refusal";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), static_cast<std::int32_t>(ResultCode::UnavailableCriticalExtension)) << e.what();
    }
    SyncOptions bad;
    bad.idleTimeout = -1ms;
    EXPECT_THROW((void)client->Sync(kLogged, "(objectClass=*)", bad), ArgumentException);
    EXPECT_THROW((void)client->Sync(kLogged, std::string("(cn=a\0b)", 8), {}), ArgumentException);
    EXPECT_THROW((void)client->Sync(kLogged, "(cn=a", {}), LdapNetworkLibraryException);  // libldap's own check
}

// The live heap (allocations not yet freed), as the allocator in use counts it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));
std::size_t liveHeapBytes() {
    if (&__sanitizer_get_current_allocated_bytes != nullptr) return __sanitizer_get_current_allocated_bytes();
    return mallinfo2().uordblks;
}

TEST(SyncTest, MemoryStaysFlatOverAHundredThousandChangesInAPersistSession) {
    constexpr int kChanges = 100'000;
    constexpr int kPeople = 20;
    auto client = rootClient(kLogged);
    std::string people;
    for (int i = 0; i < kPeople; ++i) {
        people += "dn: cn=flat" + std::to_string(i) + ",ou=people," + kLogged + "\nobjectClass: person\ncn: flat" +
                  std::to_string(i) + "\nsn: Flat\n\n";
    }
    server().Add(people);
    std::string changes;
    for (int i = 0; i < kChanges; ++i) {
        changes += "dn: cn=flat" + std::to_string(i % kPeople) + ",ou=people," + kLogged +
                   "\nchangetype: modify\nreplace: description\ndescription: change " + std::to_string(i) + "\n\n";
    }
    SyncOptions options = persistOptions();
    options.idleTimeout = 30s;
    Follower follower;
    auto sync = client->Sync(kLogged, "(cn=flat*)", options);
    std::optional<std::jthread> writer;
    int modified = 0;
    std::size_t early = 0;
    std::size_t late = 0;
    for (const SyncEvent& event : sync) {
        ASSERT_NE(event.kind, SyncEventKind::Idle) << "the changes stopped coming after " << modified;
        if (event.kind == SyncEventKind::RefreshDone) writer.emplace([&] { server().Modify(changes); });
        follower.apply(event);
        follower.reported.clear();
        if (event.kind != SyncEventKind::Modify) continue;
        if (++modified == kChanges / 10) early = liveHeapBytes();
        if (modified == kChanges) {
            late = liveHeapBytes();
            break;
        }
    }
    writer.reset();
    EXPECT_EQ(modified, kChanges);
    EXPECT_LT(late, early + 1024 * 1024) << "early " << early << ", late " << late;
    const Content expected = [] {
        Content all = serverContent(kLogged);
        std::erase_if(all, [](const auto& item) { return item.second.dn.rfind("cn=flat", 0) != 0; });
        return all;
    }();
    EXPECT_EQ(follower.content, expected);
}

}  // namespace
}  // namespace Varnel::Ldap
