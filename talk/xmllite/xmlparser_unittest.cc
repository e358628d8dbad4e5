#include "talk/xmllite/xmlparser.h"

#include <algorithm>
#include <cstring>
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

// A root whose one child holds `count` empty elements.
std::string Siblings(int64_t count) {
  std::string doc = "<r><c>";
  for (int64_t i = 0; i < count; ++i)
    doc += "<e/>";
  return doc + "</c></r>";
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
      {"nodes at the limit", Siblings(XmlParser::kMaxStanzaNodes - 1), true},
      {"nodes over the limit", Siblings(XmlParser::kMaxStanzaNodes), false},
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

// One stanza may not grow past its cap, whether it arrives as text or as many
// elements, and no one piece of markup that expat holds back until it ends
// (a start tag, an end tag, a comment, a processing instruction) may grow
// past the far smaller markup cap: expat scans such a piece again with every
// chunk, so the cap is what keeps a long one from costing quadratic time.
// Stanzas below the caps pass however long the stream runs.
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
    int64_t limit;
  } rows[] = {
      {"text", "<message>", filler, XmlParser::kMaxStanzaBytes},
      {"elements", "<iq><query>", items, XmlParser::kMaxStanzaBytes},
      {"attribute value", "<iq a='", long_attr, XmlParser::kMaxTokenBytes},
      {"element name", "<iq><q", filler, XmlParser::kMaxTokenBytes},
      {"end tag", "<iq><q></q", filler, XmlParser::kMaxTokenBytes},
      {"comment", "<iq><!--", filler, XmlParser::kMaxTokenBytes},
      {"processing instruction", "<iq><?p ", filler, XmlParser::kMaxTokenBytes},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StreamFeeder f;
    ASSERT_TRUE(f.Feed("<stream:stream xmlns:stream='s' xmlns='c'>"));
    ASSERT_TRUE(f.Feed(row.open));
    size_t fed = 0;
    bool ok = true;
    while (ok && fed <= 2 * static_cast<size_t>(row.limit)) {
      ok = f.Feed(row.repeat);
      fed += row.repeat.size();
    }
    EXPECT_FALSE(ok);
    // Caught with the chunk that went over.
    EXPECT_GT(fed, static_cast<size_t>(row.limit) - kChunk);
    EXPECT_LE(fed, static_cast<size_t>(row.limit) + kChunk);
    ASSERT_EQ(1u, f.builder.errors.size());
    EXPECT_EQ(XML_ERROR_NO_MEMORY, f.builder.errors[0]);
    // A new stream after Reset starts counting afresh.
    f.parser.Reset();
    EXPECT_TRUE(f.Feed("<stream><iq>hello</iq>"));
  }
}

