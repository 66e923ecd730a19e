// Client::set_RequestObserver: one record per request the client sends, whatever path sent it (connect,
// StartTLS, bind, search, each kind of change, Who am I?), with the operation, the server, the DN, the
// result code and the time it took; refusals and failures carry their code. Passwords never appear in a
// record, and values only when the caller opted in. An observer cannot break a request.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ldap.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "directory_test.hpp"
#include "loopback.hpp"
#include "recording_ldap_api.hpp"
#include "slapd_fixture.hpp"
#include "test_client.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;
using TestSupport::lowerAscii;
using Records = std::vector<RequestRecord>;

std::vector<std::string> operationsOf(const Records& records) {
    std::vector<std::string> out;
    for (const auto& r : records) out.push_back(r.operation);
    return out;
}

/// Every text a record holds, for searching it.
std::vector<std::string> textsOf(const RequestRecord& r) {
    std::vector<std::string> texts{r.operation, r.server, r.dn, r.filter, r.newRdn, r.newParent};
    texts.insert(texts.end(), r.attributes.begin(), r.attributes.end());
    texts.insert(texts.end(), r.values.begin(), r.values.end());
    return texts;
}

/// Whether any record holds `secret` anywhere, also as part of a longer text.
bool anyRecordHolds(const Records& records, const std::string& secret) {
    for (const auto& r : records)
        for (const auto& t : textsOf(r))
            if (t.find(secret) != std::string::npos) return true;
    return false;
}

class ObserverTest : public TestSupport::DirectoryTest {
protected:
    ConnectionOptions rootOptions() const {
        ConnectionOptions o;
        o.servers = {server.uri()};
        o.bind = SimpleBind{server.rootDn(), server.rootPassword()};
        o.connectTimeout = 5s;
        o.operationTimeout = 5s;
        return o;
    }
    /// A client on the recording api whose observer appends to `records`.
    std::unique_ptr<Client> observedClient(bool includeValues = false) {
        auto c = TestSupport::newClient(api);
        c->set_RequestObserver([this](const RequestRecord& r) { records.push_back(r); }, includeValues);
        return c;
    }
    /// Runs `call` and returns the records it made; each took no longer than the call itself.
    Records recordsOf(const std::function<void()>& call) {
        records.clear();
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto took = std::chrono::steady_clock::now() - start;
        for (const auto& r : records) {
            EXPECT_GT(r.duration.count(), 0) << r.operation;
            EXPECT_LE(r.duration, took) << r.operation;
        }
        return records;
    }

    Records records;
};

