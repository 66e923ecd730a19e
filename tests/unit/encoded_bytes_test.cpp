// Text to bytes in the encoding the connection's options hold.
#include <gtest/gtest.h>

#include <varnel/ldap/encoding.hpp>
#include <varnel/ldap/types.hpp>

#include "connection/options.hpp"

namespace Varnel::Ldap {
namespace {

TEST(EncodedBytesTest, UsesTheEncodingTheOptionsHoldAtThatMoment) {
    Options options;
    EXPECT_TRUE(GetEncodedBytes("", options).empty());
    // 'a', U+00E9, U+20AC, U+1D11E: one to four bytes each.
    EXPECT_EQ(GetEncodedBytes("a\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e", options),
              (ByteArray{0x61, 0xc3, 0xa9, 0xe2, 0x82, 0xac, 0xf0, 0x9d, 0x84, 0x9e}));
    options.SetEncoding(Encoding::ForName("ISO-8859-1"));
    EXPECT_EQ(GetEncodedBytes("a\xc3\xa9", options), (ByteArray{0x61, 0xe9}));
    options.SetEncoding(Encoding::ForName("UTF-16LE"));
    EXPECT_EQ(GetEncodedBytes("a\xc3\xa9", options), (ByteArray{0x61, 0x00, 0xe9, 0x00}));
    EXPECT_TRUE(GetEncodedBytes("", options).empty());
}

}  // namespace
}  // namespace Varnel::Ldap
