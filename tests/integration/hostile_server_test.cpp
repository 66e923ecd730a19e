// What the library does when a server misbehaves in ways slapd never does on request: a paged search that
// never ends, a notice of disconnection in place of an answer, answers that lie about their encoding or stop
// half-way, a password modify answer without the password. Each server is a ScriptedServer on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "scripted_server.hpp"

using namespace Varnel::Ldap;
using namespace Varnel::Ldap::TestSupport;
using namespace std::chrono_literals;

namespace {

const std::string c_pagedOid = "1.2.840.113556.1.4.319";
const std::string c_passwordModifyOid = "1.3.6.1.4.1.4203.1.11.1";

ConnectionOptions optionsFor(const ScriptedServer& server, bool reconnect = false) {
    ConnectionOptions options;
    options.servers = {server.uri()};
    options.bind = SimpleBind{"cn=tester,dc=example,dc=com", "secret"};
    options.connectTimeout = 2s;
    options.operationTimeout = 2s;
    options.reconnect = reconnect;
    return options;
}

// The requests of operation `op` the server read.
std::vector<ScriptedRequest> requestsOf(const ScriptedServer& server, Op op) {
    std::vector<ScriptedRequest> out;
    for (const ScriptedRequest& request : server.requests()) {
        if (request.is(op)) out.push_back(request);
    }
    return out;
}

SearchOptions paged() {
    SearchOptions options;
    options.pageSize = 10;
    return options;
}

}  // namespace

// ---- a paged search that does not end ----------------------------------------------------------------------

// Each server answers every page; what it does with the cookie is the case. After 300 pages it ends the
// search, so that a library that does not notice fails the test instead of hanging it. (One cookie for every
// page is no loop by itself: Samba sends one for the whole result, each page with new entries.)
TEST(HostileServer, PagedSearchThatNeverEndsIsRefused) {
    struct Case {
        const char* name;
        bool entries;                     // each page holds an entry
        std::string (*cookie)(int page);  // the cookie of page `page`, from 1
    };
    const Case cases[] = {
        {"the same page again under the same cookie", true, [](int) { return std::string("same"); }},
        {"the same cookie again, empty pages", false, [](int) { return std::string("same"); }},
        {"two cookies in turn", true, [](int page) { return std::string(page % 2 ? "odd" : "even"); }},
        {"a new cookie with every empty page", false, [](int page) { return "page-" + std::to_string(page); }},
    };
    for (const Case& c : cases) {
        for (const bool stream : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (stream ? ", streamed" : ", one collection"));
            std::atomic<int> pages{0};
            ScriptedServer server([&](Session& session, const ScriptedRequest& request) {
                if (!request.is(Op::Search) || request.control(c_pagedOid) == nullptr) {
                    return answerPlainly(session, request);
                }
                const int page = ++pages;
                if (c.entries) {
                    // Under one cookie the same page again; under cookies in turn, new entries each time.
                    const std::string cn = c.cookie(1) == c.cookie(2) ? "p" : "p" + std::to_string(page);
                    session.send(searchEntry(request.messageId, "cn=" + cn + ",dc=example,dc=com", {{"cn", {cn}}}));
                }
                const std::string cookie = page >= 300 ? std::string() : c.cookie(page);
                session.send(searchDone(request.messageId, 0, {control(c_pagedOid, pagedResultsValue(0, cookie))}));
            });
            Client client;
            client.Connect(optionsFor(server));
            try {
                if (stream) {
                    for (const auto& entry : client.SearchStream("dc=example,dc=com", "(cn=*)", paged())) {
                        (void)entry;
                    }
                } else {
                    (void)client.Search("dc=example,dc=com", "(cn=*)", paged());
                }
                ADD_FAILURE() << "the search ended only when the server ended it, after " << pages << " pages";
            } catch (const LdapException& e) {
                EXPECT_NE(std::string(e.what()).find("paged"), std::string::npos) << e.what();
            }
            EXPECT_LT(pages.load(), 300);
            // The connection is still usable.
            EXPECT_EQ(client.Search("", "(objectClass=*)", Scope::Base)->get_Count(), 1);
        }
    }
}

// ---- a notice of disconnection ----------------------------------------------------------------------------

