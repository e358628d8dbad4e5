#include "talk/base/cryptstring.h"

#include <gtest/gtest.h>

#include "talk/base/cryptstring_testutil.h"

namespace talk_base {
namespace {

// Checks the empty secret, independent copies after Clear, and the plain-text implementation's
// encoding and raw copy.
TEST(CryptString, EmptyAndCopies) {
  CryptString empty;
  EXPECT_EQ(0u, empty.GetLength());
  char buf[8] = "xxxxxxx";
  // Without terminate, an empty secret writes nothing at all.
  empty.CopyTo(buf, false);
  EXPECT_EQ('x', buf[0]);
  empty.CopyTo(buf, true);
  EXPECT_EQ('\0', buf[0]);

  CryptString a = Secret("pw");
  CryptString b(a);
  CryptString c;
  c = a;
  a = a;  // self-assignment keeps the secret
  // b and c each own their own copy, so clearing a leaves them holding "pw".
  a.Clear();
  EXPECT_EQ(0u, a.GetLength());
  EXPECT_EQ(2u, b.GetLength());
  b.CopyTo(buf, true);
  EXPECT_STREQ("pw", buf);
  c.CopyTo(buf, false);
  EXPECT_EQ('p', buf[0]);

  InsecureCryptStringImpl impl;
  impl.password() = "a b";
  EXPECT_EQ("a b", impl.UrlEncode());
  std::vector<unsigned char> raw = {9, 9, 9, 9};
  // The vector is resized to the secret's length, so the earlier four bytes do not survive.
  impl.CopyRawTo(&raw);
  EXPECT_EQ((std::vector<unsigned char>{'a', ' ', 'b'}), raw);
  EmptyCryptStringImpl().CopyRawTo(&raw);
  EXPECT_TRUE(raw.empty());
}

// Checks FormatCryptString's capacity doubling and assembles a text from literal bytes and
// secrets, including embedded NULs and an empty secret.
TEST(FormatCryptString, GrowsByDoubling) {
  FormatCryptString f;
  EXPECT_STREQ("", f.GetData());
  EXPECT_EQ(32u, f.GetCapacity());
  f.Append(std::string(31, 'a'));
  EXPECT_EQ(32u, f.GetCapacity());
  f.Append("b", 1);
  // 31 characters plus the terminator fill all 32 bytes, so one more character doubles the
  // capacity.
  EXPECT_EQ(64u, f.GetCapacity());
  EXPECT_EQ(32u, f.GetLength());
  EXPECT_EQ(std::string(31, 'a') + "b", f.GetData());

  FormatCryptString g;
  g.Append(std::string(100, 'z'));
  EXPECT_EQ(128u, g.GetCapacity());

  FormatCryptString sasl;
  sasl.Append(std::string("\0user\0", 6));
  CryptString pw = Secret("secret");
  sasl.Append(&pw);
  CryptString none;
  sasl.Append(&none);
  // The empty secret adds nothing, so the length is 6 literal bytes plus 6 secret bytes.
  EXPECT_EQ(12u, sasl.GetLength());
  EXPECT_EQ(std::string("\0user\0secret", 12),
            std::string(sasl.GetData(), sasl.GetLength()));
  // The terminator follows the secret, outside the counted length.
  EXPECT_EQ('\0', sasl.GetData()[12]);
}

TEST(FormatCryptString, SecureZeroWipes) {
  char buf[16] = "topsecret";
  SecureZero(buf, sizeof(buf));
  for (char c : buf)
    EXPECT_EQ('\0', c);
}

}  // namespace
}  // namespace talk_base
