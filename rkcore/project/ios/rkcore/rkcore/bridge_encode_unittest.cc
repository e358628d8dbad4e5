// The bridge's encoders over the real client library: results of any length
// (the output is sized from the input) round-trip through the library's own
// decoder.
#include <string>

#include <gtest/gtest.h>

#include "rkcore/project/ios/rkcore/rkcore/rkobject.h"

namespace {

TEST(RKObject, EncodeRoundTripsAnyLength) {
  for (size_t n : {1u, 7u, 8u, 2040u, 2041u, 9000u}) {
    std::string text;
    for (size_t i = 0; i < n; ++i)
      text += static_cast<char>('a' + i % 26);
    std::string hex = RKObject::rkEncode(text);
    EXPECT_EQ((n + 7) / 8 * 16, hex.size()) << n;
    EXPECT_EQ(std::string::npos, hex.find_first_not_of("0123456789ABCDEF")) << n;
    EXPECT_EQ(text, RKObject::rkDecode(hex)) << n;
  }
  // Text the library will not decode gives an empty text.
  EXPECT_EQ("", RKObject::rkDecode("ABC"));
  EXPECT_EQ("", RKObject::rkDecode(""));
}

}  // namespace