// A change answered by a notice of disconnection may or may not have been applied (RFC 4511 4.4.1); with
// reconnect, the call that met the notice fails, and the next one connects again.
TEST(HostileServer, ChangeAnsweredByANoticeOfDisconnectionHasAnUnknownOutcome) {
    ScriptedServer server([](Session& session, const ScriptedRequest& request) {
        if (request.is(Op::Modify) && session.number() == 0) {
            session.send(noticeOfDisconnection());
            return session.close();
        }
        if (request.is(Op::Modify)) return session.send(modifyResponse(request.messageId));
        answerPlainly(session, request);
    });
    Client client;
    client.Connect(optionsFor(server, true));
    try {
        client.Modify("cn=x,dc=example,dc=com", {Modification::Replace("description", {"changed"})});
        FAIL() << "a modify answered by a notice of disconnection succeeded";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_TRUE(e.get_OutcomeUnknown()) << e.what() << " (code " << e.get_ResultCode().value_or(0) << ")";
    }
    // The next call connects again and runs.
    client.Modify("cn=x,dc=example,dc=com", {Modification::Replace("description", {"changed"})});
    EXPECT_EQ(server.connections(), 2);

    // A batch, which takes the answers of any request, is handed the notice itself: unknown too.
    ScriptedServer closing([](Session& session, const ScriptedRequest& request) {
        if (request.is(Op::Modify)) {
            session.send(noticeOfDisconnection());
            return session.close();
        }
        answerPlainly(session, request);
    });
    client.Connect(optionsFor(closing));
    Batch batch(client);
    batch.Modify("cn=x,dc=example,dc=com", {Modification::Replace("description", {"batched"})});
    const auto results = batch.Run();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].outcome, BatchOutcome::Unknown);
    EXPECT_EQ(results[0].resultCode, -1);  // LDAP_SERVER_DOWN
}

// ---- password modify without a readable generated password -----------------------------------------------

TEST(HostileServer, GeneratedPasswordThatCannotBeReadSaysThePasswordChanged) {
    struct Case {
        const char* name;
        std::optional<std::string> value;  // the response value
    };
    const Case cases[] = {
        {"no response value", std::nullopt},
        {"an empty generated password", ber::sequence({ber::octets("", 0x80)})},
        {"not a SEQUENCE", ber::octets("new-password")},
        {"a truncated SEQUENCE", ber::sequence({ber::octets("new-password", 0x80)}).substr(0, 6)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server([&](Session& session, const ScriptedRequest& request) {
            if (request.is(Op::Extended) && request.name == c_passwordModifyOid) {
                return session.send(extendedResponse(request.messageId, 0, std::nullopt, c.value));
            }
            answerPlainly(session, request);
        });
        Client client;
        client.Connect(optionsFor(server));
        try {
            const auto generated = client.ModifyPassword("cn=x,dc=example,dc=com", std::nullopt, std::nullopt);
            ADD_FAILURE() << "returned " << (generated ? "'" + *generated + "'" : std::string("nothing"));
        } catch (const LdapException& e) {
            const std::string message = e.what();
            EXPECT_NE(message.find("changed"), std::string::npos) << message;
            EXPECT_NE(message.find("unknown"), std::string::npos) << message;
        }
        // A refusal stays a refusal, whatever the value beside it.
        ScriptedServer refusing([&](Session& session, const ScriptedRequest& request) {
            if (request.is(Op::Extended)) {
                return session.send(extendedResponse(request.messageId, 50, std::nullopt, c.value));
            }
            answerPlainly(session, request);
        });
        client.Connect(optionsFor(refusing));
        try {
            (void)client.ModifyPassword("cn=x,dc=example,dc=com", std::nullopt, std::nullopt);
            ADD_FAILURE() << "a refused password modify succeeded";
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), 50) << e.what();
        }
    }
}

// ---- answers that are not what they say ---------------------------------------------------------------------

namespace {

// A search result entry whose attribute list claims `extra` more bytes than it holds; the message around it
// is framed correctly, so libldap reads it whole.
std::string entryWithShortAttributeList(int messageId, int extra) {
    const std::string attributes = ber::sequence({ber::octets("cn"), ber::sequence({ber::octets("x")}, 0x31)});
    std::string list = ber::sequence({attributes});
    list[1] = static_cast<char>(list[1] + extra);
    return message(messageId, ber::tlv(0x64, ber::octets("cn=x,dc=example,dc=com") + list));
}

}  // namespace

