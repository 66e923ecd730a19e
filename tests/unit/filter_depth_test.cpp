// The nesting depth of a filter text, which Client::Search holds against its limit.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "foundation/filter_depth.hpp"

namespace Varnel::Ldap {
namespace {

TEST(FilterDepthTest, CountsNestedParenthesesAndSkipsEscapedOnes) {
    struct Case {
        std::string filter;
        std::size_t depth;
    };
    const Case cases[] = {
        {"", 0},
        {"objectClass=*", 0},  // libldap adds the parentheses of a bare item
        {"(cn=Ann)", 1},
        {"(&(cn=Ann)(sn=B))", 2},
        {"(&(cn=Ann)(|(sn=B)(!(sn=C))))", 4},
        {"(&(a=1))(&(b=2))", 2},       // siblings do not add up
        {"(cn=\\28\\29\\28\\28)", 1},  // RFC 4515 escapes
        {"(cn=\\(\\(\\()", 1},         // the older escapes libldap reads too
        {"(cn=a\\\\)", 1},             // an escaped backslash does not escape the ')'
        {"(cn=\\\\(x=y))", 2},         // ... nor the '(' after it
        {"(cn=a\\", 1},                // a backslash at the end
        {")))(", 1},                   // unbalanced: libldap's to report
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.filter);
        EXPECT_EQ(filterDepth(c.filter), c.depth);
    }
    static_assert(filterDepth("(!(!(cn=x)))") == 3);
    EXPECT_EQ(filterDepth(std::string(20000, '(') + "cn=x" + std::string(20000, ')')), 20000u);
}

}  // namespace
}  // namespace Varnel::Ldap