// A piece of markup over the cap fails also when it arrives whole, in one
// chunk or in a whole document; one at the cap passes.
TEST(XmlParser, LongMarkupInOnePiece) {
  const size_t at_cap = static_cast<size_t>(XmlParser::kMaxTokenBytes);
  struct Row {
    const char* what;
    std::string doc;
    bool ok;
  } rows[] = {
      {"start tag at the cap",
       "<r><a v='" + std::string(at_cap - 9, 'v') + "'/></r>", true},
      {"start tag over the cap",
       "<r><a v='" + std::string(at_cap - 8, 'v') + "'/></r>", false},
      {"comment over the cap",
       "<r><!--" + std::string(at_cap, 'c') + "--></r>", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ParseResult r = ParseWhole(row.doc);
    EXPECT_EQ(row.ok, r.ok);
    if (!row.ok) {
      ASSERT_EQ(1u, r.errors.size());
      EXPECT_EQ(XML_ERROR_NO_MEMORY, r.errors[0]);
    }
  }
}

// Reports whole children of the root by their "id" and what was skipped.
class StanzaRecorder : public XmlParseHandler {
 public:
  void StartElement(XmlParseContext*, const char* /*name*/,
                    const char** atts) override {
    if (++depth_ == 2)
      id_ = AttributeValue(atts, "id");
  }
  void EndElement(XmlParseContext*, const char*) override {
    if (--depth_ == 1)
      stanzas.push_back(id_);
  }
  void CharacterData(XmlParseContext*, const char*, int) override {}
  void Error(XmlParseContext*, XML_Error code) override {
    errors.push_back(code);
  }
  void SkippedChild(XmlParseContext*, const char* limit) override {
    skipped.push_back(limit);
    depth_ = 1;
  }

  std::vector<std::string> stanzas;
  std::vector<std::string> skipped;
  std::vector<XML_Error> errors;

 private:
  static std::string AttributeValue(const char** atts, const char* name) {
    for (const char** att = atts; *att; att += 2) {
      if (std::string(att[0]) == name)
        return att[1];
    }
    return "";
  }
  int depth_ = 0;
  std::string id_;
};

// Feeds text in socket-sized chunks; false after the first failure.
bool FeedInChunks(XmlParser* parser, const std::string& text) {
  for (size_t pos = 0; pos < text.size(); pos += 4096) {
    size_t n = std::min<size_t>(4096, text.size() - pos);
    if (!parser->Parse(text.data() + pos, n, false))
      return false;
  }
  return true;
}

std::string Repeat(const std::string& piece, int64_t count) {
  std::string out;
  out.reserve(piece.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i)
    out += piece;
  return out;
}

// `levels` nested elements named "d".
std::string Deep(int levels) {
  return Repeat("<d>", levels) + Repeat("</d>", levels);
}

// A well-formed child of the root over a per-child limit costs only itself
// when the parser skips: the child before and the one after arrive whole,
// nothing of the oversized one does, and the document goes on.
TEST(XmlParser, SkipsOversizedChildren) {
  const int64_t nodes = XmlParser::kMaxStanzaNodes;
  struct Row {
    const char* what;
    std::string stanza;
    const char* limit;
  } rows[] = {
      {"nested too deep",
       "<message id='bad'><body>" + Deep(300) + "</body></message>",
       "nesting depth"},
      {"too many elements",
       "<message id='bad'>" + Repeat("<e/>", nodes) + "</message>", "nodes"},
      {"too many text nodes",
       "<message id='bad'>" + Repeat("t<e/>", nodes / 2) + "</message>",
       "nodes"},
      {"too many attributes",
       "<message id='bad'>" + Attributes(XmlParser::kMaxAttributes + 1) +
           "</message>",
       "attributes of an element"},
      {"too many attributes on the stanza itself",
       "<message id='bad' " +
           Attributes(XmlParser::kMaxAttributes).substr(3),
       "attributes of an element"},
      {"too many declarations",
       "<message id='bad'>" + Declarations(XmlParser::kMaxDeclarations + 1) +
           "</message>",
       "namespace declarations"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StanzaRecorder recorder;
    XmlParser parser(&recorder);
    parser.SetSkipOversizedChildren(true);
    std::string stream =
        "<stream:stream xmlns:stream='s' xmlns='jabber:client'>"
        "<message id='1'/>" +
        row.stanza + " <message id='2'><body>next</body></message>";
    EXPECT_TRUE(FeedInChunks(&parser, stream));
    EXPECT_TRUE(recorder.errors.empty());
    EXPECT_EQ((std::vector<std::string>{"1", "2"}), recorder.stanzas);
    EXPECT_EQ(std::vector<std::string>{row.limit}, recorder.skipped);
    // Nothing of the skipped stanza stays in scope: a stanza that declares
    // nearly as many namespaces as may be in scope still passes.
    EXPECT_TRUE(FeedInChunks(
        &parser, "<message id='3'>" +
                     Declarations(XmlParser::kMaxDeclarations - 8) +
                     "</message>"));
    EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), recorder.stanzas);
    EXPECT_TRUE(recorder.errors.empty());
  }
}

