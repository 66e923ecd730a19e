// Controls between the library's values and libldap's arrays: the controls given first, the caller's after,
// their bytes in place, and an empty value kept apart from none.
#include <gtest/gtest.h>

#include <cstring>

#include "foundation/control_arrays.hpp"

namespace Varnel::Ldap {
namespace {

TEST(ControlArrayTest, GivenControlsFirstThenTheCallersWithTheirBytesInPlace) {
    LDAPControl page{};
    page.ldctl_oid = const_cast<char*>("1.2.840.113556.1.4.319");
    LDAPControl* given[] = {&page, nullptr};
    const std::vector<Control> added = {
        {"1.3.6.1.1.12", true, ByteArray{0x30, 0x00}},    // a value
        {"2.16.840.1.113730.3.4.2", true, std::nullopt},  // none
        {"1.3.6.1.4.1.1", false, ByteArray{}},            // an empty one
    };
    ControlArray array(given, added);
    LDAPControl** controls = array.get();
    ASSERT_NE(controls, nullptr);
    EXPECT_EQ(controls[0], &page);
    EXPECT_STREQ(controls[1]->ldctl_oid, "1.3.6.1.1.12");
    EXPECT_EQ(controls[1]->ldctl_value.bv_val, reinterpret_cast<const char*>(added[0].value->data()));  // no copy
    EXPECT_EQ(controls[1]->ldctl_value.bv_len, 2U);
    EXPECT_EQ(controls[2]->ldctl_value.bv_val, nullptr);
    EXPECT_NE(controls[3]->ldctl_value.bv_val, nullptr);  // present, of no bytes
    EXPECT_EQ(controls[3]->ldctl_value.bv_len, 0U);
    EXPECT_EQ(controls[4], nullptr);
    EXPECT_EQ(array.criticalOids(), (std::vector<std::string>{"1.3.6.1.1.12", "2.16.840.1.113730.3.4.2"}));

    // Read back as libldap hands them out: the same three, each value as it was.
    const std::vector<Control> read = controlsOf(controls + 1);
    EXPECT_EQ(read, added);

    ControlArray none(nullptr, {});
    EXPECT_EQ(none.get(), nullptr);
    EXPECT_TRUE(controlsOf(nullptr).empty());
}

}  // namespace
}  // namespace Varnel::Ldap