// Each request path gives one record with its operation, the server, the DN it is about and its result.
TEST_F(ObserverTest, EachRequestIsRecordedOnceWithWhatItWasAbout) {
    const std::string person = addPerson("Observed", base, "description: before\n");
    auto own = observedClient();

    auto r = recordsOf([&] { own->Connect(rootOptions()); });
    ASSERT_EQ(operationsOf(r), (std::vector<std::string>{"connect", "bind"}));
    for (const auto& record : r) {
        EXPECT_EQ(record.server, server.uri());
        EXPECT_EQ(record.resultCode, LDAP_SUCCESS);
    }
    EXPECT_EQ(r[0].dn, "");
    EXPECT_EQ(r[1].dn, server.rootDn());

    std::shared_ptr<EntryCollection> found;
    r = recordsOf([&] { found = own->Search(base, "(cn=Observed)", Scope::SubTree, {"cn", "description"}); });
    ASSERT_EQ(operationsOf(r), std::vector<std::string>{"search"});
    EXPECT_EQ(r[0].dn, base);
    EXPECT_EQ(r[0].filter, "(cn=Observed)");
    EXPECT_EQ(r[0].attributes, (std::vector<std::string>{"cn", "description"}));
    EXPECT_EQ(r[0].resultCode, LDAP_SUCCESS);
    r = recordsOf([&] { (void)own->Search(base, std::nullopt, Scope::Base); });
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].filter, "(objectClass=*)");  // what an absent filter is sent as
    EXPECT_TRUE(r[0].attributes.empty());

    auto entry = found->get_Item(0);
    r = recordsOf(
        [&] { entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0)->set_StringValue("after"); });
    ASSERT_EQ(operationsOf(r), std::vector<std::string>{"modify"});
    EXPECT_EQ(r[0].dn, person);
    EXPECT_EQ(r[0].attributes, std::vector<std::string>{"description"});
    EXPECT_EQ(r[0].resultCode, LDAP_SUCCESS);
    EXPECT_TRUE(r[0].values.empty());

    const std::string added = "cn=Added," + base;
    std::shared_ptr<Entry> addedEntry;
    r = recordsOf([&] {
        addedEntry = own->AddNewEntry(added, {{"objectClass", "person"}, {"cn", "Added"}, {"sn", "Added"}});
    });
    ASSERT_EQ(operationsOf(r), (std::vector<std::string>{"add", "search"}));  // created, then read back
    EXPECT_EQ(r[0].dn, added);
    EXPECT_EQ(r[0].attributes, (std::vector<std::string>{"objectClass", "cn", "sn"}));
    EXPECT_EQ(r[1].dn, added);
    EXPECT_EQ(r[1].filter, "(objectClass=*)");

    const std::string unit = addUnit("Moved", base);
    std::vector<std::string> dns;  // the entry's DN before each change, as the library renders it
    r = recordsOf([&] {
        dns.push_back(addedEntry->get_DN());
        addedEntry->Rename("cn=Renamed");
        dns.push_back(addedEntry->get_DN());
        addedEntry->Move(unit);
        dns.push_back(addedEntry->get_DN());
        addedEntry->Delete();
    });
    ASSERT_EQ(operationsOf(r), (std::vector<std::string>{"rename", "rename", "delete"}));
    EXPECT_EQ(r[0].dn, added);
    EXPECT_EQ(r[0].newRdn, "cn=Renamed");
    EXPECT_EQ(r[0].newParent, "");
    EXPECT_EQ(r[1].newRdn, "cn=Renamed");
    EXPECT_EQ(r[1].newParent, unit);
    for (std::size_t i = 0; i < r.size(); ++i) {
        EXPECT_EQ(r[i].dn, dns.at(i));
        EXPECT_EQ(r[i].resultCode, LDAP_SUCCESS);
    }
    EXPECT_FALSE(serverEntry(dns.back()).has_value());

    r = recordsOf([&] { entry->get_Attributes()->get_Item("description")->Delete(); });
    ASSERT_EQ(operationsOf(r), std::vector<std::string>{"modify"});
    EXPECT_EQ(r[0].attributes, std::vector<std::string>{"description"});

    r = recordsOf([&] { (void)own->WhoAmI(); });
    ASSERT_EQ(operationsOf(r), std::vector<std::string>{"whoami"});
    EXPECT_EQ(r[0].resultCode, LDAP_SUCCESS);

    // StartTLS before the bind, and the classic Connect forms, go the same way.
    auto tls = rootOptions();
    tls.tls.mode = TlsMode::StartTls;
    tls.tls.caFile = server.caCertFile();
    r = recordsOf([&] { own->Connect(tls); });
    EXPECT_EQ(operationsOf(r), (std::vector<std::string>{"connect", "starttls", "bind"}));
    r = recordsOf([&] { own->Connect(server.host(), server.port(), server.userDn(), server.userPassword()); });
    ASSERT_EQ(operationsOf(r), (std::vector<std::string>{"connect", "bind"}));
    EXPECT_EQ(r[1].dn, server.userDn());
}

