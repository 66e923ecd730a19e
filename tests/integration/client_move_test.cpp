// Client moves: the client moved to carries on with the connection, the settings and the objects of earlier
// searches; the client moved from is disposed; moving into a client disposes what it held first.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <varnel/ldap.hpp>

#include "model_expectations.hpp"
#include "recording_ldap_api.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using TestSupport::expectDisposed;
using TestSupport::expectNotConnected;
using TestSupport::RecordingLdapApi;
using TestSupport::SlapdServer;

// Runs Client's move constructor and move assignment against the shared slapd server. Each
// client's libldap calls go through a RecordingLdapApi, so a test can tell which handle a call
// used. Each test builds a subtree holding Ann, moves a client made by the TestSupport helpers,
// and then checks three things. The moved-from client refuses work as disposed. The moved-to
// client keeps the connection, bind, settings, observer and the objects of earlier searches. A
// move into a connected client unbinds the handle it held. The recorder is cleared before the
// calls a test means to count.
class ClientMoveTest : public ::testing::Test {
protected:
    // One server serves every test; each test works under its own subtree from uniqueSubtree, so
    // its searches only see the entries it added.
    SlapdServer& server = SlapdServer::instance();
    // A fresh recorder per test; clients made by TestSupport with it record every libldap call,
    // read back through calls(), count(), functions() and callsTo().
    std::shared_ptr<RecordingLdapApi> api = std::make_shared<RecordingLdapApi>();

    /// A subtree holding one person, cn=Ann Move, with a description.
    std::string subtreeWithAnn(const std::string& label) {
        const std::string base = server.uniqueSubtree(label);
        // Ann starts with the description "before", and tests compare against that exact text to
        // show that no modify reached the server.
        server.ldapadd("dn: cn=Ann Move," + base +
                       "\nobjectClass: person\ncn: Ann Move\nsn: Move\ndescription: before\n");
        return base;
    }

    std::string descriptionOnServer(const std::string& dn) {
        // Only the description is asked for, and callers compare the whole text, e.g. "dn:
        // <dn>\ndescription: before\n\n", so an extra value also fails the check.
        return server.ldapsearch(dn, "base", "(objectClass=*)", {"description"});
    }
};

