// Long-lived connections: the server restarts under a connected client (slapd stopped and started again on
// the same port). With ConnectionOptions::reconnect the call that finds the connection lost fails and the
// next one connects and binds again, as the same user; without it every call fails, and none ever runs on a
// connection libldap might open by itself, unbound. TCP keepalive reaches each handle the client makes.
#include <gtest/gtest.h>

#include <ldap.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "client/client_access.hpp"
#include "directory_test.hpp"
#include "model/value_impl.hpp"
#include "recording_ldap_api.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;
using TestSupport::bytesOf;
using TestSupport::LdapCall;
using TestSupport::lowerAscii;
using TestSupport::RecordingLdapApi;

/// No libldap option may be set on a null handle: that would change libldap's defaults for the whole process.
void expectNoProcessWideOption(const RecordingLdapApi& api) {
    for (const LdapCall& call : api.callsTo("ldap_set_option")) {
        EXPECT_NE(call.ld, nullptr) << "option " << call.option << " set process-wide";
    }
}

/// Runs `call`, which must find the connection lost: LdapNetworkLibraryException with LDAP_SERVER_DOWN.
std::optional<LdapNetworkLibraryException> expectServerDown(const std::function<void()>& call,
                                                            const std::string& what) {
    try {
        call();
        ADD_FAILURE() << what << ": succeeded on a connection the server had closed";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), std::optional<std::int32_t>(LDAP_SERVER_DOWN)) << what << ": " << e.what();
        return e;
    } catch (const std::exception& e) {
        ADD_FAILURE() << what << ": " << typeid(e).name() << ": " << e.what();
    }
    return std::nullopt;
}

class ReconnectTest : public TestSupport::DirectoryTest {
protected:
    /// The ordinary user, who may write below ou=tests; anonymous clients may only read there.
    ConnectionOptions userOptions(bool reconnect) const {
        ConnectionOptions o;
        o.servers = {server.uri()};
        o.bind = SimpleBind{server.userDn(), server.userPassword()};
        o.connectTimeout = 5s;
        o.operationTimeout = 5s;
        o.reconnect = reconnect;
        return o;
    }
    std::shared_ptr<Value> descriptionOf(Client& c, const std::string& dn) {
        return c.Search(dn, "(objectClass=*)", Scope::Base)
            ->get_Item(0)
            ->get_Attributes()
            ->get_Item("description")
            ->get_Values()
            ->get_Item(0);
    }
    std::string identity() const { return "dn:" + lowerAscii(server.userDn()); }
};

// The call that finds the connection lost fails; the next connects and binds again with the same
// credentials, and objects of a search made before the restart write through the new connection. Only the
// bound user may make that write: an anonymous connection would be refused.
TEST_F(ReconnectTest, AfterARestartTheNextCallConnectsAndBindsAgain) {
    const std::string dn = addPerson("Restarted", base, "description: before\n");
    auto own = TestSupport::newClient(api);
    own->Connect(userOptions(true));
    auto value = descriptionOf(*own, dn);
    LDAP* before = ClientAccess::connection(*own)->GetLDAP();

    server.restart();
    api->clear();
    const auto e = expectServerDown([&] { (void)own->Search(dn, "(objectClass=*)", Scope::Base); }, "first search");
    if (e) {
        EXPECT_FALSE(e->get_OutcomeUnknown());  // a read
    }
    EXPECT_EQ(api->count("ldap_simple_bind_s"), 0u);  // nothing made again yet

    value->set_StringValue("after the restart");
    EXPECT_EQ(server.ldapsearch(dn, "base", "(objectClass=*)", {"description"}),
              "dn: " + dn + "\ndescription: after the restart\n\n");
    EXPECT_EQ(value->get_StringValue(), "after the restart");
    EXPECT_EQ(lowerAscii(own->WhoAmI()), identity());

    // One new handle, bound once, as the same user with the same password; the lost one was released.
    const auto inits = api->callsTo("ldap_initialize");
    ASSERT_EQ(inits.size(), 1u);
    EXPECT_EQ(inits[0].dn, server.uri());
    EXPECT_EQ(ClientAccess::connection(*own)->GetLDAP(), inits[0].returned);
    EXPECT_NE(inits[0].returned, nullptr);
    const auto binds = api->callsTo("ldap_simple_bind_s");
    ASSERT_EQ(binds.size(), 1u);
    EXPECT_EQ(binds[0].ld, inits[0].returned);
    EXPECT_EQ(binds[0].user, server.userDn());
    EXPECT_EQ(binds[0].password, server.userPassword());
    EXPECT_EQ(binds[0].result, LDAP_SUCCESS);
    const auto unbinds = api->callsTo("ldap_unbind");
    ASSERT_EQ(unbinds.size(), 1u);
    EXPECT_EQ(unbinds[0].ld, before);
    expectNoProcessWideOption(*api);
}

