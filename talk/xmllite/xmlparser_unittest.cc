#include "talk/xmllite/xmlparser.h"

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "talk/xmllite/xmlbuilder.h"
#include "talk/xmllite/xmlconstants.h"
#include "talk/xmllite/xmlelement.h"

namespace buzz {
namespace {

// Builds like XmlBuilder and counts the errors it is told about.
class CountingBuilder : public XmlBuilder {
 public:
  void Error(XmlParseContext* context, XML_Error code) override {
    errors.push_back(code);
    XmlBuilder::Error(context, code);
  }
  std::vector<XML_Error> errors;
};

struct ParseResult {
  std::unique_ptr<XmlElement> root;
  std::vector<XML_Error> errors;
  bool ok;
};

ParseResult ParseWhole(const std::string& text) {
  CountingBuilder builder;
  XmlParser parser(&builder);
  ParseResult result;
  result.ok = parser.Parse(text.data(), text.size(), true);
  result.root.reset(builder.CreateElement());
  result.errors = builder.errors;
  return result;
}

// The XML declaration checks and their error numbers; each failure is
// reported exactly once.
TEST(XmlParser, DeclarationChecks) {
  struct Row {
    const char* decl;
    XML_Error error;
  } rows[] = {
      {"", XML_ERROR_NONE},
      {"<?xml version='1.0'?>", XML_ERROR_NONE},
      {"<?xml version='1.0' encoding='utf-8'?>", XML_ERROR_NONE},
      {"<?xml version='1.0' encoding='UTF-8'?>", XML_ERROR_NONE},
      {"<?xml version='1.0' standalone='yes'?>", XML_ERROR_NONE},
      {"<?xml version='1.1'?>", XML_ERROR_SYNTAX},
      {"<?xml version='1.0' standalone='no'?>", XML_ERROR_SYNTAX},
      {"<?xml version='1.0' encoding='UTF-16'?>", XML_ERROR_INCORRECT_ENCODING},
      {"<?xml version='1.0' encoding='ISO-8859-1'?>",
       XML_ERROR_INCORRECT_ENCODING},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.decl);
    ParseResult r = ParseWhole(std::string(row.decl) + "<a/>");
    if (row.error == XML_ERROR_NONE) {
      EXPECT_TRUE(r.ok);
      EXPECT_TRUE(r.errors.empty());
      ASSERT_TRUE(r.root);
    } else {
      EXPECT_FALSE(r.ok);
      ASSERT_EQ(1u, r.errors.size());
      EXPECT_EQ(row.error, r.errors[0]);
      EXPECT_FALSE(r.root);
    }
  }
}

// After an error the parser stays failed (and silent) until Reset.
TEST(XmlParser, FailedUntilReset) {
  CountingBuilder builder;
  XmlParser parser(&builder);
  std::string bad = "<?xml version='1.1'?><a/>";
  EXPECT_FALSE(parser.Parse(bad.data(), bad.size(), false));
  EXPECT_FALSE(parser.Parse("<b/>", 4, true));
  EXPECT_EQ(1u, builder.errors.size());

  parser.Reset();
  builder.Reset();
  EXPECT_TRUE(parser.Parse("<b/>", 4, true));
  std::unique_ptr<XmlElement> root(builder.CreateElement());
  ASSERT_TRUE(root);
  EXPECT_EQ("b", root->Name().LocalPart());
  EXPECT_EQ(1u, builder.errors.size());
}

// Namespace resolution: defaults, reserved prefixes, shadowing, unbound
// prefixes and qualified duplicates. `error` NONE means the document parses.
TEST(XmlParser, NamespaceResolution) {
  struct Row {
    const char* doc;
    XML_Error error;
  } rows[] = {
      // Reserved prefixes.
      {"<a xml:lang='en'/>", XML_ERROR_NONE},
      {"<a xmlns:xmlfoo='u'><xmlfoo:b/></a>", XML_ERROR_SYNTAX},
      {"<a xmlns:XML='u'><XML:b/></a>", XML_ERROR_SYNTAX},
      {"<XML:a/>", XML_ERROR_SYNTAX},
      // Unbound prefixes, on elements and attributes.
      {"<p:a/>", XML_ERROR_SYNTAX},
      {"<a p:x='1'/>", XML_ERROR_SYNTAX},
      {"<a><b xmlns:p='u'/><p:c/></a>", XML_ERROR_SYNTAX},
      // Undeclaring a prefix is not allowed; the default may be undeclared.
      {"<a xmlns:p=''/>", XML_ERROR_SYNTAX},
      {"<a xmlns='u'><b xmlns=''/></a>", XML_ERROR_NONE},
      // Duplicate attributes, qualified and as written.
      {"<a xmlns:p='u' xmlns:q='u' p:x='1' q:x='2'/>", XML_ERROR_SYNTAX},
      {"<a xmlns:p='u' xmlns:q='v' p:x='1' q:x='2'/>", XML_ERROR_NONE},
      {"<a x='1' x='2'/>", XML_ERROR_DUPLICATE_ATTRIBUTE},
      {"<a xmlns:p='http://www.w3.org/XML/1998/namespace' "
       "xml:lang='a' p:lang='b'/>", XML_ERROR_SYNTAX},
      // Names that are not namespace-well-formed.
      {"<:a/>", XML_ERROR_SYNTAX},
      {"<a :x='1'/>", XML_ERROR_SYNTAX},
      {"<a xmlns:p='u'><p:/></a>", XML_ERROR_SYNTAX},
      {"<a xmlns:p='u'><p:b:c/></a>", XML_ERROR_SYNTAX},
      {"<a xmlns:p='u' p:x:y='1'/>", XML_ERROR_SYNTAX},
      {"<a xmlns:0='u'/>", XML_ERROR_SYNTAX},
      {"<a xmlns:p='u'><p:0x/></a>", XML_ERROR_SYNTAX},
      {"<a xmlns:p='u'><p:-x/></a>", XML_ERROR_SYNTAX},
      {"<a xmlns:p='u'><p:\xCC\x80x/></a>", XML_ERROR_SYNTAX},  // U+0300
      {"<a xmlns:p='u'><p:\xC3\xA9/></a>", XML_ERROR_NONE},
      {"<a xmlns:p='u'><p:_x/></a>", XML_ERROR_NONE},
      // Names that merely start with xmlns are ordinary attributes.
      {"<a xmlnsfoo='1'/>", XML_ERROR_NONE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    ParseResult r = ParseWhole(row.doc);
    if (row.error == XML_ERROR_NONE) {
      EXPECT_TRUE(r.ok);
      EXPECT_TRUE(r.root);
    } else {
      ASSERT_EQ(1u, r.errors.size());
      EXPECT_EQ(row.error, r.errors[0]);
      EXPECT_FALSE(r.root);
    }
  }
}

TEST(XmlParser, ResolvedNames) {
  ParseResult r = ParseWhole(
      "<a xmlns='u' xmlns:p='v' x='1' p:y='2' xml:lang='en'>"
      "<b/><p:c xmlns:p='w'><p:d/></p:c><p:e/><f xmlns=''/></a>");
  ASSERT_TRUE(r.root);
  const XmlElement* a = r.root.get();
  EXPECT_EQ(QName("u", "a"), a->Name());
  // Declarations stay as attributes, so a printed copy declares them too.
  EXPECT_EQ("u", a->Attr(QN_XMLNS));
  EXPECT_EQ("v", a->Attr(QName(NS_XMLNS, "p")));
  EXPECT_EQ("1", a->Attr(QName("", "x")));  // unprefixed: no namespace
  EXPECT_EQ("2", a->Attr(QName("v", "y")));
  EXPECT_EQ("en", a->Attr(QName(NS_XML, "lang")));

  const XmlElement* b = a->FirstElement();
  EXPECT_EQ(QName("u", "b"), b->Name());
  const XmlElement* c = b->NextElement();
  EXPECT_EQ(QName("w", "c"), c->Name());
  EXPECT_EQ(QName("w", "d"), c->FirstElement()->Name());
  // The inner declaration ended with its element.
  const XmlElement* e = c->NextElement();
  EXPECT_EQ(QName("v", "e"), e->Name());
  EXPECT_EQ(QName("", "f"), e->NextElement()->Name());
}

TEST(XmlParser, TextChildrenInDocumentOrder) {
  ParseResult r = ParseWhole("<a>one<b/>t&amp;w&#x4F;<c/>three</a>");
  ASSERT_TRUE(r.root);
  const XmlChild* child = r.root->FirstChild();
  ASSERT_TRUE(child && child->IsText());
  EXPECT_EQ("one", child->AsText()->Text());
  child = child->NextChild()->NextChild();
  ASSERT_TRUE(child && child->IsText());
  // Expat delivers "t", "&", "w" and "O" separately; they merge.
  EXPECT_EQ("t&wO", child->AsText()->Text());
  child = child->NextChild()->NextChild();
  ASSERT_TRUE(child && child->IsText());
  EXPECT_EQ("three", child->AsText()->Text());
  EXPECT_FALSE(child->NextChild());
}

// A peer-controlled DTD could expand entities without bound: refused outright.
TEST(XmlParser, RejectsDoctype) {
  const char* docs[] = {
      "<!DOCTYPE a><a/>",
      "<!DOCTYPE a [<!ENTITY e 'x'>]><a>&e;</a>",
      "<?xml version='1.0'?><!DOCTYPE a SYSTEM 'file:///etc/passwd'><a/>",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    ParseResult r = ParseWhole(doc);
    EXPECT_FALSE(r.ok);
    ASSERT_EQ(1u, r.errors.size());
    EXPECT_EQ(XML_ERROR_SYNTAX, r.errors[0]);
    EXPECT_FALSE(r.root);
  }
  // The stopped parser is usable again after Reset.
  CountingBuilder builder;
  XmlParser parser(&builder);
  std::string doc = docs[1];
  EXPECT_FALSE(parser.Parse(doc.data(), doc.size(), true));
  parser.Reset();
  EXPECT_TRUE(parser.Parse("<a>x</a>", 8, true));
  std::unique_ptr<XmlElement> root(builder.CreateElement());
  ASSERT_TRUE(root);
  EXPECT_EQ("x", root->BodyText());
}

std::string Nested(int depth) {
  std::string doc;
  for (int i = 0; i < depth; ++i)
    doc += "<e>";
  for (int i = 0; i < depth; ++i)
    doc += "</e>";
  return doc;
}

std::string Attributes(int count) {
  std::string doc = "<a";
  for (int i = 0; i < count; ++i)
    doc += " a" + std::to_string(i) + "=''";
  return doc + "/>";
}

// `count` declarations spread over nested elements, four per element.
std::string Declarations(int count) {
  std::string doc, close;
  for (int i = 0; i < count; i += 4) {
    doc += "<e";
    for (int j = i; j < count && j < i + 4; ++j)
      doc += " xmlns:p" + std::to_string(j) + "='u" + std::to_string(j) + "'";
    doc += ">";
    close += "</e>";
  }
  return doc + "<p0:x/>" + close;
}

// Limits that keep a hostile peer from costing unbounded stack (the printer,
// copy and destructor recurse per level) or quadratic time (names resolve by
// scanning the declarations in scope).
TEST(XmlParser, ResourceLimits) {
  struct Row {
    const char* what;
    std::string doc;
    bool ok;
  } rows[] = {
      {"depth at the limit", Nested(XmlParser::kMaxDepth), true},
      {"depth over the limit", Nested(XmlParser::kMaxDepth + 1), false},
      {"very deep", Nested(100000), false},
      {"attributes at the limit", Attributes(XmlParser::kMaxAttributes), true},
      {"attributes over the limit",
       Attributes(XmlParser::kMaxAttributes + 1), false},
      {"declarations at the limit",
       Declarations(XmlParser::kMaxDeclarations), true},
      {"declarations over the limit",
       Declarations(XmlParser::kMaxDeclarations + 1), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ParseResult r = ParseWhole(row.doc);
    EXPECT_EQ(row.ok, r.ok);
    EXPECT_EQ(row.ok, r.root != nullptr);
    if (!row.ok) {
      ASSERT_EQ(1u, r.errors.size());
      EXPECT_EQ(XML_ERROR_NO_MEMORY, r.errors[0]);
    }
  }
}

// Feeds `chunks` pieces of `piece` and reports the errors.
struct StreamFeeder {
  CountingBuilder builder;
  XmlParser parser{&builder};
  bool Feed(const std::string& piece) {
    return parser.Parse(piece.data(), piece.size(), false);
  }
};

// One stanza may not grow past the cap, whether it arrives as text, as many
// elements or as one endless start tag that expat holds back; stanzas below
// the cap pass however long the stream runs.
TEST(XmlParser, StanzaSizeLimit) {
  const size_t kChunk = 4096;
  std::string filler(kChunk, 'x');
  // Elements with long values keep the element count (and the test) small.
  std::string items = "<item name='" + std::string(kChunk - 16, 'n') + "'/>";
  std::string long_attr(kChunk, 'a');

  struct Row {
    const char* what;
    std::string open;
    std::string repeat;
  } rows[] = {
      {"text", "<message>", filler},
      {"elements", "<iq><query>", items},
      {"start tag", "<iq a='", long_attr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StreamFeeder f;
    ASSERT_TRUE(f.Feed("<stream:stream xmlns:stream='s' xmlns='c'>"));
    ASSERT_TRUE(f.Feed(row.open));
    size_t fed = 0;
    bool ok = true;
    while (ok && fed <= 2 * XmlParser::kMaxStanzaBytes) {
      ok = f.Feed(row.repeat);
      fed += row.repeat.size();
    }
    EXPECT_FALSE(ok);
    EXPECT_GT(fed, static_cast<size_t>(XmlParser::kMaxStanzaBytes) - kChunk);
    ASSERT_EQ(1u, f.builder.errors.size());
    EXPECT_EQ(XML_ERROR_NO_MEMORY, f.builder.errors[0]);
    // A new stream after Reset starts counting afresh.
    f.parser.Reset();
    EXPECT_TRUE(f.Feed("<stream><iq>hello</iq>"));
  }
}

// A large folder listing passes, and the limit counts per stanza, not per
// stream: three stanzas of 40% of the limit each.
TEST(XmlParser, LargeStanzasPass) {
  std::string entry =
      "{\"name\":\"IMG_0001 - copy (2).jpg\",\"size\":1234567,"
      "\"mtime\":1700000000,\"type\":\"file\"},";
  std::string listing =
      "<iq type='result'><query xmlns='rk:filemanager'><files>[";
  while (listing.size() < XmlParser::kMaxStanzaBytes * 2 / 5)
    listing += entry;
  listing += "]</files><item name='a'/></query></iq>";

  StreamFeeder f;
  ASSERT_TRUE(f.Feed("<stream xmlns='jabber:client'>"));
  for (int i = 0; i < 3; ++i) {
    for (size_t pos = 0; pos < listing.size(); pos += 4096)
      ASSERT_TRUE(f.Feed(listing.substr(pos, 4096)));
    ASSERT_TRUE(f.Feed("  "));
  }
  EXPECT_TRUE(f.builder.errors.empty());
}

TEST(XmlParser, ErrorPosition) {
  struct PositionProbe : public CountingBuilder {
    unsigned long line = 0, column = 0, index = 0;
    void Error(XmlParseContext* context, XML_Error code) override {
      context->GetPosition(&line, &column, &index);
      CountingBuilder::Error(context, code);
    }
  } probe;
  XmlParser p2(&probe);
  std::string doc = "<a>\n<b></c></a>";
  EXPECT_FALSE(p2.Parse(doc.data(), doc.size(), true));
  EXPECT_EQ(2u, probe.line);
  EXPECT_EQ(5u, probe.column);
  EXPECT_EQ(9u, probe.index);
}

TEST(XmlParser, ExpatErrorsPassThrough) {
  struct Row {
    const char* doc;
    XML_Error error;
  } rows[] = {
      {"<a><b></a>", XML_ERROR_TAG_MISMATCH},
      {"<a/><b/>", XML_ERROR_JUNK_AFTER_DOC_ELEMENT},
      {"", XML_ERROR_NO_ELEMENTS},
      {"<a>&undefined;</a>", XML_ERROR_UNDEFINED_ENTITY},
      {"<a", XML_ERROR_UNCLOSED_TOKEN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.doc);
    ParseResult r = ParseWhole(row.doc);
    ASSERT_EQ(1u, r.errors.size());
    EXPECT_EQ(row.error, r.errors[0]);
  }
}

// The stream's shape: a root built alone, and each stanza built separately.
TEST(XmlBuilder, BuildElementKeepsDeclarations) {
  struct RootGrabber : public XmlParseHandler {
    std::unique_ptr<XmlElement> root;
    void StartElement(XmlParseContext* context, const char* name,
                      const char** atts) override {
      if (!root)
        root.reset(XmlBuilder::BuildElement(context, name, atts));
    }
    void EndElement(XmlParseContext*, const char*) override {}
    void CharacterData(XmlParseContext*, const char*, int) override {}
    void Error(XmlParseContext*, XML_Error) override {}
  } grabber;
  XmlParser parser(&grabber);
  std::string head =
      "<stream:stream xmlns:stream='http://etherx.jabber.org/streams' "
      "xmlns='jabber:client' id='7'>";
  EXPECT_TRUE(parser.Parse(head.data(), head.size(), false));
  ASSERT_TRUE(grabber.root);
  EXPECT_EQ(QName("http://etherx.jabber.org/streams", "stream"),
            grabber.root->Name());
  EXPECT_EQ("7", grabber.root->Attr(QName("", "id")));
  EXPECT_EQ("jabber:client", grabber.root->Attr(QN_XMLNS));
  EXPECT_FALSE(grabber.root->FirstChild());
}

}  // namespace
}  // namespace buzz