TEST(HostileServer, EntryThatCannotBeDecodedIsAnError) {
    ScriptedServer server([](Session& session, const ScriptedRequest& request) {
        if (request.is(Op::Search) && !request.name.empty()) {
            session.send(entryWithShortAttributeList(request.messageId, 20));
            return session.send(searchDone(request.messageId));
        }
        answerPlainly(session, request);
    });
    Client client;
    client.Connect(optionsFor(server));
    for (const bool stream : {false, true}) {
        SCOPED_TRACE(stream ? "streamed" : "one collection");
        try {
            std::vector<std::shared_ptr<Entry>> entries;
            if (stream) {
                for (const auto& entry : client.SearchStream("dc=example,dc=com", "(cn=*)")) entries.push_back(entry);
            } else {
                for (const auto& entry : client.Search("dc=example,dc=com", "(cn=*)")) entries.push_back(entry);
            }
            for (const auto& entry : entries) {
                ADD_FAILURE() << "an entry was read: DN '" << entry->get_DN() << "' with "
                              << entry->get_Attributes()->get_Count() << " attributes";
            }
        } catch (const LdapNetworkLibraryException& e) {
            EXPECT_EQ(e.get_ResultCode(), -4) << e.what();  // LDAP_DECODING_ERROR
        }
    }
}

// A response that stops half-way and is never finished: the connection is out of step for good. With
// reconnect, the next call connects again.
TEST(HostileServer, ResponseCutOffMidMessageIsALostConnection) {
    ScriptedServer server([](Session& session, const ScriptedRequest& request) {
        if (request.is(Op::Search) && !request.name.empty() && session.number() == 0) {
            const std::string entry = searchEntry(request.messageId, "cn=x,dc=example,dc=com", {{"cn", {"x"}}});
            return session.send(entry.substr(0, entry.size() / 2));  // then silence
        }
        if (request.is(Op::Search) && !request.name.empty()) {
            session.send(searchEntry(request.messageId, "cn=x,dc=example,dc=com", {{"cn", {"x"}}}));
            return session.send(searchDone(request.messageId));
        }
        answerPlainly(session, request);
    });
    Client client;
    ConnectionOptions options = optionsFor(server, true);
    options.operationTimeout = 500ms;
    client.Connect(options);
    try {
        (void)client.Search("dc=example,dc=com", "(cn=*)");
        FAIL() << "a search whose answer stopped half-way succeeded";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_ResultCode(), -1) << e.what();  // LDAP_SERVER_DOWN
    }
    EXPECT_EQ(client.Search("dc=example,dc=com", "(cn=*)")->get_Count(), 1);
    EXPECT_EQ(server.connections(), 2);
}

// ---- attributes returned under options --------------------------------------------------------------------