// What breaks the document still fails it while a child is being skipped:
// malformed markup inside the skipped child, and the document-wide caps.
TEST(XmlParser, SkippedChildStillChecked) {
  struct Row {
    const char* what;
    std::string tail;
    XML_Error error;
  } rows[] = {
      {"mismatched end tag", "<m>" + Repeat("<d>", 300) + "</x>",
       XML_ERROR_TAG_MISMATCH},
      {"junk in a tag", "<m>" + Repeat("<d>", 300) + "<d a=>",
       XML_ERROR_INVALID_TOKEN},
      {"too many open elements",
       "<m>" + Repeat("<d>", XmlParser::kMaxOpenElements), XML_ERROR_NO_MEMORY},
      {"a long tag", "<m>" + Repeat("<d>", 300) + "<d a='" +
                         std::string(XmlParser::kMaxTokenBytes, 'a'),
       XML_ERROR_NO_MEMORY},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    StanzaRecorder recorder;
    XmlParser parser(&recorder);
    parser.SetSkipOversizedChildren(true);
    EXPECT_FALSE(FeedInChunks(&parser, "<stream>" + row.tail));
    ASSERT_EQ(1u, recorder.errors.size());
    EXPECT_EQ(row.error, recorder.errors[0]);
    EXPECT_EQ(1u, recorder.skipped.size());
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

// The error's position is where it arose: expat's for its own errors, the
// offending tag for ours, also when more input followed in the same chunk;
// where expat stopped for a limit that stops it at once; and where the
// unfinished markup starts for a limit on markup that has not ended yet.
TEST(XmlParser, ErrorPosition) {
  struct PositionProbe : public CountingBuilder {
    unsigned long line = 0, column = 0, index = 0;
    void Error(XmlParseContext* context, XML_Error code) override {
      context->GetPosition(&line, &column, &index);
      CountingBuilder::Error(context, code);
    }
  };
  struct Row {
    const char* what;
    std::string doc;
    bool isFinal;
    XML_Error error;
    // Where the error is: the first occurrence of `at` in the text (just
    // past it with `past`), on line `line` (from 1) and in column `column`
    // (from 0).
    const char* at;
    bool past;
    unsigned long line;
    unsigned long column;
  } rows[] = {
      {"expat's own", "<a>\n<b></c></a>", true, XML_ERROR_TAG_MISMATCH,
       "c>", false, 2, 5},
      {"unbound prefix", "<a>\n<p:b/>\n\n<c/>\n</a>", true,
       XML_ERROR_SYNTAX, "<p:b", false, 2, 0},
      {"repeated qualified attribute",
       "<a xmlns:p='u' xmlns:q='u'>\n  <b p:x='1' q:x='2'/>\n<c/></a>", true,
       XML_ERROR_SYNTAX, "<b", false, 2, 2},
      {"undeclared prefix", "<a>\n <b xmlns:p=''/>\n<c/></a>", true,
       XML_ERROR_SYNTAX, "<b", false, 2, 1},
      {"XML declaration", "<?xml version='1.1'?>\n<a/>", true,
       XML_ERROR_SYNTAX, "<?xml", false, 1, 0},
      {"attributes over the limit",
       "<r>\n\n" + Attributes(XmlParser::kMaxAttributes + 1) + "\n</r>", true,
       XML_ERROR_NO_MEMORY, "/>", true, 3, 1950},
      {"unfinished markup over the limit",
       "<a>\n<b/>\n<c v='" +
           std::string(static_cast<size_t>(XmlParser::kMaxTokenBytes), 'v'),
       false, XML_ERROR_NO_MEMORY, "<c", false, 3, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PositionProbe probe;
    XmlParser parser(&probe);
    EXPECT_FALSE(parser.Parse(row.doc.data(), row.doc.size(), row.isFinal));
    ASSERT_EQ(1u, probe.errors.size());
    EXPECT_EQ(row.error, probe.errors[0]);
    EXPECT_EQ(row.line, probe.line);
    EXPECT_EQ(row.column, probe.column);
    EXPECT_EQ(row.doc.find(row.at) + (row.past ? std::strlen(row.at) : 0),
              probe.index);
  }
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
