/*
 * Tests Jid parsing and preparation against a table of inputs and expected parts. It also covers
 * the part and label length limits, the three-part constructor, the predicates including the
 * logged warning for the empty address, ordering and equality, and the static preparation helpers
 * called directly.
 */
#include "talk/xmpp/jid.h"

#include <string>

#include "gtest/gtest.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/logging.h"

namespace buzz {
namespace {

// Parsing and preparation: `str` is Str() of the result ("" for the empty,
// invalid address).
TEST(Jid, ParseAndPrepare) {
  // Exactly at, and one past, the 63-byte label limit.
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Each row gives the input and the expected prepared node, domain, resource and Str() text.
  struct Row {
    std::string text;
    std::string node, domain, resource, str;
  } rows[] = {
      {"A@B/R", "a", "b", "R", "a@b/R"},
      {"a/b@c", "", "a", "b@c", "a/b@c"},
      {"@b", "", "b", "", "b"},
      {"a@", "", "", "", ""},
      {"a@/r", "", "", "", ""},
      {"", "", "", "", ""},
      {"a@b/", "a", "b", "", "a@b"},
      {"a@b@c", "", "", "", ""},
      {"a@b/r/s@t u", "a", "b", "r/s@t u", "a@b/r/s@t u"},
      {"Host.Example.ORG", "", "host.example.org", "", "host.example.org"},
      // Domain labels.
      {"b.", "", "", "", ""},
      {".b", "", "", "", ""},
      {"b..c", "", "", "", ""},
      {label63 + ".c", "", label63 + ".c", "", label63 + ".c"},
      {label64 + ".c", "", "", "", ""},
      {"-a", "", "", "", ""},
      {"a-", "", "", "", ""},
      {"a-b", "", "a-b", "", "a-b"},
      {"a_b", "", "", "", ""},
      {"x@\xC3\xA9.cn", "x", "\xC3\xA9.cn", "", "x@\xC3\xA9.cn"},
      // Node characters.
      {"a b@c", "", "", "", ""},
      {"a:b@c", "", "", "", ""},
      {"a'b@c", "", "", "", ""},
      {"a\"b@c", "", "", "", ""},
      {"a&b@c", "", "", "", ""},
      {"a<b@c", "", "", "", ""},
      {"a>b@c", "", "", "", ""},
      {"a\x7f" "b@c", "", "", "", ""},
      {"a\x17" "b@c", "", "", "", ""},
      {"a\x18" "b@c", "a\x18" "b", "c", "", "a\x18" "b@c"},
      {"\xC3\x89x@c", "\xC3\x89x", "c", "", "\xC3\x89x@c"},
      // Resource characters: case kept, controls to 0x17 and 0x7f refused.
      {"a@c/R\x18", "a", "c", "R\x18", "a@c/R\x18"},
      {std::string("a@c/r\x01", 6), "", "", "", ""},
      {"a@c/r\x7f", "", "", "", ""},
      {"a@c/ r @/", "a", "c", " r @/", "a@c/ r @/"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    Jid jid(row.text);
    EXPECT_EQ(row.node, jid.node());
    EXPECT_EQ(row.domain, jid.domain());
    EXPECT_EQ(row.resource, jid.resource());
    EXPECT_EQ(row.str, jid.Str());
    // Validity tracks the domain alone, since any invalid part clears them all.
    EXPECT_EQ(!row.domain.empty(), jid.IsValid());
  }
}

TEST(Jid, PartLengthLimits) {
  const std::string ok(1023, 'n');
  // 1023 bytes pass and 1024 fail, because a part must stay below kMaxPartLength.
  const std::string too_long(1024, 'n');
  EXPECT_TRUE(Jid(ok + "@d").IsValid());
  EXPECT_FALSE(Jid(too_long + "@d").IsValid());
  EXPECT_TRUE(Jid("d/" + ok).IsValid());
  EXPECT_FALSE(Jid("d/" + too_long).IsValid());

  // Domains of 1023 and 1024 bytes made of valid labels.
  const std::string label(63, 'd');
  // 63 + 15 × 64 = 1023 bytes.
  std::string d1023 = label;
  for (int i = 0; i < 15; ++i)
    d1023 += "." + label;
  // 2 + 62 + 15 × 64 = 1024 bytes, with every label at 63 bytes or less, so only the total length
  // fails.
  std::string d1024 = "d." + std::string(62, 'd');
  for (int i = 0; i < 15; ++i)
    d1024 += "." + label;
  ASSERT_EQ(1023u, d1023.size());
  ASSERT_EQ(1024u, d1024.size());
  EXPECT_TRUE(Jid(d1023).IsValid());
  EXPECT_FALSE(Jid(d1024).IsValid());
}

TEST(Jid, ThreePartConstructor) {
  Jid bare("", "B", "");
  EXPECT_TRUE(bare.IsValid());
  EXPECT_TRUE(bare.IsBare());
  EXPECT_EQ("b", bare.Str());
  // The empty domain fails, which also clears the node and resource, so the result is empty.
  EXPECT_FALSE(Jid("a", "", "r").IsValid());
  EXPECT_TRUE(Jid("a", "", "r").IsEmpty());
  // Node and domain are lowered; the resource keeps its case.
  EXPECT_EQ("n@d/R", Jid("N", "D", "R").Str());
}

TEST(Jid, Predicates) {
  Jid empty;
  EXPECT_TRUE(empty.IsEmpty());
  {
    talk_base::LogCapture log(talk_base::LS_VERBOSE);
    // The empty address counts as bare and logs a warning at verbose level.
    EXPECT_TRUE(empty.IsBare());
    EXPECT_NE(std::string::npos,
              log.text().find("Warning: Calling IsBare() on the empty jid."));
  }
  EXPECT_FALSE(empty.IsFull());
  EXPECT_FALSE(empty.IsValid());
  EXPECT_EQ("", empty.Str());
  // BareJid of an invalid address returns the default, empty Jid.
  EXPECT_TRUE(empty.BareJid().IsEmpty());

  Jid full("a@b/r");
  EXPECT_TRUE(full.IsFull());
  EXPECT_FALSE(full.IsBare());
  EXPECT_EQ("a@b", full.BareJid().Str());
  EXPECT_TRUE(full.BareJid().IsBare());
  EXPECT_EQ(Jid("a@b"), Jid("a@b").BareJid());
}

TEST(Jid, Comparison) {
  // The first differing part decides, whatever the later parts hold.
  EXPECT_LT(Jid("a", "z", "z").Compare(Jid("b", "a", "a")), 0);
  EXPECT_LT(Jid("a", "a", "z").Compare(Jid("a", "b", "a")), 0);
  EXPECT_GT(Jid("a", "a", "b").Compare(Jid("a", "a", "a")), 0);
  // Preparation lowers node and domain, so these compare equal.
  EXPECT_EQ(0, Jid("A@B/r").Compare(Jid("a@b/r")));

  EXPECT_TRUE(Jid("a@b/r").BareEquals(Jid("A@B/s")));
  EXPECT_FALSE(Jid("a@b/r") == Jid("a@b/s"));
  EXPECT_TRUE(Jid("a@b/r") != Jid("a@b/R"));  // resources keep their case
  EXPECT_TRUE(Jid("A@b/r") == Jid("a@B/r"));
}

TEST(Jid, PrepHelpers) {
  bool valid = false;
  EXPECT_EQ('a', Jid::PrepNodeAscii('A', &valid));
  EXPECT_TRUE(valid);
  EXPECT_EQ(0, Jid::PrepNodeAscii('@', &valid));
  EXPECT_FALSE(valid);
  EXPECT_EQ('/', Jid::PrepResourceAscii('/', &valid));
  EXPECT_TRUE(valid);
  EXPECT_EQ(0, Jid::PrepDomainLabelAscii('_', &valid));
  EXPECT_FALSE(valid);
  // The empty label between the dots fails the whole domain.
  EXPECT_EQ("", Jid::PrepDomain("a..b", &valid));
  EXPECT_FALSE(valid);
  EXPECT_EQ("a.b", Jid::PrepDomain("A.B", &valid));
  EXPECT_TRUE(valid);
  // An empty node is valid, unlike an empty domain.
  EXPECT_EQ("", Jid::PrepNode("", &valid));
  EXPECT_TRUE(valid);
}

}  // namespace
}  // namespace buzz
