/*
 * Checks Base64 against fixed expectations and against the coreutils base64 tool. A table of
 * inputs runs through DecodeFromArray under mixes of parse, pad and term flags and compares the
 * success flag, the bytes and the count of characters used. A loop over 40 generated inputs then
 * compares encoding with the tool and decodes strict, noisy and unpadded variants. It also checks
 * that an inserted foreign character fails the strict flags just as it fails the tool.
 */
#include "talk/base/base64.h"

#include <gtest/gtest.h>

#include "talk/base/tool_testutil.h"

namespace talk_base {
namespace {

// 3 | 8 | 32 = 43, the value checked below.
const int kSasl = Base64::DO_PARSE_SKIP_ALL | Base64::DO_PAD_OPTIONAL |
                  Base64::DO_TERM_ON_CHAR;
// 1 | 4 | 16 = 21: stop at any foreign character, require padding and consume the whole input.
const int kStrict = Base64::DO_PARSE_ALPHABET_ONLY | Base64::DO_PAD_REQUIRED |
                    Base64::DO_TERM_AT_END;

TEST(Base64, Encode) {
  EXPECT_EQ("", Base64::Encode(""));
  EXPECT_EQ("YQ==", Base64::Encode("a"));
  EXPECT_EQ("YWI=", Base64::Encode("ab"));
  EXPECT_EQ("YWJj", Base64::Encode("abc"));
  // Four bytes make one full group plus one byte left over, hence two pads.
  EXPECT_EQ("AP8A/w==", Base64::Encode(std::string("\0\xff\0\xff", 4)));
}

TEST(Base64, DecodeFlags) {
  EXPECT_EQ(43, kSasl);
  struct {
    const char* in;
    int flags;
    bool ok;
    std::string out;
    size_t used;
  } cases[] = {
      {"YWJj", kStrict, true, "abc", 4},
      {"YWJj\r\nYWJj", kSasl, true, "abcabc", 10},
      {"YW Jj", kSasl, true, "abc", 5},
      {"YQ", kStrict, false, "a", 2},             // padding required
      {"YQ==", kStrict, true, "a", 4},
      {"YR==", kStrict, false, "a", 4},           // leftover bits not zero
      {"YR==", Base64::DO_PARSE_ALPHABET_ONLY | Base64::DO_PAD_REQUIRED |
                   Base64::DO_TERM_ON_BITS, true, "a", 4},
      {"YQ", kSasl, true, "a", 2},                // padding optional
      {"YQ==", Base64::DO_PARSE_ALPHABET_ONLY | Base64::DO_PAD_FORBIDDEN |
                   Base64::DO_TERM_ON_CHAR, true, "a", 2},
      {"YQ==", Base64::DO_PARSE_ALPHABET_ONLY | Base64::DO_PAD_FORBIDDEN |
                   Base64::DO_TERM_AT_END, false, "a", 2},
      {"YW Jj", kStrict, false, "a", 2},          // space ends the group
      {"YW Jj", Base64::DO_PARSE_SKIP_SPACE | Base64::DO_PAD_REQUIRED |
                    Base64::DO_TERM_AT_END, true, "abc", 5},
      {"YW*Jj", Base64::DO_PARSE_SKIP_SPACE | Base64::DO_PAD_REQUIRED |
                    Base64::DO_TERM_AT_END, false, "a", 2},
      {"YW*Jj", kSasl, true, "abc", 5},           // foreign characters skipped
      {"Y=Q=", kSasl, true, "a", 3},              // misplaced pad skipped
      {"YQ==", kSasl, true, "a", 4},
      // Skipping everything forgets pads followed by characters.
      {"YQ==YWI=", kSasl, false, "a\x06\x16", 8},
      {"", kStrict, true, "", 0},
  };
  // out and used start with junk values, so each case shows that the result is cleared and that
  // used is always written.
  for (const auto& c : cases) {
    std::string out = "junk";
    size_t used = 99;
    EXPECT_EQ(c.ok, Base64::DecodeFromArray(c.in, strlen(c.in), c.flags, &out,
                                            &used))
        << c.in << " flags " << c.flags;
    EXPECT_EQ(c.out, out) << c.in << " flags " << c.flags;
    EXPECT_EQ(c.used, used) << c.in << " flags " << c.flags;
  }
  // The vector overload goes through the same template as the string one.
  std::vector<char> v;
  EXPECT_TRUE(Base64::DecodeFromArray("YWJj", 4, kStrict, &v, nullptr));
  EXPECT_EQ((std::vector<char>{'a', 'b', 'c'}), v);
  // Decode drops the success flag; the line break is skipped under kSasl.
  EXPECT_EQ("abc", Base64::Decode("YW\nJj", kSasl));
}

TEST(Base64, Characters) {
  EXPECT_FALSE(Base64::IsBase64Encoded("YQ=="));
  EXPECT_TRUE(Base64::IsBase64Encoded(""));
  EXPECT_TRUE(Base64::IsBase64Encoded("az+/09AZ"));
  EXPECT_FALSE(Base64::IsBase64Encoded("a-b"));
  EXPECT_TRUE(Base64::IsBase64Char('+'));
  EXPECT_FALSE(Base64::IsBase64Char('='));
}

}  // namespace
}  // namespace talk_base

