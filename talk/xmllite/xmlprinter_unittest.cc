/*
 * Checks the text XmlPrinter writes for hand-built element trees. It covers when a namespace is
 * declared as the default and when under a generated prefix, how colliding prefixes are numbered,
 * and how declarations already in scope on an XmlnsStack or on the element itself are reused. It
 * also covers how attribute values, text, CDATA and namespace URIs are escaped. Several tests
 * parse the printed text back with XmlElement::ForStr to show that the escaping reverses.
 */
#include "talk/xmllite/xmlprinter.h"

#include <memory>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "talk/xmllite/xmlconstants.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlnsstack.h"

namespace buzz {
namespace {

const QName kIq("jabber:client", "iq");

// Uses the overload that takes a namespace stack only when one is given; without it every
// namespace the element uses is declared in the output itself.
std::string Print(const XmlElement& e, XmlnsStack* stack = nullptr) {
  std::stringstream ss;
  if (stack)
    XmlPrinter::PrintXml(&ss, &e, stack);
  else
    XmlPrinter::PrintXml(&ss, &e);
  return ss.str();
}

TEST(XmlPrinter, EmptyElements) {
  // The second constructor argument picks the form: true gives a default xmlns declaration, false
  // a prefixed one, and an empty namespace needs no declaration.
  EXPECT_EQ("<iq xmlns=\"jabber:client\"/>", Print(XmlElement(kIq, true)));
  EXPECT_EQ("<cli:iq xmlns:cli=\"jabber:client\"/>", Print(XmlElement(kIq)));
  EXPECT_EQ("<a/>", Print(XmlElement(QName("", "a"))));
}

// The engine prints against a stack that declares the stream's namespaces;
// nothing is repeated and the stack comes back unchanged.
TEST(XmlPrinter, StackInScope) {
  XmlnsStack stack;
  stack.PushFrame();
  stack.AddXmlns("", "jabber:client");
  stack.AddXmlns("stream", "http://etherx.jabber.org/streams");
  XmlElement iq(kIq);
  iq.AddElement(new XmlElement(QName("jabber:iq:roster", "query")));
  // The iq element matches the stack's default namespace, so it prints bare; only the roster
  // namespace is declared, on the child that uses it.
  EXPECT_EQ("<iq><ros:query xmlns:ros=\"jabber:iq:roster\"/></iq>",
            Print(iq, &stack));
  // Printing again gives the same text, so the first print left no "ros" binding behind in the
  // stack.
  EXPECT_EQ("<iq><ros:query xmlns:ros=\"jabber:iq:roster\"/></iq>",
            Print(iq, &stack));
  EXPECT_EQ("<iq/>", Print(XmlElement(kIq), &stack));
  EXPECT_FALSE(stack.NsForPrefix("ros").second);
  EXPECT_EQ("jabber:client", stack.NsForPrefix("").first);
}

TEST(XmlPrinter, ReceivedStanzaForTheApplication) {
  XmlElement message(QName("jabber:client", "message"));
  message.AddAttr(QName("", "to"), "a@b");
  message.AddAttr(QName("", "type"), "chat");
  XmlElement* body = new XmlElement(QName("jabber:client", "body"));
  body->SetBodyText("hi");
  message.AddElement(body);
  message.AddElement(new XmlElement(QName("ovra:probe", "x"), true));
  // Declarations come after the element's own attributes, and the nested body reuses the "cli"
  // prefix declared on its parent.
  EXPECT_EQ(
      "<cli:message to=\"a@b\" type=\"chat\" xmlns:cli=\"jabber:client\">"
      "<cli:body>hi</cli:body><x xmlns=\"ovra:probe\"/></cli:message>",
      Print(message));
}

TEST(XmlPrinter, PrefixCollisions) {
  XmlElement outer(QName("jabber:client", "a"));
  XmlElement* inner = new XmlElement(QName("urn:other:client", "b"));
  XmlElement* third = new XmlElement(QName("urn:third:clients", "c"));
  inner->AddElement(third);
  inner->AddElement(new XmlElement(QName("jabber:client", "d")));
  outer.AddElement(inner);
  // Both client namespaces ask for "cli", so the inner one gets "cli2" and the third is numbered
  // "cli3"; d reuses the outer "cli" binding.
  EXPECT_EQ(
      "<cli:a xmlns:cli=\"jabber:client\">"
      "<cli2:b xmlns:cli2=\"urn:other:client\">"
      "<cli3:c xmlns:cli3=\"urn:third:clients\"/><cli:d/></cli2:b></cli:a>",
      Print(outer));
}

TEST(XmlPrinter, Attributes) {
  XmlElement e(QName("u:v", "e"), true);
  // A qualified attribute gets a prefix even in the default namespace.
  e.AddAttr(QName("u:v", "a"), "1");
  e.AddAttr(QName(NS_XML, "lang"), "en");
  e.AddAttr(QName("", "q"), "<>&\"'");
  // Values use double quotes, so the apostrophe stays literal while <, >, & and the double quote
  // become entities; the xml prefix is used without a declaration.
  EXPECT_EQ(
      "<e xmlns=\"u:v\" v:a=\"1\" xml:lang=\"en\" q=\"&lt;&gt;&amp;&quot;'\" "
      "xmlns:v=\"u:v\"/>",
      Print(e));
}

TEST(XmlPrinter, TextEscaping) {
  XmlElement e(QName("", "t"));
  e.AddText("<>&\"'\x01\xC3\xA9");
  // In text only <, > and & are escaped; quotes, the control byte and UTF-8 bytes are copied
  // unchanged.
  EXPECT_EQ("<t>&lt;&gt;&amp;\"'\x01\xC3\xA9</t>", Print(e));
}

// Line ends and tabs survive a parser's normalisation.
TEST(XmlPrinter, WhitespaceThatParsersNormalise) {
  XmlElement e(QName("", "t"));
  e.AddAttr(QName("", "v"), "a\tb\nc\r\n");
  e.AddText("x\r\ny\tz\n");
  // In attribute values, tab, LF and CR all become character references; in text only CR does, and
  // tab and LF stay literal.
  EXPECT_EQ("<t v=\"a&#9;b&#10;c&#13;&#10;\">x&#13;\ny\tz\n</t>", Print(e));
}

TEST(XmlPrinter, CDATA) {
  XmlElement e(QName("", "c"));
  e.AddCDATAText("a<&", 3);
  e.AddElement(new XmlElement(QName("", "x")));
  e.AddText("b]]>c]]>");
  // Once the element holds CDATA, its later plain text is written as CDATA too, and each "]]>" is
  // split across two sections: "b]]>" becomes a section ending in "]]" and one starting with ">".
  EXPECT_EQ(
      "<c><![CDATA[a<&]]><x/><![CDATA[b]]]]><![CDATA[>c]]]]><![CDATA[>]]>"
      "</c>",
      Print(e));
  std::unique_ptr<XmlElement> back(XmlElement::ForStr(Print(e)));
  ASSERT_TRUE(back);
  // Parsing back joins the adjacent sections into one text child after <x/> that equals the
  // original text.
  EXPECT_EQ("b]]>c]]>", back->FirstElement()->NextChild()->AsText()->Text());
}

// Declarations from a received stanza must not break the markup.
TEST(XmlPrinter, NamespaceUrisAreEscaped) {
  XmlElement e(QName("a\"b<c&d", "x"));
  e.AddElement(new XmlElement(QName("q\"r", "y"), true));
  std::string text = Print(e);
  // The quote, < and & in the URI become entities inside the declaration value.
  EXPECT_EQ(
      "<d:x xmlns:d=\"a&quot;b&lt;c&amp;d\">"
      "<y xmlns=\"q&quot;r\"/></d:x>",
      text);
  std::unique_ptr<XmlElement> back(XmlElement::ForStr(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(e.Name(), back->Name());
  EXPECT_EQ(QName("q\"r", "y"), back->FirstElement()->Name());
}

// An element in no namespace below a default namespace undeclares the
// default (a prefix bound to "" would not parse).
TEST(XmlPrinter, NoNamespaceUnderDefault) {
  XmlElement e(QName("d", "a"), true);
  e.AddElement(new XmlElement(QName("", "b")));
  std::string text = Print(e);
  EXPECT_EQ("<a xmlns=\"d\"><b xmlns=\"\"/></a>", text);
  std::unique_ptr<XmlElement> back(XmlElement::ForStr(text));
  ASSERT_TRUE(back);
  EXPECT_EQ(QName("", "b"), back->FirstElement()->Name());
}

TEST(XmlPrinter, OwnDeclarationsAreReused) {
  XmlElement e(QName("urn:p", "a"));
  // The element carries its own xmlns:p declaration, so the printer takes "p" instead of
  // generating a prefix and adds no second declaration.
  e.AddAttr(QName(NS_XMLNS, "p"), "urn:p");
  e.AddElement(new XmlElement(QName("urn:p", "b")));
  EXPECT_EQ("<p:a xmlns:p=\"urn:p\"><p:b/></p:a>", Print(e));
}

}  // namespace
}  // namespace buzz
