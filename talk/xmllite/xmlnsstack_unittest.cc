/*
 * Checks the namespace stack against the rules the parser and printer rely on: reserved "xml"
 * prefixes, shadowing across frames, which in-scope prefix is reused for a namespace, and how new
 * prefixes are proposed and numbered. The tests read results as (value, bound) pairs from fresh
 * stacks.
 */
#include "talk/xmllite/xmlnsstack.h"

#include <string>

#include "gtest/gtest.h"
#include "talk/xmllite/xmlconstants.h"

namespace buzz {
namespace {

TEST(XmlnsStack, ReservedPrefixes) {
  XmlnsStack stack;
  stack.PushFrame();
  // Reserved prefixes can be declared but are never found: FindNs answers any prefix starting with
  // "xml", in any case, from its fixed table alone.
  stack.AddXmlns("xmlfoo", "u");
  stack.AddXmlns("XML", "v");
  struct Row {
    const char* prefix;
    const char* ns;
    bool bound;
  } rows[] = {
      {"xml", NS_XML, true},
      {"xmlns", NS_XMLNS, true},
      {"xmlfoo", "", false},  // declared, but reserved
      {"XML", "", false},
      {"XmLns", "", false},
      {"", "", true},  // no default namespace
      {"p", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.prefix);
    std::pair<std::string, bool> r = stack.NsForPrefix(row.prefix);
    EXPECT_EQ(row.ns, r.first);
    EXPECT_EQ(row.bound, r.second);
  }
}

TEST(XmlnsStack, ShadowingAndFrames) {
  XmlnsStack stack;
  stack.PushFrame();
  stack.AddXmlns("p", "outer");
  stack.AddXmlns("", "d");
  stack.PushFrame();
  stack.AddXmlns("p", "inner");
  EXPECT_EQ("inner", stack.NsForPrefix("p").first);
  EXPECT_TRUE(stack.PrefixMatchesNs("p", "inner"));
  EXPECT_FALSE(stack.PrefixMatchesNs("p", "outer"));
  EXPECT_EQ("p:x", stack.FormatQName(QName("inner", "x"), false));
  EXPECT_EQ("x", stack.FormatQName(QName("d", "x"), false));
  // Popping erases only the inner frame's entries, uncovering the outer binding of p.
  stack.PopFrame();
  EXPECT_EQ("outer", stack.NsForPrefix("p").first);
  stack.PopFrame();
  EXPECT_FALSE(stack.NsForPrefix("p").second);
}

TEST(XmlnsStack, PrefixForNs) {
  XmlnsStack stack;
  stack.PushFrame();
  stack.AddXmlns("a", "u");
  stack.AddXmlns("b", "u");
  // The newer of two prefixes wins.
  EXPECT_EQ("b", stack.PrefixForNs("u", false).first);
  stack.PushFrame();
  stack.AddXmlns("b", "v");
  // ...unless it has been redeclared to another namespace.
  EXPECT_EQ("a", stack.PrefixForNs("u", false).first);
  // For an attribute b still serves v; only the empty prefix is barred.
  EXPECT_EQ("b", stack.PrefixForNs("v", true).first);

  // Attributes never use the default namespace.
  stack.AddXmlns("", "w");
  EXPECT_EQ(std::make_pair(std::string(), true), stack.PrefixForNs("w", false));
  EXPECT_FALSE(stack.PrefixForNs("w", true).second);
  EXPECT_EQ(std::make_pair(std::string(), true), stack.PrefixForNs("", true));
  // While "w" is the default, the empty prefix no longer resolves to the empty namespace, and no
  // prefix can be bound to it.
  EXPECT_FALSE(stack.PrefixForNs("", false).second);
  EXPECT_EQ("xml", stack.PrefixForNs(NS_XML, true).first);
  EXPECT_EQ("xmlns", stack.PrefixForNs(NS_XMLNS, true).first);
  EXPECT_EQ("xml:lang", stack.FormatQName(QName(NS_XML, "lang"), true));
}

// The prefix suggestions; "cli" for "jabber:client" is what the application's
// stanza readers match.
TEST(XmlnsStack, SuggestedPrefixes) {
  struct Row {
    const char* ns;
    const char* prefix;
  } rows[] = {
      {"jabber:client", "cli"},
      {"classic:jingleinfo", "jin"},
      {"urn:ietf:params:xml:ns:xmpp-tls", "tls"},
      {"urn:ietf:params:xml:ns:xmpp-sasl", "sasl"},
      {"urn:ietf:params:xml:ns:xmpp-session", "ses"},
      {"jabber:iq:roster", "ros"},
      {"jabber:x:data", "data"},
      {"rk:filemanager", "fil"},
      {"ovra:probe", "pro"},
      {"uc:font", "font"},
      {"", "ns"},
      // A short dotted suffix is dropped, a longer one supplies the run.
      {"http://example.org/schema.json", "sch"},
      {"http://example.org/a.b", "a"},
      {"http://example.org/a.verylong", "ver"},
      // Reserved starts and no letters.
      {"urn:xmlstuff", "ns"},
      {"urn:XMLStuff", "ns"},
      {"1234:5678", "ns"},
      {"urn:Ab", "ab"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.ns);
    // A dotted suffix is dropped when the dot is at most five from the end: ".json" goes, leaving
    // "schema" cut to "sch"; ".verylong" is nine long, so "verylong" itself gives "ver".
    EXPECT_EQ(row.prefix, SuggestPrefix(row.ns));
    // A fresh stack already resolves the empty namespace through the empty prefix, so AddNewPrefix
    // would return ("", false) for that row.
    if (row.ns[0] != '\0') {
      XmlnsStack stack;
      EXPECT_EQ(std::make_pair(std::string(row.prefix), true),
                stack.AddNewPrefix(row.ns, false));
    }
  }
}

TEST(XmlnsStack, NewPrefixCounter) {
  XmlnsStack stack;
  stack.PushFrame();
  EXPECT_EQ("cli", stack.AddNewPrefix("jabber:client", false).first);
  // "urn:x:client" also suggests "cli", which is taken, so the counter starting at 2 gives "cli2";
  // "clinic" is cut to "cli" as well and gets "cli3".
  EXPECT_EQ("cli2", stack.AddNewPrefix("urn:x:client", false).first);
  EXPECT_EQ("cli3", stack.AddNewPrefix("urn:y:clinic", false).first);
  // Already resolvable: nothing new.
  EXPECT_EQ(std::make_pair(std::string(), false),
            stack.AddNewPrefix("urn:x:client", true));
  // A default declaration serves an element but not an attribute, which then gets a new prefix,
  // "ser" from "server".
  stack.AddXmlns("", "jabber:server");
  EXPECT_EQ(std::make_pair(std::string(), false),
            stack.AddNewPrefix("jabber:server", false));
  // An attribute in the default namespace still needs a prefix.
  EXPECT_EQ(std::make_pair(std::string("ser"), true),
            stack.AddNewPrefix("jabber:server", true));
}

}  // namespace
}  // namespace buzz
