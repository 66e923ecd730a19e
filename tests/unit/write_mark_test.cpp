// Whether a replica's contextCSN values cover a write: per provider (the CSN's server id), one at least as new.
#include <gtest/gtest.h>

#include <varnel/ldap/replicated_pool.hpp>

namespace Varnel::Ldap {
namespace {

TEST(WriteMarkTest, AReplicaCoversAWriteWhenEachProviderIsAsFarOrFurther) {
    const std::string older = "20261213120000.000001Z#000000#001#000000";
    const std::string newer = "20261213120000.000002Z#000000#001#000000";
    const std::string other = "20261213110000.000000Z#000000#002#000000";
    const struct {
        std::vector<std::string> held;
        std::vector<std::string> mark;
        bool covered;
    } cases[] = {
        {{newer}, {older}, true},                // further on
        {{older}, {older}, true},                // exactly there
        {{older}, {newer}, false},               // not yet
        {{}, {older}, false},                    // nothing replicated
        {{newer}, {}, true},                     // an empty mark asks for nothing
        {{newer, other}, {older, other}, true},  // two providers, each far enough
        {{newer}, {older, other}, false},        // the second provider's change missing
        {{other}, {older}, false},               // another provider's CSN is no substitute, however new
        {{older, newer}, {newer}, true},         // the newest of one provider's counts
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CoversWriteMark(c.held, WriteMark{c.mark}), c.covered)
            << (c.held.empty() ? "" : c.held.front()) << " / " << (c.mark.empty() ? "" : c.mark.front());
    }
}

}  // namespace
}  // namespace Varnel::Ldap