TEST_F(ClientMoveTest, TheClientMovedToSearchesAndTheOneMovedFromRefusesEverythingAsDisposed) {
    const std::string base = subtreeWithAnn("move-from");
    const std::string ann = "cn=Ann Move," + base;
    // Filled anew in each loop pass before the move, so the Batch entries below act on an Entry
    // from the source's search; the shared_ptr keeps it alive after the source is reset.
    std::shared_ptr<Entry> found;  // Ann, found by the client moved from before the move
    // Every operation of a client; each value is dropped ((void)): only its refusal counts.
    using Op = std::function<void(Client&)>;
    const std::string h = server.host();
    const int p = server.port();
    // Covers each public overload of Client plus the free Batch and ApplyLdif that take one.
    // Several of these would change the server (Modify, AddNewEntry, ModifyPassword, the LDIF
    // delete), so the server checks after the loop show that none got through.
    const std::pair<const char*, Op> operations[] = {
        {"About", [](Client& c) { (void)c.About(); }},
        {"Connect(server)", [&](Client& c) { c.Connect(h); }},
        {"Connect(server, ssl)", [&](Client& c) { c.Connect(h, false); }},
        {"Connect(server, user, password)", [&](Client& c) { c.Connect(h, server.rootDn(), server.rootPassword()); }},
        {"Connect(server, user, password, ssl)", [&](Client& c) { c.Connect(h, "", "", false); }},
        {"Connect(server, port, user, password)", [&](Client& c) { c.Connect(h, p, "", ""); }},
        {"Connect(server, port, user, password, ssl)", [&](Client& c) { c.Connect(h, p, "", "", false); }},
        {"Connect(options)", [&](Client& c) { c.Connect(ConnectionOptions{.servers = {server.uri()}}); }},
        {"Disconnect", [](Client& c) { c.Disconnect(); }},
        {"set_RequestObserver", [](Client& c) { c.set_RequestObserver([](const RequestRecord&) {}); }},
        {"WhoAmI", [](Client& c) { (void)c.WhoAmI(); }},
        {"Search(base, filter)", [&](Client& c) { (void)c.Search(base, "(objectClass=*)"); }},
        {"Search(..., scope)", [&](Client& c) { (void)c.Search(base, "(objectClass=*)", Scope::Base); }},
        {"Search(..., attributes)", [&](Client& c) { (void)c.Search(base, "(cn=*)", Scope::Base, {"cn"}); }},
        {"Search(..., timeout)", [&](Client& c) { (void)c.Search(base, "(cn=*)", Scope::Base, {}, 5); }},
        {"Search(..., ignoreSizeLimitError)",
         [&](Client& c) { (void)c.Search(base, "(cn=*)", Scope::Base, {}, 0, true); }},
        {"Search(options)", [&](Client& c) { (void)c.Search(base, "(cn=*)", SearchOptions{.pageSize = 10}); }},
        {"SearchStream", [&](Client& c) { (void)c.SearchStream(base, "(cn=*)"); }},
        {"AddNewEntry",
         [&](Client& c) {
             (void)c.AddNewEntry("cn=Never," + base, {{"objectClass", "person"}});
         }},
        {"Modify", [&](Client& c) { c.Modify(ann, {Modification::Replace("description", {"moved-from"})}); }},
        {"Compare", [&](Client& c) { (void)c.Compare(ann, "cn", std::string("Ann Move")); }},
        {"ModifyPassword", [&](Client& c) { (void)c.ModifyPassword(ann, std::nullopt, std::string("x-secret")); }},
        {"GetRootDse", [](Client& c) { (void)c.GetRootDse(); }},
        {"GetSchema", [](Client& c) { (void)c.GetSchema(); }},
        {"get_ConnectedVersion", [](Client& c) { (void)c.get_ConnectedVersion(); }},
        {"get_ProtocolVersion", [](Client& c) { (void)c.get_ProtocolVersion(); }},
        {"set_ProtocolVersion", [](Client& c) { c.set_ProtocolVersion(ProtocolVersion::Version2); }},
        {"get_Encoding", [](Client& c) { (void)c.get_Encoding(); }},
        {"set_Encoding", [](Client& c) { c.set_Encoding(Encoding::UTF8()); }},
        {"get_SearchSizeLimit", [](Client& c) { (void)c.get_SearchSizeLimit(); }},
        {"set_SearchSizeLimit", [](Client& c) { c.set_SearchSizeLimit(7); }},
        {"get_SortLocale", [](Client& c) { (void)c.get_SortLocale(); }},
        {"set_SortLocale", [](Client& c) { c.set_SortLocale("sv_SE"); }},
        {"Batch::Modify", [&](Client& c) { Batch(c).Modify(ann, {Modification::Replace("description", {"x"})}); }},
        {"Batch::Modify(entry)",
         [&](Client& c) { Batch(c).Modify(*found, {Modification::Replace("description", {"x"})}); }},
        {"Batch::Delete(entry)", [&](Client& c) { Batch(c).Delete(*found); }},
        {"Batch::Run",
         [&](Client& c) {
             // Even an empty batch is refused, whether at construction from the moved-from client
             // or at Run, since both sit inside the refused call.
             Batch batch(c);
             (void)batch.Run();
         }},
        {"ApplyLdif",
         [&](Client& c) {
             // This LDIF would replace Ann's description with x; the final description check shows
             // it was not applied.
             std::istringstream in("dn: " + ann + "\nchangetype: modify\nreplace: description\ndescription: x\n-\n");
             ApplyLdif(c, in);
         }},
        {"ApplyLdif with options",
         [&](Client& c) {
             // Asking ApplyLdif to continue past failing records must not carry it past the
             // disposed guard; Ann still being found after the loop shows the delete never ran.
             std::istringstream in("dn: " + ann + "\nchangetype: delete\n");
             (void)ApplyLdif(c, in, LdifApplyOptions{.continueOnError = true});
         }},
    };
    // A fresh source per operation, each connected and having searched just before the move, so
    // one operation's refusal cannot stand in for another's.
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        auto source = TestSupport::rootClient(api);
        // The search runs on the source, so found belongs to the connection that taken then
        // inherits.
        found = source->Search(ann, "(objectClass=*)", Scope::Base)->get_Item(0);
        // The source object still exists inside the unique_ptr, in the moved-from state the checks
        // below exercise.
        Client taken(std::move(*source));
        // From here, any recorded call came from the refused operation or from taken.
        api->clear();
        expectDisposed([&, &call = operation] { call(*source); }, name);
        // gtest builds the message only when the list is non-empty, so front() names the first
        // call that got past the guard.
        EXPECT_TRUE(api->calls().empty()) << "first call: " << api->calls().front().function;
        // Dispose, even twice, is the one call a moved-from client accepts without throwing.
        EXPECT_NO_THROW(source->Dispose());
        EXPECT_NO_THROW(source->Dispose());
        // The client moved to holds the connection, bound as before.
        EXPECT_EQ(taken.WhoAmI(), "dn:" + server.rootDn());
        EXPECT_EQ(taken.Search(base, "(cn=Ann Move)")->get_Count(), 1);
        // Destroying the moved-from Client must release nothing that taken uses, as the search
        // after it shows.
        source.reset();  // destroying the moved-from client leaves the connection to the client moved to
        EXPECT_EQ(taken.Search(ann, "(objectClass=*)", Scope::Base)->get_Count(), 1);
    }
    // Nothing reached the server from a moved-from client.
    EXPECT_EQ(descriptionOnServer(ann), "dn: " + ann + "\ndescription: before\n\n");
    // An empty ldapsearch text means the entry AddNewEntry would have made does not exist.
    EXPECT_EQ(server.ldapsearch("cn=Never," + base, "base", "(objectClass=*)"), "");
}

