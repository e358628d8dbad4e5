/*
 * Tests how QName splits merged text, its Merged() form, its local-first ordering through every
 * comparison operator, and its comparison with the static constant form.
 */
#include "talk/xmllite/qname.h"

#include "gtest/gtest.h"
#include "talk/xmllite/xmlconstants.h"

namespace buzz {
namespace {

TEST(QName, FromMergedText) {
  struct Row {
    const char* merged;
    const char* ns;
    const char* local;
  } rows[] = {
      {"a:b:c", "a:b", "c"},  // the last colon splits
      {"abc", "", "abc"},
      {":x", "", "x"},
      {"urn:a:", "urn:a", ""},
      {"", "", ""},
  };
  // In the edge rows, a leading colon gives an empty namespace and a trailing one gives an empty
  // local part.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.merged);
    QName name{std::string(row.merged)};
    EXPECT_EQ(row.ns, name.Namespace());
    EXPECT_EQ(row.local, name.LocalPart());
  }
}

TEST(QName, Merged) {
  EXPECT_EQ("x", QName("", "x").Merged());
  EXPECT_EQ("urn:a:x", QName("urn:a", "x").Merged());
  EXPECT_TRUE(QName().IsEmpty());
  EXPECT_FALSE(QName("", "x").IsEmpty());
}

// Local part first, namespace second: the order of the parser's attribute set.
TEST(QName, Ordering) {
  struct Row {
    QName a;
    QName b;
    int sign;
  } rows[] = {
      {QName("b", "a"), QName("a", "b"), -1},
      {QName("a", "x"), QName("b", "x"), -1},
      {QName("b", "x"), QName("a", "x"), 1},
      {QName("u", "x"), QName("u", "x"), 0},
      {QName("", "x"), QName("a", "x"), -1},
      {QName("z", "a"), QName("", "ab"), -1},
  };
  // The last row shows that the local part decides first: "a" sorts before "ab" even though
  // namespace "z" sorts after the empty one.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.a.Merged() + " vs " + row.b.Merged());
    int c = row.a.Compare(row.b);
    // Compare can return any magnitude, so it is reduced to -1, 0 or 1 before it is matched
    // against the expected sign.
    EXPECT_EQ(row.sign, (c > 0) - (c < 0));
    EXPECT_EQ(row.sign < 0, row.a < row.b);
    EXPECT_EQ(row.sign == 0, row.a == row.b);
    EXPECT_EQ(row.sign != 0, row.a != row.b);
  }
}

TEST(QName, StaticForm) {
  static const StaticQName kIq = {"jabber:client", "iq"};
  QName iq(kIq);
  EXPECT_EQ("jabber:client", iq.Namespace());
  EXPECT_EQ("iq", iq.LocalPart());
  EXPECT_TRUE(iq == kIq);
  EXPECT_TRUE(kIq == iq);
  EXPECT_TRUE(QName("jabber:server", "iq") != kIq);
  EXPECT_GT(QName("jabber:client", "j").Compare(kIq), 0);
  // QN_XMLNS has no namespace, so it equals a QName built with an empty namespace.
  EXPECT_EQ(QName("", "xmlns"), QN_XMLNS);
}

}  // namespace
}  // namespace buzz