// A server may answer for `userCertificate` with `userCertificate;binary`, for `cn` with `cn;lang-en`. The
// attribute asked for is then not absent: a change made through the model must never replace values it has not
// seen. (An answer in ranges, `member;range=0-1499`, is gathered whole: ranged_attributes_test.)
TEST(HostileServer, AttributeReturnedWithOptionsIsNeverReplacedBlindly) {
    struct Case {
        const char* asked;     // the attribute asked for, and changed
        const char* returned;  // the name the server answers with
    };
    const Case cases[] = {
        {"userCertificate", "userCertificate;binary"},
        {"description", "description;lang-en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.returned);
        ScriptedServer server([&](Session& session, const ScriptedRequest& request) {
            if (request.is(Op::Search) && !request.name.empty()) {
                session.send(searchEntry(request.messageId, "cn=group,dc=example,dc=com",
                                         {{"cn", {"group"}}, {c.returned, {"v0", "v1", "v2"}}}));
                return session.send(searchDone(request.messageId));
            }
            if (request.is(Op::Modify)) return session.send(modifyResponse(request.messageId));
            answerPlainly(session, request);
        });
        Client client;
        client.Connect(optionsFor(server));
        SearchOptions options;
        options.scope = Scope::Base;
        options.attributes = {"cn", c.asked};
        auto entry = client.Search("cn=group,dc=example,dc=com", "(objectClass=*)", options)->get_Item(0);
        entry->Modify({Modification::Add(c.asked, {"alice"})});
        auto attribute = entry->get_Attributes()->get_Item(c.asked);
        ASSERT_NE(attribute, nullptr);
        attribute->get_Values()->get_Item(0)->set_StringValue("bob");
        // And through the attribute collection's own addition.
        entry->get_Attributes()->get_Item(c.asked)->get_Values()->Add("carol");
        for (const ScriptedRequest& modify : requestsOf(server, Op::Modify)) {
            for (const ScriptedChange& change : modify.changes) {
                EXPECT_NE(change.operation, 2) << "replace of " << change.type << " sent";
            }
        }
        const auto modifies = requestsOf(server, Op::Modify);
        ASSERT_EQ(modifies.size(), 3u);
        // alice went, bob came: exactly the value changed.
        ASSERT_EQ(modifies[1].changes.size(), 2u);
        EXPECT_EQ(modifies[1].changes[0].operation, 1);
        EXPECT_EQ(modifies[1].changes[0].values, std::vector<std::string>{"alice"});
        EXPECT_EQ(modifies[1].changes[1].values, std::vector<std::string>{"bob"});
    }
}

// A value change of an attribute the model made itself removes the old value before it adds the new one, in
// one request: a single-valued attribute then never holds two values on the way (Active Directory refuses the
// other order with constraint violation 19... or 20, "specified more than once").
TEST(HostileServer, ValueChangeRemovesTheOldValueFirst) {
    ScriptedServer server([](Session& session, const ScriptedRequest& request) {
        if (request.is(Op::Search) && !request.name.empty()) {
            session.send(searchEntry(request.messageId, "cn=x,dc=example,dc=com", {{"cn", {"x"}}}));
            return session.send(searchDone(request.messageId));
        }
        if (request.is(Op::Modify)) return session.send(modifyResponse(request.messageId));
        answerPlainly(session, request);
    });
    Client client;
    client.Connect(optionsFor(server));
    auto entry = client.Search("cn=x,dc=example,dc=com", "(objectClass=*)", Scope::Base)->get_Item(0);
    auto added = entry->get_Attributes()->Add("displayName", "Old Name");
    added->get_Values()->get_Item(0)->set_StringValue("New Name");
    const auto modifies = requestsOf(server, Op::Modify);
    ASSERT_EQ(modifies.size(), 2u);
    ASSERT_EQ(modifies[1].changes.size(), 2u);
    EXPECT_EQ(modifies[1].changes[0].operation, 1);  // delete "Old Name"
    EXPECT_EQ(modifies[1].changes[0].values, std::vector<std::string>{"Old Name"});
    EXPECT_EQ(modifies[1].changes[1].operation, 0);  // add "New Name"
    EXPECT_EQ(modifies[1].changes[1].values, std::vector<std::string>{"New Name"});
}

namespace Varnel::Ldap {
namespace {

// A sync answered as no server should: an entry without its sync state control, a state control that does not
// decode, and a demand for a full reload of a sync that sent no cookie (which, reloaded, would loop for ever).
// Each ends the range with an exception after nothing was handed out; the client goes on.
TEST(HostileServerTest, SyncAnswersThatBreakTheProtocolAreThrown) {
    const std::string syncOid = "1.3.6.1.4.1.4203.1.9.1.1";
    const std::string stateOid = "1.3.6.1.4.1.4203.1.9.1.2";
    const std::vector<std::pair<const char*, std::function<std::string(int)>>> answers = {
        {"no state control",
         [](int id) {
             return searchEntry(id, "cn=a,dc=example,dc=com", {{"cn", {"a"}}});
         }},
        {"undecodable state",
         [&stateOid](int id) {
             return message(id, ber::sequence({ber::octets("cn=a,dc=example,dc=com"), ber::sequence({})}, 0x64),
                            {control(stateOid, std::string("\x30\x03\x0a\x01\x01", 5))});
         }},
        {"reload without a cookie", [](int id) { return searchDone(id, 4096); }},
    };
    for (const auto& item : answers) {
        SCOPED_TRACE(item.first);
        const auto& answer = item.second;
        ScriptedServer server([&](Session& session, const ScriptedRequest& request) {
            if (request.is(Op::Search) && request.control(syncOid) != nullptr) {
                return session.send(answer(request.messageId));
            }
            answerPlainly(session, request);
        });
        Client client;
        client.Connect(optionsFor(server));
        SyncOptions options;
        options.reloadWhenRequired = true;
        auto sync = client.Sync("dc=example,dc=com", "(objectClass=*)", options);
        EXPECT_THROW((void)sync.begin(), LdapNetworkLibraryException);
        EXPECT_NO_THROW((void)client.Search("", "(objectClass=*)", Scope::Base));
    }
}

}  // namespace
}  // namespace Varnel::Ldap