TEST_F(ClientMoveTest, ObjectsOfSearchesMadeBeforeTheMoveKeepWorkingOnTheClientMovedTo) {
    const std::string base = subtreeWithAnn("move-objects");
    const std::string ann = "cn=Ann Move," + base;
    auto source = TestSupport::rootClient(api);
    // Ann is the subtree's only child, so a one-level search finds just her and item 0 is her
    // entry; only cn and description are fetched.
    auto people = source->Search(base, "(cn=Ann Move)", Scope::OneLevel, {"cn", "description"});
    auto entry = people->get_Item(0);
    auto description = entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);

    Client taken(std::move(*source));
    // From here only taken and the search objects refer to the connection.
    source.reset();

    // Written through the moved connection, and followed in memory.
    description->set_StringValue("after the move");
    EXPECT_EQ(description->get_StringValue(), "after the move");
    // The server has the new value, so the write went through the connection taken now owns; the
    // recorder shows it as a single ldap_modify_ext_s.
    EXPECT_EQ(descriptionOnServer(ann), "dn: " + ann + "\ndescription: after the move\n\n");
    EXPECT_TRUE(entry->Compare("description", std::string("after the move")));
    EXPECT_EQ(api->callsTo("ldap_modify_ext_s").size(), 1u);

    // It is the same connection: once the client moved to disconnects, the objects have none.
    taken.Disconnect();
    // A write refused for want of a connection leaves the in-memory value as it was, as the next
    // check shows.
    expectNotConnected([&] { description->set_StringValue("after the disconnect"); }, "set_StringValue");
    EXPECT_EQ(description->get_StringValue(), "after the move");
    taken.Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    // The objects reach the server again after taken reconnects, so they follow the client's
    // connection rather than the handle they were made on.
    description->set_StringValue("reconnected");
    EXPECT_EQ(descriptionOnServer(ann), "dn: " + ann + "\ndescription: reconnected\n\n");
}

