// SASL security properties cannot be weakened from outside the program: with LDAPSASL_SECPROPS=none in the
// environment (read by libldap once per process, so this binary sets it before anything else), a PLAIN bind
// over ldap:// is still refused before the password leaves the process.
#include <gtest/gtest.h>

#include <ldap.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <varnel/ldap.hpp>

#include "scripted_server.hpp"

using namespace Varnel::Ldap;
using namespace Varnel::Ldap::TestSupport;

namespace {

const bool kWeakened = ::setenv("LDAPSASL_SECPROPS", "none", 1) == 0;

std::vector<std::string> clientMechanisms() {
    char** list = nullptr;
    std::vector<std::string> out;
    if (::ldap_get_option(nullptr, LDAP_OPT_X_SASL_MECHLIST, &list) == LDAP_OPT_SUCCESS) {
        for (char** m = list; m != nullptr && *m != nullptr; ++m) out.emplace_back(*m);
    }
    return out;
}

TEST(SaslEnvironment, PlainNeverSendsThePasswordInClearText) {
    ASSERT_TRUE(kWeakened);
    const auto mechanisms = clientMechanisms();
    ASSERT_NE(std::find(mechanisms.begin(), mechanisms.end(), "PLAIN"), mechanisms.end())
        << "Cyrus SASL's PLAIN module (libsasl2-modules) is not installed";
    ScriptedServer server(answerPlainly);  // would accept any bind
    ConnectionOptions options;
    options.servers = {server.uri()};
    options.bind = SaslBind{"PLAIN", "jane", "clear-text-secret", "", ""};
    options.connectTimeout = std::chrono::seconds(2);
    Client client;
    EXPECT_THROW(client.Connect(options), LdapNetworkLibraryException);
    for (const ScriptedRequest& request : server.requests()) {
        EXPECT_EQ(request.raw.find("clear-text-secret"), std::string::npos) << "the password was sent in clear";
        EXPECT_FALSE(request.is(Op::Bind) && request.sasl) << "a SASL bind with " << request.credentials << " was sent";
    }
}

}  // namespace
