// Which requests of a batch may be in flight together: a request waits while one in flight reaches the same
// entry, one above it or one below it; a rename reaches its old and its new DN.
#include "client/batch_order.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

using namespace Varnel::Ldap;

namespace {

struct Rename {
    std::string newRdn;
    std::optional<std::string> newParent;
};

Reach reach(const std::string& dn, const std::optional<Rename>& rename = std::nullopt) {
    return rename ? renameReachOf(dn, rename->newRdn, rename->newParent) : reachOf(dn);
}

}  // namespace

TEST(BatchOrderTest, ARequestWaitsForOneInFlightOnTheSameEntryOrAboveOrBelowIt) {
    const std::string inFlight = "cn=A,ou=People,dc=example,dc=com";
    const struct {
        const char* name;
        std::string dn;
        std::optional<Rename> rename;
        bool waits;
    } cases[] = {
        {"the same DN", inFlight, std::nullopt, true},
        {"the same DN in other letter case and spacing", "CN=a, OU=people,DC=Example,dc=COM", std::nullopt, true},
        {"a child", "uid=x,cn=A,ou=People,dc=example,dc=com", std::nullopt, true},
        {"the parent", "ou=People,dc=example,dc=com", std::nullopt, true},
        {"the root of the tree", "dc=com", std::nullopt, true},
        {"a sibling", "cn=B,ou=People,dc=example,dc=com", std::nullopt, false},
        {"another subtree", "cn=A,ou=Groups,dc=example,dc=com", std::nullopt, false},
        {"a sibling renamed onto the entry", "cn=B,ou=People,dc=example,dc=com", Rename{"cn=A", std::nullopt}, true},
        {"a sibling moved below the entry", "cn=B,ou=People,dc=example,dc=com", Rename{"cn=B", std::string(inFlight)},
         true},
        {"a sibling renamed to another sibling", "cn=B,ou=People,dc=example,dc=com", Rename{"cn=C", std::nullopt},
         false},
        {"a DN that cannot be read", "not a DN", std::nullopt, true},
        {"the root DSE's empty DN", "", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reaches reaches;
        reaches.insert(reach(inFlight));
        EXPECT_EQ(reaches.conflicts(reach(c.dn, c.rename), true), c.waits);
        // With nothing in flight, nothing waits.
        EXPECT_FALSE(Reaches().conflicts(reach(c.dn, c.rename), false));
    }
}

TEST(BatchOrderTest, WhatIsInFlightIsCountedSoAnEndedRequestFreesOnlyItsOwnReach) {
    const Reach entry = reach("cn=A,ou=People,dc=example,dc=com");
    const Reach sibling = reach("cn=B,ou=People,dc=example,dc=com");
    const Reach parent = reach("ou=People,dc=example,dc=com");
    Reaches reaches;
    reaches.insert(entry);
    reaches.insert(entry);  // two requests on the same entry (the second waited, then went)
    reaches.insert(sibling);
    reaches.erase(entry);
    EXPECT_TRUE(reaches.conflicts(entry, true));
    EXPECT_TRUE(reaches.conflicts(parent, true));
    reaches.erase(entry);
    EXPECT_FALSE(reaches.conflicts(entry, true));
    EXPECT_TRUE(reaches.conflicts(parent, true));  // the sibling is still in flight
    reaches.erase(sibling);
    EXPECT_FALSE(reaches.conflicts(parent, true));

    // A request that goes alone holds every other one back until it ends.
    const Reach unreadable = reach("not a DN");
    reaches.insert(unreadable);
    EXPECT_TRUE(reaches.conflicts(sibling, true));
    reaches.erase(unreadable);
    EXPECT_FALSE(reaches.conflicts(sibling, true));
}