TEST_F(ClientMoveTest, SettingsAndTheObserverMoveWithTheClientAndANeverConnectedOneStaysUnconnected) {
    const std::string base = subtreeWithAnn("move-settings");
    // A never-connected client, so only settings and the observer can move, not a handle.
    auto source = TestSupport::newClient(api);
    source->set_SearchSizeLimit(7);
    source->set_ProtocolVersion(ProtocolVersion::Version2);
    source->set_Encoding(Encoding::ForName("ISO-8859-1"));
    source->set_SortLocale("sv_SE");
    std::vector<RequestRecord> records;
    // The records vector is captured by reference, so it still fills after the observer has moved
    // to taken.
    source->set_RequestObserver([&](const RequestRecord& r) { records.push_back(r); });

    Client taken(std::move(*source));
    // Even a plain getter is refused on the moved-from client.
    expectDisposed([&] { (void)source->get_SearchSizeLimit(); });
    EXPECT_EQ(taken.get_SearchSizeLimit(), 7);
    EXPECT_EQ(taken.get_ProtocolVersion(), ProtocolVersion::Version2);
    EXPECT_EQ(taken.get_Encoding().get_Name(), Encoding::ForName("ISO-8859-1").get_Name());
    EXPECT_EQ(taken.get_SortLocale(), "sv_SE");
    // Settings moved but no connection did, so taken refuses the search as not connected rather
    // than as disposed.
    expectNotConnected([&] { (void)taken.Search(base, "(objectClass=*)"); });

    taken.set_ProtocolVersion(ProtocolVersion::Version3);
    // The version is set back to 3 just before connecting, and the connected version follows the
    // setting at Connect time, not the moved value.
    taken.Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
    EXPECT_EQ(taken.get_ConnectedVersion(), ProtocolVersion::Version3);
    EXPECT_EQ(taken.Search(base, "(cn=Ann Move)")->get_Count(), 1);
    // The observer set on the client moved from reports the requests of the client moved to.
    ASSERT_FALSE(records.empty());
    // The last record is taken's search, with the search base as its dn.
    EXPECT_EQ(records.back().operation, "search");
    EXPECT_EQ(records.back().dn, base);
}

TEST_F(ClientMoveTest, MovingIntoAConnectedClientUnbindsWhatItHeldFirst) {
    const std::string base = subtreeWithAnn("move-assign");
    const std::string ann = "cn=Ann Move," + base;
    // The target gets its own recorder, so its old handle's calls stay apart from the source's
    // calls in api.
    auto targetApi = std::make_shared<RecordingLdapApi>();
    auto target = TestSupport::rootClient(targetApi);
    // An object of the target's search keeps its connection object alive: only the move's Dispose unbinds it.
    auto held = target->Search(ann, "(objectClass=*)", Scope::Base)->get_Item(0);
    auto heldValue = held->get_Attributes()->get_Item("description")->get_Values()->get_Item(0);
    // Bound as the ordinary user, so WhoAmI shows whose connection the target ends up with.
    auto source = TestSupport::userClient(api);

    targetApi->clear();
    api->clear();
    *target = std::move(*source);
    // The assignment's only call on the target's old handle is one ldap_unbind, and none is made
    // on the source's handle, which is handed over without a new bind.
    EXPECT_EQ(targetApi->functions(), std::vector<std::string>{"ldap_unbind"});
    EXPECT_TRUE(api->calls().empty()) << "first call: " << api->calls().front().function;

    // The target now is the source: bound as the ordinary user, on the source's connection.
    EXPECT_EQ(target->WhoAmI(), "dn:" + server.userDn());
    EXPECT_EQ(target->Search(base, "(cn=Ann Move)")->get_Count(), 1);
    // The WhoAmI went through the source's recorder, i.e. on the handle that came with the move.
    EXPECT_EQ(api->count("ldap_whoami_s"), 1u);
    EXPECT_EQ(targetApi->count("ldap_whoami_s"), 0u);
    expectDisposed([&] { (void)source->WhoAmI(); });

    // What the target held was disposed as Dispose does: memory reads, server calls have no connection.
    EXPECT_EQ(held->get_DN(), ann);
    EXPECT_EQ(heldValue->get_StringValue(), "before");
    expectNotConnected([&] { heldValue->set_StringValue("through the old connection"); });
    EXPECT_EQ(descriptionOnServer(ann), "dn: " + ann + "\ndescription: before\n\n");
    // The refused write made no modify call on the old handle, and the server keeps "before".
    EXPECT_EQ(targetApi->count("ldap_modify_ext_s"), 0u);
}

