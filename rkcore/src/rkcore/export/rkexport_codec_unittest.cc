// The exported encoding functions: results, buffer contents and the failure
// value on input the cipher refuses.

#include "rkcore/src/rkcore/export/rkexport_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "rkcore/src/rkcore/jni/src/encode/encode.h"

namespace {

class ExportCodecTest : public ::testing::Test {
 protected:
  // Clears the shared API key after each test, so later tests encode with the built-in key again.
  void TearDown() override { SetApiKey(""); }
  char out_[4096];
};

}  // namespace

TEST_F(ExportCodecTest, EncodeDecodeResults) {
  // The 'x' filler makes strlen pass only if RKEncode wrote its own zero.
  memset(out_, 'x', sizeof(out_));
  EXPECT_EQ(16, RKEncode("abc", out_));
  EXPECT_EQ(16u, strlen(out_));
  std::string hex = out_;
  EXPECT_EQ(3, RKDecode(hex.c_str(), out_));
  EXPECT_STREQ("abc", out_);
  // 15 digits is not a multiple of 16, so decoding fails and out is emptied.
  EXPECT_EQ(0, RKDecode(hex.substr(0, 15).c_str(), out_));
  EXPECT_STREQ("", out_);
  // Sixteen bytes of text start two 8-byte blocks, which gives 2 × 16 = 32 digits.
  EXPECT_EQ(32, RKEncode("0123456789abcdef", out_));
}

// Empty texts, empty keys and null arguments give an empty out and 0 instead
// of an exception.
TEST_F(ExportCodecTest, RefusedInputGivesFailureValue) {
  struct Row {
    const char* name;
    // Each row holds a captureless lambda converted to a plain function pointer; the name labels a
    // failed expectation.
    int (*call)(char*);
  } rows[] = {
      {"encode empty", [](char* o) { return RKEncode("", o); }},
      {"encode null", [](char* o) { return RKEncode(nullptr, o); }},
      {"decode null", [](char* o) { return RKDecode(nullptr, o); }},
      {"decode empty", [](char* o) { return RKDecode("", o); }},
      {"encrypt empty key", [](char* o) { return RKEncrypt("abc", "", o); }},
      {"encrypt null key", [](char* o) { return RKEncrypt("abc", nullptr, o); }},
      {"encrypt empty text", [](char* o) { return RKEncrypt("", "k", o); }},
      {"decrypt empty key", [](char* o) {
         return RKDecrypt("0123456789ABCDEF", "", o);
       }},
      {"decrypt null hex", [](char* o) { return RKDecrypt(nullptr, "k", o); }},
  };
  for (const Row& r : rows) {
    // Writing "junk" first shows that the failure path itself empties out.
    strcpy(out_, "junk");
    EXPECT_EQ(0, r.call(out_)) << r.name;
    EXPECT_STREQ("", out_) << r.name;
  }
  // With a null out there is nothing to empty, but 0 is still answered.
  EXPECT_EQ(0, RKEncode("abc", nullptr));
  EXPECT_EQ(0, RKDecode("0123456789ABCDEF", nullptr));
  EXPECT_EQ(0, RKEncrypt("abc", "k", nullptr));
  EXPECT_EQ(0, RKDecrypt("0123456789ABCDEF", "k", nullptr));
}

// The caller-key forms and the API key.
TEST_F(ExportCodecTest, KeysAndApiKey) {
  ASSERT_EQ(16, RKEncrypt("abc", "tenant", out_));
  std::string withKey = out_;
  ASSERT_EQ(3, RKDecrypt(withKey.c_str(), "tenant", out_));
  EXPECT_STREQ("abc", out_);
  ASSERT_EQ(16, RKEncode("abc", out_));
  // The built-in key gives different digits from the caller's key "tenant".
  EXPECT_NE(withKey, out_);
  SetApiKey("tenant");
  EXPECT_EQ("tenant", g_strApiKey);
  ASSERT_EQ(16, RKEncode("abc", out_));
  // Once "tenant" is set as the API key, the keyless form matches the caller-key form.
  EXPECT_EQ(withKey, out_);
  // A null key counts as empty, so the built-in key is back.
  SetApiKey(nullptr);
  EXPECT_EQ("", g_strApiKey);
}