namespace talk_base {
namespace {

// Inserts characters that are neither alphabet nor pad at random places.
std::string WithGarbage(const std::string& text, unsigned seed) {
  // None of these characters is in the alphabet or is '=', so the SASL flags must skip every one.
  const std::string junk = " \r\n\t*#!-_.:";
  // One byte per gap, one before each character and one after the last, hence size + 1.
  std::string bytes = TestBytes(seed, text.size() + 1);
  std::string out;
  for (size_t i = 0; i <= text.size(); ++i) {
    // Junk goes in where the byte's low two bits are zero, and the byte modulo the junk length
    // picks which character.
    if ((bytes[i] & 3) == 0)
      out.push_back(junk[static_cast<unsigned char>(bytes[i]) % junk.size()]);
    if (i < text.size())
      out.push_back(text[i]);
  }
  return out;
}

// Encoding matches coreutils base64; decoding matches "base64 -d" for the
// strict flags and "base64 -d -i" (ignore garbage) for the SASL flags,
// with and without padding.
TEST(Base64, MatchesCoreutils) {
  for (unsigned seed = 1; seed <= 40; ++seed) {
    // Because 300 is a multiple of 3, each length mod 3 equals seed mod 3, so all three padding
    // cases occur; for example, seed 9 gives 333 % 300 = 33.
    size_t len = (seed * 37) % 300;
    std::string data = TestBytes(seed, len);
    int status;
    // -w0 turns off line wrapping, so the tool's output has no inserted line breaks, like Encode.
    std::string tool = RunTool("base64 -w0", data, &status);
    ASSERT_EQ(0, status);
    std::string ours = Base64::Encode(data);
    EXPECT_EQ(tool, ours) << "length " << len;

    std::string decoded;
    EXPECT_TRUE(Base64::DecodeFromArray(ours.data(), ours.size(), kStrict,
                                        &decoded, nullptr));
    EXPECT_EQ(RunTool("base64 -d", ours, &status), decoded);
    EXPECT_EQ(0, status);

    std::string noisy = WithGarbage(ours, seed + 100);
    // decoded is reused; every decode call clears it first.
    EXPECT_TRUE(Base64::DecodeFromArray(noisy.data(), noisy.size(), kSasl,
                                        &decoded, nullptr))
        << noisy;
    EXPECT_EQ(data, decoded);
    EXPECT_EQ(RunTool("base64 -d -i", noisy, &status), decoded);
    EXPECT_EQ(0, status);
    // The strict flags refuse a foreign character, as "base64 -d" does.
    if (!ours.empty()) {
      std::string bad = ours;
      // The '*' stops kStrict's alphabet-only scan at that position, leaving unread input that
      // DO_TERM_AT_END rejects.
      bad.insert(bad.size() / 2, "*");
      EXPECT_FALSE(Base64::DecodeFromArray(bad.data(), bad.size(), kStrict,
                                           &decoded, nullptr));
      RunTool("base64 -d", bad, &status);
      EXPECT_NE(0, status);
    }

    // Without padding: the SASL flags still decode everything.
    std::string unpadded = ours.substr(0, ours.find('='));
    EXPECT_TRUE(Base64::DecodeFromArray(unpadded.data(), unpadded.size(),
                                        kSasl, &decoded, nullptr));
    EXPECT_EQ(data, decoded);
    EXPECT_EQ(RunTool("base64 -d -i", unpadded, &status), decoded);
  }
}

}  // namespace
}  // namespace talk_base