TEST_F(ClientMoveTest, AMovedFromOrDisposedClientTakesANewOneAndAMoveIntoItselfChangesNothing) {
    const std::string base = subtreeWithAnn("move-revive");
    auto source = TestSupport::rootClient(api);
    Client taken(std::move(*source));

    // Moved from, then given another client: usable again, holding the other's state.
    *source = Client();
    expectNotConnected([&] { (void)source->WhoAmI(); });
    source->Connect(server.host(), server.port(), server.userDn(), server.userPassword());
    EXPECT_EQ(source->WhoAmI(), "dn:" + server.userDn());
    // taken is untouched by what happens to source.
    EXPECT_EQ(taken.WhoAmI(), "dn:" + server.rootDn());

    // A disposed client moves as disposed; the client moved to is disposed, the moved-from one as well.
    taken.Dispose();
    // Moving a disposed client yields a disposed one, and the object moved from is refused as
    // disposed as well.
    Client disposed(std::move(taken));
    expectDisposed([&] { (void)disposed.WhoAmI(); });
    expectDisposed([&] { (void)taken.WhoAmI(); });
    // Move-assigning into a disposed client makes it usable again with source's connection, bound
    // as the user.
    disposed = std::move(*source);
    EXPECT_EQ(disposed.WhoAmI(), "dn:" + server.userDn());

    // Into itself: nothing changes, nothing is unbound.
    api->clear();
    Client& same = disposed;
    // A move into itself through a reference keeps the connection: no ldap_unbind is made, and
    // WhoAmI and the search still work.
    disposed = std::move(same);
    EXPECT_EQ(api->count("ldap_unbind"), 0u);
    EXPECT_EQ(disposed.WhoAmI(), "dn:" + server.userDn());
    EXPECT_EQ(disposed.Search(base, "(cn=Ann Move)")->get_Count(), 1);
}

TEST_F(ClientMoveTest, NoMoveFromOrIntoAClientWhileItsObserverReportsItsRequest) {
    // The request reported still uses the connection: neither client may release or hand it over.
    auto observed = TestSupport::rootClient(api);
    // The second client is made without the test's recorder; only observed's calls are recorded.
    auto other = TestSupport::userClient();
    std::vector<std::string> refusals;
    // The observer runs during observed's request (the WhoAmI below), and each of the three moves
    // involving observed is tried inside it.
    observed->set_RequestObserver([&](const RequestRecord&) {
        for (const auto& [name, move] : std::initializer_list<std::pair<const char*, std::function<void()>>>{
                 {"assign into", [&] { *observed = std::move(*other); }},
                 {"assign from", [&] { *other = std::move(*observed); }},
                 {"construct from", [&] { Client taken(std::move(*observed)); }},
             }) {
            // A move that goes through adds a failure; a refusal is kept with its message for the
            // checks after the request.
            try {
                move();
                ADD_FAILURE() << name << ": moved inside the observer";
            } catch (const InvalidOperationException& e) {
                refusals.push_back(std::string(name) + ": " + e.what());
            }
        }
    });
    EXPECT_EQ(observed->WhoAmI(), "dn:" + server.rootDn());
    // Exactly three refusals means the observer ran once, for the WhoAmI, and every move was
    // refused.
    ASSERT_EQ(refusals.size(), 3u);
    for (const std::string& refusal : refusals) {
        EXPECT_NE(refusal.find("Move cannot be called from the request observer"), std::string::npos) << refusal;
    }
    // Nothing changed: each client still has its own connection.
    observed->set_RequestObserver({});
    EXPECT_EQ(observed->WhoAmI(), "dn:" + server.rootDn());
    EXPECT_EQ(other->WhoAmI(), "dn:" + server.userDn());
}

}  // namespace
}  // namespace Varnel::Ldap
