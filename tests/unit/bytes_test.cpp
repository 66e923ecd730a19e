// Byte comparison of values.
#include <gtest/gtest.h>

#include <varnel/ldap/types.hpp>

#include "foundation/bytes.hpp"

namespace Varnel::Ldap {
namespace {

// Each case expects equality only when both length and every byte match, so {} and {0} differ, as
// do arrays differing only in their first or last byte.
TEST(IsEqualTest, SameLengthAndSameBytes) {
    const struct {
        ByteArray a;
        ByteArray b;
        bool equal;
    } cases[] = {
        {{}, {}, true},
        {{1, 2}, {1, 2, 3}, false},
        {{1, 2, 3}, {1, 2}, false},
        {{1, 2, 3}, {1, 2, 4}, false},
        {{9, 2, 3}, {1, 2, 3}, false},
        {{1, 2, 3}, {1, 2, 3}, true},
        {{}, {0}, false},
        {{0, 255}, {0, 255}, true},
    };
    for (const auto& c : cases) {
        // Without a case name, the failure message prints both arrays to show which case broke.
        EXPECT_EQ(IsEqual(c.a, c.b), c.equal)
            << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
    }
}

}  // namespace
}  // namespace Varnel::Ldap