// A change that finds the connection lost may have been sent before the loss was noticed: its outcome is
// unknown, and the value says so; the next change, the same text, is sent on the new connection.
TEST_F(ReconnectTest, AChangeThatFindsTheConnectionLostHasAnUnknownOutcome) {
    const std::string dn = addPerson("LostChange", base, "description: before\n");
    auto own = TestSupport::newClient(api);
    own->Connect(userOptions(true));
    auto value = descriptionOf(*own, dn);

    server.restart();
    const auto e = expectServerDown([&] { value->set_StringValue("changed"); }, "first change");
    if (e) {
        EXPECT_TRUE(e->get_OutcomeUnknown());
    }
    EXPECT_TRUE(dynamic_cast<ValueImpl&>(*value).uncertain());
    EXPECT_EQ(value->get_StringValue(), "before");

    api->clear();
    value->set_StringValue("before");
    EXPECT_EQ(api->count("ldap_modify_ext_s"), 1u);
    EXPECT_FALSE(dynamic_cast<ValueImpl&>(*value).uncertain());
    EXPECT_EQ(server.ldapsearch(dn, "base", "(objectClass=*)", {"description"}),
              "dn: " + dn + "\ndescription: before\n\n");
}

// Without reconnect every later call reports the lost connection, however often it is made, and none runs
// on a new connection libldap might open by itself: that one would be unbound, and reads, which anyone may
// make here, would succeed as nobody. The classic Connect forms never reconnect either.
TEST_F(ReconnectTest, WithoutReconnectEveryCallReportsTheLostConnection) {
    const std::string dn = addPerson("NoReconnect", base, "description: before\n");
    const std::vector<std::pair<std::string, std::function<void(Client&)>>> connects = {
        {"ConnectionOptions", [&](Client& c) { c.Connect(userOptions(false)); }},
        {"classic form",
         [&](Client& c) { c.Connect(server.host(), server.port(), server.userDn(), server.userPassword()); }},
    };
    for (const auto& [name, connect] : connects) {
        SCOPED_TRACE(name);
        auto own = TestSupport::newClient(api);
        connect(*own);
        auto value = descriptionOf(*own, dn);

        server.restart();
        api->clear();
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            expectServerDown([&] { (void)own->Search(dn, "(objectClass=*)", Scope::Base); }, "search");
            expectServerDown([&] { (void)own->WhoAmI(); }, "who am I");
            expectServerDown([&] { value->set_StringValue("never written"); }, "change");
        }
        // No new handle, no bind: the client stays on the handle it lost until it connects again itself.
        EXPECT_EQ(api->count("ldap_initialize") + api->count("ldap_init"), 0u);
        EXPECT_EQ(api->count("ldap_simple_bind_s"), 0u);
        EXPECT_EQ(server.ldapsearch(dn, "base", "(objectClass=*)", {"description"}),
                  "dn: " + dn + "\ndescription: before\n\n");

        connect(*own);
        EXPECT_EQ(lowerAscii(own->WhoAmI()), identity());
        EXPECT_EQ(own->Search(dn, "(objectClass=*)", Scope::Base)->get_Count(), 1);
    }
}

