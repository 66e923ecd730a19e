// The servers of ConnectionOptions as the handles a connection makes, and the URI texts the TLS diagnosis
// reads: no server needed.
#include "connection/server_targets.hpp"
#include "connection/tls_diagnosis.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include <varnel/ldap/exceptions.hpp>

using namespace Varnel::Ldap;

TEST(ServerTargetsTest, EachServerGetsItsSchemeUnderTheMode) {
    const struct {
        const char* server;
        TlsMode mode;
        const char* uri;
        bool ldaps;
        bool startTls;
    } cases[] = {
        {"host", TlsMode::ByScheme, "ldap://host", false, false},
        {"host:1389", TlsMode::ByScheme, "ldap://host:1389", false, false},
        {"[::1]:1389", TlsMode::ByScheme, "ldap://[::1]:1389", false, false},
        {"host", TlsMode::Ldaps, "ldaps://host", true, false},
        {"host", TlsMode::StartTls, "ldap://host", false, true},
        {"ldaps://host:636", TlsMode::ByScheme, "ldaps://host:636", true, false},
        {"LDAPS://host", TlsMode::ByScheme, "LDAPS://host", true, false},
        {"ldaps://host", TlsMode::StartTls, "ldaps://host", true, false},
        {"ldap://host", TlsMode::StartTls, "ldap://host", false, true},
        {"ldap://host", TlsMode::ByScheme, "ldap://host", false, false},
        {"ldapi://%2Frun%2Fslapd.sock", TlsMode::ByScheme, "ldapi://%2Frun%2Fslapd.sock", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        // The braces make a one-element server list, so exactly one target is expected back.
        const auto targets = targetsOf({c.server}, c.mode);
        ASSERT_EQ(targets.size(), 1u);
        EXPECT_EQ(targets[0].uri, c.uri);
        EXPECT_EQ(targets[0].ldaps, c.ldaps);
        EXPECT_EQ(targets[0].startTls, c.startTls);
        // None of these rows sets host on the target.
        EXPECT_FALSE(targets[0].host.has_value());
    }
    // Several servers in one call give one target each, in input order, each with its scheme
    // decided on its own.
    const auto several = targetsOf({"a", "ldaps://b", "c:1"}, TlsMode::ByScheme);
    ASSERT_EQ(several.size(), 3u);
    EXPECT_EQ(several[0].uri, "ldap://a");
    EXPECT_EQ(several[1].uri, "ldaps://b");
    EXPECT_EQ(several[2].uri, "ldap://c:1");
}

// Each row must throw ArgumentException whose text contains `says`. The last row shows the refusal
// names the bad server even when an earlier one in the list is fine.
TEST(ServerTargetsTest, AServerThatCannotBeMadeIsRefusedNamingIt) {
    const struct {
        std::vector<std::string> servers;
        TlsMode mode;
        const char* says;
    } cases[] = {
        {{}, TlsMode::ByScheme, "at least one server"},
        {{""}, TlsMode::ByScheme, "empty"},
        {{std::string("ho\0st", 5)}, TlsMode::ByScheme, "NUL"},
        {{"a b"}, TlsMode::ByScheme, "more than one server"},
        {{"a\tb"}, TlsMode::ByScheme, "more than one server"},
        {{"http://host"}, TlsMode::ByScheme, "scheme"},
        {{"ldap://host"}, TlsMode::Ldaps, "not LDAPS"},
        {{"ldapi://%2Frun%2Fslapd.sock"}, TlsMode::StartTls, "local socket"},
        {{"ldapi://%2Frun%2Fslapd.sock"}, TlsMode::Ldaps, "local socket"},
        {{"good", "http://bad"}, TlsMode::ByScheme, "http://bad"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        try {
            (void)targetsOf(c.servers, c.mode);
            ADD_FAILURE() << "accepted";
        } catch (const ArgumentException& e) {
            EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
        }
    }
}

// hostsOf splits a space-separated URI list into host parts, dropping scheme, port and DN. IPv6
// keeps its brackets, and localhost in any case becomes this machine's own name. An empty list
// gives no hosts.
TEST(TlsDiagnosisTextTest, HostsOfAUriListAreWhatLibldapChecksTheCertificateAgainst) {
    char name[256] = {};
    // Passing one byte less than the buffer keeps the zeroed last byte, so name stays terminated
    // even if gethostname truncates.
    ASSERT_EQ(::gethostname(name, sizeof name - 1), 0);
    const struct {
        const char* uris;
        std::vector<std::string> hosts;
    } cases[] = {
        {"ldaps://a.example:636", {"a.example"}},
        {"ldaps://a.example ldaps://b.example:1636/dc=x", {"a.example", "b.example"}},
        {"ldaps://[::1]:636", {"[::1]"}},
        {"ldaps://127.0.0.1", {"127.0.0.1"}},
        {"ldaps://LocalHost:636", {name}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uris);
        EXPECT_EQ(hostsOf(c.uris), c.hosts);
    }
    // withScheme swaps the given prefix on each URI of the list. A URI that already has the target
    // scheme comes back unchanged.
    EXPECT_EQ(withScheme("ldaps://a ldaps://b:1", "ldaps://", "ldap://"), "ldap://a ldap://b:1");
    EXPECT_EQ(withScheme("ldap://a", "ldaps://", "ldap://"), "ldap://a");
}
