/*
 * Exercises the element tree through its public calls: text merging, body-text rules, deep copies,
 * attribute order and replacement, child look-ups, insertion and removal at both ends of the child
 * list, the depth overloads, parsing and printing. Most tests build a tree, change it, and read it
 * back through Children, which flattens the direct children into tagged strings in link order.
 * DeepCopy compares two trees with TreeDifference, which gives "" when they match. Every raw node
 * passed to AddElement or InsertChildAfter belongs to the receiving element from then on.
 */
#include "talk/xmllite/xmlelement.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "talk/base/logcapture_testutil.h"
#include "testsupport/expectedassert.h"
#include "talk/xmllite/xmlconstants.h"
#include "talk/base/logging.h"
#include "talk/xmllite/xmltree_testutil.h"

namespace buzz {
namespace {

const QName kA("u", "a");
const QName kB("u", "b");
const QName kC("u", "c");

// "t:text" for a text child, "e:local" for an element child.
std::vector<std::string> Children(const XmlElement& e) {
  std::vector<std::string> out;
  // Walks the sibling chain, so a tail pointer left stale by a removal shows up as a missing or
  // misplaced entry after the next append.
  for (const XmlChild* c = e.FirstChild(); c; c = c->NextChild()) {
    if (c->IsText())
      out.push_back("t:" + c->AsText()->Text());
    else
      out.push_back("e:" + c->AsElement()->Name().LocalPart());
  }
  return out;
}

using Strings = std::vector<std::string>;

TEST(XmlElement, TextMerging) {
  XmlElement e(kA);
  // Empty text adds no node, so the child list stays empty.
  e.AddText("");
  EXPECT_FALSE(e.FirstChild());
  e.AddText("a");
  e.AddText("b");
  EXPECT_EQ(Strings({"t:ab"}), Children(e));
  // An element between texts ends merging: the next text starts a new trailing node.
  e.AddElement(new XmlElement(kB));
  e.AddText("c");
  e.AddParsedText("d", 1);
  // The length, not the bytes at the pointer, decides what is appended: zero appends nothing, so
  // only "d" joins "c".
  e.AddParsedText("zzz", 0);
  EXPECT_EQ(Strings({"t:ab", "e:b", "t:cd"}), Children(e));

  XmlElement nul(kA);
  // All three bytes, the NUL included, reach the body, because the length bounds the copy.
  nul.AddParsedText("x\0y", 3);
  EXPECT_EQ(std::string("x\0y", 3), nul.BodyText());
}

TEST(XmlElement, BodyText) {
  XmlElement e(kA);
  EXPECT_EQ("", e.BodyText());
  e.AddText("x");
  EXPECT_EQ("x", e.BodyText());
  // With two children BodyText falls back to "".
  e.AddElement(new XmlElement(kB));
  EXPECT_EQ("", e.BodyText());

  XmlElement only_element(kA);
  only_element.AddElement(new XmlElement(kB));
  EXPECT_EQ("", only_element.BodyText());
  only_element.FirstElement()->SetBodyText("inner");
  // An absent child name gives "" rather than a null.
  EXPECT_EQ("inner", only_element.TextNamed(kB));
  EXPECT_EQ("", only_element.TextNamed(kC));
}

TEST(XmlElement, SetBodyText) {
  XmlElement e(kA);
  e.AddElement(new XmlElement(kB));
  // SetBodyText replaces every child, elements included, with one text node.
  e.SetBodyText("t");
  EXPECT_EQ(Strings({"t:t"}), Children(e));
  e.SetBodyText("u");
  EXPECT_EQ(Strings({"t:u"}), Children(e));
  // Empty text leaves no child at all, not an empty text node.
  e.SetBodyText("");
  EXPECT_FALSE(e.FirstChild());
  // The child list works again after being emptied.
  e.AddText("v");
  EXPECT_EQ(Strings({"t:v"}), Children(e));
}

TEST(XmlElement, DefaultNamespaceFlag) {
  XmlElement iq(QName("jabber:client", "iq"), true);
  const XmlAttr* attr = iq.FirstAttr();
  ASSERT_TRUE(attr);
  EXPECT_EQ(QN_XMLNS, attr->Name());
  EXPECT_EQ("jabber:client", attr->Value());
  EXPECT_FALSE(attr->NextAttr());
  EXPECT_FALSE(XmlElement(QName("jabber:client", "iq")).FirstAttr());
}

TEST(XmlElement, DeepCopy) {
  XmlElement src(kA);
  src.AddAttr(QName("", "x"), "1");
  src.AddAttr(QName("v", "y"), "2");
  src.AddText("t");
  XmlElement* b = new XmlElement(kB);
  b->AddCDATAText("c", 1);
  src.AddElement(b);
  src.AddText("s");

  std::unique_ptr<XmlElement> copy(new XmlElement(src));
  EXPECT_EQ("", testing::TreeDifference(&src, copy.get()));
  EXPECT_TRUE(copy->FirstElement()->IsCDATA());
  // Distinct pointers show that the copy shares no child or attribute with the source.
  EXPECT_NE(copy->FirstElement(), src.FirstElement());
  EXPECT_NE(copy->FirstAttr(), src.FirstAttr());
  // Changing the copy leaves the source alone.
  copy->FirstElement()->SetBodyText("changed");
  copy->SetAttr(QName("", "x"), "9");
  EXPECT_EQ("c", src.FirstElement()->BodyText());
  EXPECT_EQ("1", src.Attr(QName("", "x")));
  // Copying a child: the copy has no sibling and appends cleanly.
  XmlElement child_copy(*src.FirstElement());
  // The source child is followed by the text "s", yet its copy reports no sibling.
  EXPECT_FALSE(child_copy.NextChild());
}

TEST(XmlElement, Attributes) {
  XmlElement e(kA);
  e.SetAttr(QName("", "x"), "1");
  e.AddAttr(QName("", "y"), "2");
  e.AddAttr(QName("", "z"), "3");
  // Replacing a value edits the attribute in place, so x stays first.
  e.SetAttr(QName("", "x"), "one");  // keeps its place
  std::string order;
  for (const XmlAttr* a = e.FirstAttr(); a; a = a->NextAttr())
    order += a->Name().LocalPart() + "=" + a->Value() + " ";
  EXPECT_EQ("x=one y=2 z=3 ", order);

  static const StaticQName kY = {"", "y"};
  EXPECT_TRUE(e.HasAttr(kY));
  EXPECT_EQ("2", e.Attr(kY));
  EXPECT_EQ("", e.Attr(QName("u", "y")));  // namespace matters

  // Removing the last attribute must move the tail back to y, or the next append would not land
  // after y.
  e.ClearAttr(QName("", "z"));  // the tail
  e.AddAttr(QName("", "w"), "4");
  order.clear();
  for (const XmlAttr* a = e.FirstAttr(); a; a = a->NextAttr())
    order += a->Name().LocalPart() + " ";
  EXPECT_EQ("x y w ", order);
  e.ClearAttr(QName("", "absent"));
  e.ClearAttributes();
  EXPECT_FALSE(e.FirstAttr());
  e.AddAttr(QName("", "v"), "5");
  EXPECT_EQ("v", e.FirstAttr()->Name().LocalPart());
}

// A second attribute of one name is a caller's mistake: reported, appended,
// and shadowed by the first.
TEST(XmlElement, DuplicateAddAttrAsserts) {
  XmlElement e(kA);
  e.AddAttr(QName("", "x"), "1");
  talk_base::LogCapture log(talk_base::LS_ERROR);
  rktest::ExpectedAssert expected("!HasAttr(name)");
  e.AddAttr(QName("", "x"), "2");
  EXPECT_NE(std::string::npos,
            log.text().find("ASSERT FAILED: !HasAttr(name) @ AddAttr"))
      << log.text();
  // Look-ups return the first match, so the duplicate is stored but shadowed.
  EXPECT_EQ("1", e.Attr(QName("", "x")));
  EXPECT_EQ("2", e.FirstAttr()->NextAttr()->Value());
}

TEST(XmlElement, ChildLookups) {
  XmlElement e(kA);
  e.AddText("t");
  e.AddElement(new XmlElement(kB));
  // Same local name in another namespace: name look-ups skip it, element and namespace walks do
  // not.
  e.AddElement(new XmlElement(QName("w", "b")));
  e.AddElement(new XmlElement(kB));
  static const StaticQName kStaticB = {"u", "b"};

  XmlElement* first = e.FirstNamed(kB);
  ASSERT_TRUE(first);
  EXPECT_EQ(first, e.FirstElement());
  EXPECT_EQ(first, e.FirstNamed(kStaticB));
  XmlElement* second = first->NextNamed(kStaticB);
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_FALSE(second->NextNamed(kB));
  EXPECT_EQ(QName("w", "b"), first->NextElement()->Name());
  EXPECT_EQ(QName("w", "b"), e.FirstWithNamespace("w")->Name());
  // From the first u:b, the namespace walk skips w:b and returns the other u:b.
  EXPECT_EQ(second, first->NextWithNamespace("u"));
  EXPECT_EQ(kB, e.FirstElementName());
  EXPECT_TRUE(XmlElement(kC).FirstElementName().IsEmpty());

  XmlElement* found = e.FindOrAddNamedChild(kC);
  // The second call finds the child the first one appended, so a single c ends the list.
  EXPECT_EQ(found, e.FindOrAddNamedChild(kC));
  EXPECT_EQ(Strings({"t:t", "e:b", "e:b", "e:b", "e:c"}), Children(e));
}

TEST(XmlElement, ClearNamedChildren) {
  XmlElement e(kA);
  e.AddElement(new XmlElement(kB));
  e.AddElement(new XmlElement(kB));
  e.AddText("t");
  e.AddElement(new XmlElement(kC));
  e.AddElement(new XmlElement(kB));
  // Matches sit at the head, in an adjacent run, and at the tail, so every removal position is
  // covered.
  e.ClearNamedChildren(kB);
  EXPECT_EQ(Strings({"t:t", "e:c"}), Children(e));
  // The tail followed the removal of the last child.
  e.AddElement(new XmlElement(kB));
  EXPECT_EQ(Strings({"t:t", "e:c", "e:b"}), Children(e));
}

// The tail pointer follows insertions and removals at the end.
TEST(XmlElement, InsertAndRemoveKeepTail) {
  XmlElement e(kA);
  e.AddElement(new XmlElement(kB));
  e.AddElement(new XmlElement(kC));
  // The append below lands after b only if the tail was moved back to b.
  e.RemoveChildAfter(e.FirstChild());  // removes the last child
  e.AddElement(new XmlElement(QName("u", "d")));
  EXPECT_EQ(Strings({"e:b", "e:d"}), Children(e));

  XmlChild* last = e.FirstChild()->NextChild();
  // Inserting after the current tail makes x the tail, so y follows it.
  e.InsertChildAfter(last, new XmlElement(QName("u", "x")));
  e.AddElement(new XmlElement(QName("u", "y")));
  e.InsertChildAfter(nullptr, new XmlText("front"));
  EXPECT_EQ(Strings({"t:front", "e:b", "e:d", "e:x", "e:y"}), Children(e));

  e.RemoveChildAfter(nullptr);
  EXPECT_EQ(Strings({"e:b", "e:d", "e:x", "e:y"}), Children(e));

  XmlElement single(kA);
  single.AddText("t");
  // Emptying the list and inserting at the front must make the new node the tail too, so "after"
  // follows it.
  single.RemoveChildAfter(nullptr);
  EXPECT_FALSE(single.FirstChild());
  single.InsertChildAfter(nullptr, new XmlElement(kB));
  single.AddText("after");
  EXPECT_EQ(Strings({"e:b", "t:after"}), Children(single));
}

TEST(XmlElement, DepthOverloads) {
  XmlElement e(kA);
  // Depth counts steps into the last child: 0 is e, 1 is its last child b, 2 is b's last child c.
  e.AddElement(new XmlElement(kB), 0);
  e.AddElement(new XmlElement(kC), 1);
  e.AddText("deep", 2);
  e.AddAttr(QName("", "x"), "1", 2);
  // Back at depth 0 the text goes to e, after b, not into c.
  e.AddText("top", 0);
  const XmlElement* c = e.FirstElement()->FirstElement();
  ASSERT_TRUE(c);
  EXPECT_EQ("deep", c->BodyText());
  EXPECT_EQ("1", c->Attr(QName("", "x")));
  EXPECT_EQ(Strings({"e:b", "t:top"}), Children(e));
}

TEST(XmlElement, ForStr) {
  std::unique_ptr<XmlElement> e(
      XmlElement::ForStr("<a xmlns='u'><b/>t</a>"));
  ASSERT_TRUE(e);
  EXPECT_EQ(kA, e->Name());
  // The namespace declaration stays on the parsed element as an ordinary xmlns attribute.
  EXPECT_EQ("u", e->Attr(QN_XMLNS));
  EXPECT_EQ(Strings({"e:b", "t:t"}), Children(*e));
  EXPECT_EQ(kB, e->FirstElement()->Name());

  // An unclosed element, empty input and an unbound prefix each give null.
  EXPECT_FALSE(XmlElement::ForStr("<a xmlns='u'>"));
  EXPECT_FALSE(XmlElement::ForStr(""));
  EXPECT_FALSE(XmlElement::ForStr("<p:a/>"));
}

TEST(XmlElement, StrPrintsWithEmptyStack) {
  std::unique_ptr<XmlElement> iq(XmlElement::ForStr(
      "<stream xmlns='jabber:client'><iq type='get' id='1'>"
      "<query xmlns='rk:filemanager'/></iq></stream>"));
  ASSERT_TRUE(iq);
  // A stanza taken out of the stream carries no declaration of its own.
  std::unique_ptr<XmlElement> stanza(new XmlElement(*iq->FirstElement()));
  // The stream's declaration is not carried by the copied iq, so printing from an empty stack must
  // declare jabber:client; SuggestPrefix cuts "client" to "cli", and the declaration prints after
  // the copied attributes while query keeps its own default declaration.
  EXPECT_EQ(
      "<cli:iq type=\"get\" id=\"1\" xmlns:cli=\"jabber:client\">"
      "<query xmlns=\"rk:filemanager\"/></cli:iq>",
      stanza->Str());
}

}  // namespace
}  // namespace buzz