// A refused or failed request is recorded with its result code: the server's refusals, libldap's own
// failures, and a refusal the recording api injects without reaching the server.
TEST_F(ObserverTest, ARefusedRequestCarriesItsResultCode) {
    auto own = observedClient();
    struct Case {
        std::string name;
        std::string operation;
        int rc;
        std::function<void()> call;
    };
    const std::string closed = TestSupport::closedPortUri();
    const std::string outside = "cn=Barbara Jensen,ou=Information Technology Division,ou=People," + server.suffix();
    const Case cases[] = {
        {"wrong password", "bind", LDAP_INVALID_CREDENTIALS,
         [&] {
             auto o = rootOptions();
             o.bind = SimpleBind{server.userDn(), "not the password"};
             own->Connect(o);
         }},
        {"no such base", "search", LDAP_NO_SUCH_OBJECT,
         [&] {
             own->Connect(server.host(), server.port(), server.userDn(), server.userPassword());
             records.clear();
             (void)own->Search("ou=Nowhere," + base, "(objectClass=*)");  // refused: only its record counts
         }},
        {"write the user may not make", "modify", LDAP_INSUFFICIENT_ACCESS,
         [&] {
             auto entry = own->Search(outside, "(objectClass=*)", Scope::Base)->get_Item(0);
             records.clear();
             entry->get_Attributes()->Add("description", "not allowed");
         }},
        {"refused without reaching the server", "delete", LDAP_UNWILLING_TO_PERFORM,
         [&] {
             const std::string doomed = addPerson("Doomed", base);
             auto entry = own->Search(doomed, "(objectClass=*)", Scope::Base)->get_Item(0);
             records.clear();
             api->failServerChange(1, LDAP_UNWILLING_TO_PERFORM);
             entry->Delete();
         }},
        {"no server on the port", "connect", LDAP_SERVER_DOWN,
         [&] {
             auto o = rootOptions();
             o.servers = {closed};
             own->Connect(o);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        records.clear();
        EXPECT_THROW(c.call(), LdapNetworkLibraryException);
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back().operation, c.operation);
        EXPECT_EQ(records.back().resultCode, c.rc);
        EXPECT_EQ(records.back().server, c.operation == "connect" ? closed : server.uri());
    }
}

// Failover shows in the records: the server that refused the connection, then the one that took it.
TEST_F(ObserverTest, FailoverShowsWhichServersWereTried) {
    auto own = observedClient();
    auto o = rootOptions();
    const std::string closed = TestSupport::closedPortUri();
    o.servers = {closed, server.uri()};
    const Records r = recordsOf([&] { own->Connect(o); });
    ASSERT_EQ(operationsOf(r), (std::vector<std::string>{"connect", "connect", "bind"}));
    EXPECT_EQ(r[0].server, closed);
    EXPECT_EQ(r[0].resultCode, LDAP_SERVER_DOWN);
    EXPECT_EQ(r[1].server, server.uri());
    EXPECT_EQ(r[1].resultCode, LDAP_SUCCESS);
    EXPECT_EQ(r[2].server, server.uri());
}

// Passwords never reach a record, neither the bind's nor one a change sets; values only with includeValues.
TEST_F(ObserverTest, NoPasswordAndNoValueUnlessAskedFor) {
    const std::string bindPassword = server.rootPassword();
    const std::string newPassword = "new-user-password-ZQ7";
    const std::string valueText = "private value text K3";
    const std::string changedText = "changed private text M9";
    int n = 0;
    for (const bool includeValues : {false, true}) {
        SCOPED_TRACE(includeValues ? "values included" : "values left out");
        records.clear();
        auto own = observedClient(includeValues);
        own->Connect(rootOptions());
        own->Connect(server.host(), server.port(), server.rootDn(), server.rootPassword());
        const std::string dn = "cn=Secretive" + std::to_string(++n) + "," + base;
        auto entry = own->AddNewEntry(dn, {{"objectClass", "inetOrgPerson"},
                                           {"cn", "Secretive" + std::to_string(n)},
                                           {"sn", "Secretive"},
                                           {"description", valueText},
                                           {"userPassword", newPassword}});
        entry->get_Attributes()->get_Item("description")->get_Values()->get_Item(0)->set_StringValue(changedText);
        entry->get_Attributes()
            ->get_Item("userPassword")
            ->get_Values()
            ->get_Item(0)
            ->set_StringValue(newPassword + "2");
        (void)own->Search(base, "(description=*)");
        ASSERT_GE(records.size(), 8u);

        EXPECT_FALSE(anyRecordHolds(records, bindPassword));
        EXPECT_EQ(anyRecordHolds(records, valueText), includeValues);
        EXPECT_EQ(anyRecordHolds(records, changedText), includeValues);
        EXPECT_EQ(anyRecordHolds(records, newPassword), includeValues);  // a value like any other, opted in
        // The records of the changes name what they touched either way.
        bool named = false;
        for (const auto& r : records) {
            if (r.operation == "add") {
                named = true;
                EXPECT_EQ(r.attributes,
                          (std::vector<std::string>{"objectClass", "cn", "sn", "description", "userPassword"}));
                if (includeValues) {
                    EXPECT_EQ(r.values, (std::vector<std::string>{"inetOrgPerson", "Secretive" + std::to_string(n),
                                                                  "Secretive", valueText, newPassword}));
                }
            }
        }
        EXPECT_TRUE(named);
    }
}

// The observer is the caller's code: what it throws is ignored, and the request's outcome stands. It may
// remove or replace itself, and use the client, while it runs; its own requests are not reported.
TEST_F(ObserverTest, AnObserverCannotBreakARequest) {
    const std::string person = addPerson("Robust", base, "description: before\n");
    auto own = TestSupport::newClient(api);
    int calls = 0;
    own->set_RequestObserver([&](const RequestRecord&) {
        ++calls;
        throw std::runtime_error("observer failed");
    });
    own->Connect(rootOptions());
    auto value = own->Search(person, "(objectClass=*)", Scope::Base)
                     ->get_Item(0)
                     ->get_Attributes()
                     ->get_Item("description")
                     ->get_Values()
                     ->get_Item(0);
    value->set_StringValue("changed despite the observer");
    EXPECT_EQ(server.ldapsearch(person, "base", "(objectClass=*)", {"description"}),
              "dn: " + person + "\ndescription: changed despite the observer\n\n");
    EXPECT_EQ(calls, 4);  // connect, bind, search, modify

    own->set_RequestObserver([&](const RequestRecord&) {
        ++calls;
        throw 42;  // not even a std::exception
    });
    EXPECT_EQ(own->Search(person, "(objectClass=*)", Scope::Base)->get_Count(), 1);
    EXPECT_EQ(calls, 5);

    // An observer that uses the client: its Who am I? runs, unreported, and no report loops.
    Records seen;
    std::string identity;
    own->set_RequestObserver([&](const RequestRecord& r) {
        seen.push_back(r);
        identity = own->WhoAmI();
    });
    (void)own->Search(person, "(objectClass=*)", Scope::Base);
    EXPECT_EQ(operationsOf(seen), std::vector<std::string>{"search"});
    EXPECT_EQ(lowerAscii(identity), "dn:" + lowerAscii(server.rootDn()));

    // An observer that removes itself while it runs: the request completes, nothing more is reported.
    seen.clear();
    own->set_RequestObserver([&](const RequestRecord& r) {
        seen.push_back(r);
        own->set_RequestObserver({});
    });
    EXPECT_EQ(own->Search(person, "(objectClass=*)", Scope::Base)->get_Count(), 1);
    value->set_StringValue("unreported");
    EXPECT_EQ(operationsOf(seen), std::vector<std::string>{"search"});

    // Removed: nothing reported; set again: reported again, across a new Connect.
    seen.clear();
    own->set_RequestObserver([&](const RequestRecord& r) { seen.push_back(r); });
    own->set_RequestObserver(nullptr);
    own->Connect(rootOptions());
    EXPECT_TRUE(seen.empty());
    own->set_RequestObserver([&](const RequestRecord& r) { seen.push_back(r); });
    own->Connect(rootOptions());
    EXPECT_EQ(operationsOf(seen), (std::vector<std::string>{"connect", "bind"}));

    own->Dispose();
    TestSupport::expectDisposed([&] { own->set_RequestObserver({}); });
}

// An observer that tries to close, retire or reconnect its client while a request of that client is in
// progress is refused (InvalidOperationException): the request would otherwise go on with a handle that is no
// longer there. Whatever the request, nothing crashes, the request's outcome stands and the client stays
// connected. A reconnect waits until the observer has returned.
TEST_F(ObserverTest, AnObserverCannotCloseOrReplaceTheConnectionInUse) {
    const std::string person = addPerson("Reentrant", base, "description: before\n");
    struct Action {
        const char* name;
        std::function<void(Client&, const ConnectionOptions&)> run;
    };
    const Action actions[] = {
        {"Disconnect", [](Client& c, const ConnectionOptions&) { c.Disconnect(); }},
        {"Dispose", [](Client& c, const ConnectionOptions&) { c.Dispose(); }},
        {"Connect", [](Client& c, const ConnectionOptions& o) { c.Connect(o); }},
    };
    struct Operation {
        const char* name;
        std::function<void(Client&)> run;
    };
    SearchOptions paged;
    paged.pageSize = 1;
    const std::string missing = "cn=missing," + base;
    int step = 0;
    const Operation operations[] = {
        {"refused modify", [&](Client& c) { c.Modify(missing, {Modification::Replace("description", {"x"})}); }},
        {"modify",
         [&](Client& c) { c.Modify(person, {Modification::Replace("description", {"m" + std::to_string(++step)})}); }},
        {"search", [&](Client& c) { (void)c.Search(base, "(objectClass=*)"); }},
        {"paged search", [&](Client& c) { (void)c.Search(base, "(objectClass=*)", paged); }},
        {"stream",
         [&](Client& c) {
             for (const auto& e : c.SearchStream(base, "(objectClass=*)", paged)) (void)e;
         }},
        {"value change",
         [&](Client& c) {
             c.Search(person, "(objectClass=*)", Scope::Base)
                 ->get_Item(0)
                 ->get_Attributes()
                 ->get_Item("description")
                 ->get_Values()
                 ->get_Item(0)
                 ->set_StringValue("v" + std::to_string(++step));
         }},
        {"compare", [&](Client& c) { (void)c.Compare(person, "sn", std::string("Reentrant")); }},
        {"who am I", [](Client& c) { (void)c.WhoAmI(); }},
        {"add",
         [&](Client& c) {
             c.AddNewEntry("cn=added-" + std::to_string(++step) + "," + base,
                           {{"objectClass", "person"}, {"cn", "a"}, {"sn", "b"}});
         }},
        {"batch",
         [&](Client& c) {
             Batch batch(c);
             batch.Modify(person, {Modification::Replace("description", {"b" + std::to_string(++step)})});
             batch.Modify(missing, {Modification::Replace("description", {"x"})});
             (void)batch.Run();
         }},
    };
    for (const Action& action : actions) {
        for (const Operation& operation : operations) {
            SCOPED_TRACE(std::string(action.name) + " during " + operation.name);
            Client own;
            own.Connect(rootOptions());
            std::vector<std::string> refusals;
            int reports = 0;
            own.set_RequestObserver([&](const RequestRecord&) {
                ++reports;
                try {
                    action.run(own, rootOptions());
                    refusals.push_back("allowed");
                } catch (const InvalidOperationException&) {
                    refusals.push_back("refused");
                }
            });
            try {
                operation.run(own);
            } catch (const LdapException&) {
                // a refusal by the server is the operation's own outcome
            }
            own.set_RequestObserver({});
            EXPECT_GT(reports, 0);
            EXPECT_EQ(refusals, std::vector<std::string>(refusals.size(), "refused"));
            EXPECT_EQ(lowerAscii(own.WhoAmI()), "dn:" + lowerAscii(server.rootDn()));
        }
    }
}

}  // namespace
}  // namespace Varnel::Ldap
