// The reasons Active Directory gives, from a scripted server answering as AD does (its diagnostic messages
// word for word): every bind reason on the exception of a refused Connect and on the answer of a password
// check, and the Windows error of a refused password change on the exception and its ResultDetails.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "scripted_server.hpp"

namespace Varnel::Ldap {
namespace {

using namespace std::chrono_literals;
using namespace TestSupport;

// Serves as the DN whose bind the scripted server refuses and as the target of every modify
// request.
const std::string kUser = "CN=Ada,CN=Users,DC=example,DC=com";

// Anonymous options pointing at the scripted server. The 2-second operation timeout makes a
// request the script leaves unanswered fail instead of blocking the test.
ConnectionOptions optionsFor(const ScriptedServer& server) {
    ConnectionOptions options;
    options.servers = {server.uri()};
    options.operationTimeout = 2s;
    return options;
}

// Builds AD's refusal text, in which only the data field varies; adBindRefusal("52e") gives "...
// AcceptSecurityContext error, data 52e, v4563", which the library must turn into WrongPassword.
std::string adBindRefusal(const std::string& data) {
    return "80090308: LdapErr: DSID-0C09041C, comment: AcceptSecurityContext error, data " + data + ", v4563";
}

TEST(ActiveDirectoryReasonsTest, EveryBindReasonIsNamed) {
    // Pairs each data code sent in the diagnostic with the reason the library must report for it;
    // the loop below checks every pair on both paths.
    const std::vector<std::pair<std::string, ActiveDirectoryBindReason>> reasons = {
        {"525", ActiveDirectoryBindReason::NoSuchUser},
        {"52e", ActiveDirectoryBindReason::WrongPassword},
        {"530", ActiveDirectoryBindReason::LogonHoursRestricted},
        {"531", ActiveDirectoryBindReason::WorkstationRestricted},
        {"532", ActiveDirectoryBindReason::PasswordExpired},
        {"533", ActiveDirectoryBindReason::AccountDisabled},
        {"701", ActiveDirectoryBindReason::AccountExpired},
        {"773", ActiveDirectoryBindReason::PasswordMustChange},
        {"775", ActiveDirectoryBindReason::AccountLockedOut},
    };
    for (const auto& item : reasons) {
        const std::string& data = item.first;
        const ActiveDirectoryBindReason reason = item.second;
        // Labels any failure inside this iteration with the data code, since every iteration runs
        // the same assertions.
        SCOPED_TRACE(data);
        // The service's own bind succeeds; the user's is refused with AD's message.
        ScriptedServer server([&data](Session& session, const ScriptedRequest& request) {
            // Only kUser's bind is refused. The service's bind and every other request go to
            // answerPlainly, so the second client below connects.
            if (request.is(Op::Bind) && request.name == kUser) {
                // 0x61 is the BindResponse tag and 49 is invalidCredentials in LDAP. The return
                // leaves the handler, so answerPlainly does not answer the same request a second
                // time.
                return session.send(message(request.messageId, result(0x61, 49, "", adBindRefusal(data))));
            }
            answerPlainly(session, request);
        });
        ConnectionOptions options = optionsFor(server);
        options.bind = SimpleBind{kUser, "secret"};
        Client refused;
        try {
            refused.Connect(options);
            // Reached only if Connect returned, which means the scripted refusal was not seen.
            FAIL() << "the bind succeeded";
        } catch (const LdapNetworkLibraryException& e) {
            // A refused Connect carries the parsed AD diagnostic on its exception; ASSERT stops
            // before the optional is dereferenced.
            ASSERT_TRUE(e.get_ActiveDirectoryDiagnostic());
            EXPECT_EQ(e.get_ActiveDirectoryDiagnostic()->bindReason, reason);
        }
        // The same options with the service's DN, whose bind the script accepts, so the check
        // below runs over an open connection.
        options.bind = SimpleBind{"CN=service,DC=example,DC=com", "secret"};
        Client service;
        service.Connect(options);
        // The password given does not matter: the script refuses every bind of kUser. Authenticate
        // reports the refusal in its result instead of throwing, with the same bind reason.
        const AuthenticationResult login = service.Authenticate(kUser, "wrong", {});
        EXPECT_FALSE(login.authenticated);
        ASSERT_TRUE(login.get_ActiveDirectoryDiagnostic());
        EXPECT_EQ(login.get_ActiveDirectoryDiagnostic()->bindReason, reason);
    }
}

TEST(ActiveDirectoryReasonsTest, PasswordPolicyRefusalCarriesItsWindowsError) {
    const std::string diagnostic =
        "0000052D: Constraint violation - check_password_restrictions: the password is too short. It should be "
        "equal or longer than 7 characters!";
    ScriptedServer server([&diagnostic](Session& session, const ScriptedRequest& request) {
        // 19 is constraintViolation in LDAP; the AD diagnostic rides along as the response's
        // message.
        if (request.is(Op::Modify)) return session.send(modifyResponse(request.messageId, 19, diagnostic));
        answerPlainly(session, request);
    });
    Client client;
    client.Connect(optionsFor(server));
    try {
        // The quoted value is sent as it stands; the script refuses every modify whatever it
        // carries.
        client.Modify(kUser, {Modification::Replace("unicodePwd", {"\"short\""})});
        FAIL() << "the change succeeded";
    } catch (const LdapNetworkLibraryException& e) {
        EXPECT_EQ(e.get_Code(), ResultCode::ConstraintViolation);
        ASSERT_TRUE(e.get_ActiveDirectoryDiagnostic());
        // The Windows error comes from the hex prefix of the diagnostic: "0000052D" gives 0x52D.
        EXPECT_EQ(e.get_ActiveDirectoryDiagnostic()->code, 0x52DU);
        // A modify refusal is not a bind refusal, so no bind reason is set even though a
        // diagnostic was parsed.
        EXPECT_FALSE(e.get_ActiveDirectoryDiagnostic()->bindReason);
    }
}

// A user's own change is one modify request: the old unicodePwd deleted and the new one added, each quoted
// UTF-16LE, as AD takes them; a reset replaces it.
TEST(ActiveDirectoryReasonsTest, PasswordChangeAndResetAreTheRequestsAdTakes) {
    // Accepts every modify with success, so the test inspects only the requests as they were
    // recorded.
    ScriptedServer server([](Session& session, const ScriptedRequest& request) {
        if (request.is(Op::Modify)) return session.send(modifyResponse(request.messageId));
        answerPlainly(session, request);
    });
    Client client;
    client.Connect(optionsFor(server));
    // The new password holds é (U+00E9), so the encoding of a character outside ASCII is checked
    // as well as that of plain ASCII.
    client.Modify(kUser, ActiveDirectoryPasswordChange("Old-Pa55", "N\u00e9w-Pa55"));
    (void)client.Modify(kUser, {ActiveDirectoryPasswordReset("Reset-1")}, {});
    // Correct only for ASCII: each character followed by a zero byte is its UTF-16LE form, so "ab"
    // becomes "a\0b\0".
    const auto utf16 = [](const std::string& ascii) {
        std::string out;
        for (const char c : ascii) out += std::string{c, '\0'};
        return out;
    };
    // The server records requests in the order they arrived, so the change comes first and the
    // reset second.
    std::vector<ScriptedRequest> modifies;
    for (const auto& request : server.requests()) {
        if (request.is(Op::Modify)) modifies.push_back(request);
    }
    ASSERT_EQ(modifies.size(), 2U);
    ASSERT_EQ(modifies[0].changes.size(), 2U);
    EXPECT_EQ(modifies[0].changes[0].operation, 1);  // delete the old
    EXPECT_EQ(modifies[0].changes[0].type, "unicodePwd");
    EXPECT_EQ(modifies[0].changes[0].values, std::vector<std::string>{utf16("\"Old-Pa55\"")});
    EXPECT_EQ(modifies[0].changes[1].operation, 0);  // add the new
    EXPECT_EQ(modifies[0].changes[1].values,
              std::vector<std::string>{utf16("\"N") + std::string("\xe9\0", 2) + utf16("w-Pa55\"")});
    ASSERT_EQ(modifies[1].changes.size(), 1U);
    EXPECT_EQ(modifies[1].changes[0].operation, 2);  // replace
    EXPECT_EQ(modifies[1].changes[0].values, std::vector<std::string>{utf16("\"Reset-1\"")});
}

}  // namespace
}  // namespace Varnel::Ldap