// TCP keepalive for long-lived connections: each setting reaches the handle the client makes, the first one
// and every one a reconnect makes; zero keeps the system's setting and sets nothing.
TEST_F(ReconnectTest, KeepaliveReachesEveryHandleTheClientMakes) {
    struct Case {
        std::string name;
        Keepalive keepalive;
        std::vector<std::pair<int, int>> expected;  // option, value, in the order set
    };
    const Case cases[] = {
        {"all three",
         Keepalive{30s, 7s, 4},
         {{LDAP_OPT_X_KEEPALIVE_IDLE, 30}, {LDAP_OPT_X_KEEPALIVE_PROBES, 4}, {LDAP_OPT_X_KEEPALIVE_INTERVAL, 7}}},
        {"idle only", Keepalive{120s, 0s, 0}, {{LDAP_OPT_X_KEEPALIVE_IDLE, 120}}},
        {"none", Keepalive{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto own = TestSupport::newClient(api);
        auto options = userOptions(true);
        options.keepalive = c.keepalive;
        for (const bool reconnected : {false, true}) {
            SCOPED_TRACE(reconnected ? "after a reconnect" : "first connection");
            api->clear();
            if (!reconnected) {
                own->Connect(options);
            } else {
                server.restart();
                expectServerDown([&] { (void)own->WhoAmI(); }, "who am I");
                EXPECT_EQ(lowerAscii(own->WhoAmI()), identity());
            }
            const auto inits = api->callsTo("ldap_initialize");
            ASSERT_EQ(inits.size(), 1u);
            LDAP* handle = ClientAccess::connection(*own)->GetLDAP();
            EXPECT_EQ(inits[0].returned, handle);
            std::vector<std::pair<int, int>> set;
            for (const LdapCall& call : api->callsTo("ldap_set_option")) {
                if (call.option == LDAP_OPT_X_KEEPALIVE_IDLE || call.option == LDAP_OPT_X_KEEPALIVE_PROBES ||
                    call.option == LDAP_OPT_X_KEEPALIVE_INTERVAL) {
                    EXPECT_EQ(call.ld, handle);
                    EXPECT_EQ(call.result, LDAP_OPT_SUCCESS);
                    set.emplace_back(call.option, call.optionValue.value_or(-1));
                }
            }
            EXPECT_EQ(set, c.expected);
            // libldap holds them on the handle.
            for (const auto& [option, value] : c.expected) {
                int held = -1;
                EXPECT_EQ(::ldap_get_option(handle, option, &held), LDAP_OPT_SUCCESS);
                EXPECT_EQ(held, value) << "option " << option;
            }
            expectNoProcessWideOption(*api);
        }
    }
}

// A stream open when the connection was replaced went with the old connection: advancing it throws the lost
// connection, in every round, and never reads the new connection's answers, even when libldap gives the new
// handle the old one's address and message ids start again.
TEST_F(ReconnectTest, AStreamOfAReplacedConnectionNeverReadsTheNewOne) {
    for (const std::string cn : {"a0", "a1", "a2", "a3", "b0", "b1", "b2", "b3"}) addPerson(cn, base);
    SearchOptions options;
    options.scope = Scope::OneLevel;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        Client own;
        own.Connect(userOptions(true));
        EntryStream old = own.SearchStream(base, "(cn=a*)", options);
        auto it = old.begin();
        ASSERT_NE(it, old.end());
        ++it;
        ASSERT_NE(it, old.end());

        server.restart();
        expectServerDown([&] { (void)own.WhoAmI(); }, "who am I");
        EXPECT_EQ(lowerAscii(own.WhoAmI()), identity());
        EntryStream fresh = own.SearchStream(base, "(cn=b*)", options);

        expectServerDown([&] { ++it; }, "the old stream");
        EXPECT_TRUE(it == old.end());
        std::vector<std::string> names;
        for (const auto& entry : fresh)
            names.push_back(entry->get_Attributes()->get_Item("cn")->get_Values()->get_Item(0)->get_StringValue());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"b0", "b1", "b2", "b3"}));
        old.Abandon();
        EXPECT_EQ(lowerAscii(own.WhoAmI()), identity());
    }
}

}  // namespace
}  // namespace Varnel::Ldap
