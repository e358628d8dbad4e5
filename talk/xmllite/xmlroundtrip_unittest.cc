// Property tests over generated trees: incremental parsing, printing and
// parsing back, and an independent parser's verdict on the printed text.
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "gtest/gtest.h"
#include "talk/xmllite/xmlbuilder.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlparser.h"
#include "talk/xmllite/xmltree_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace buzz {
namespace {

// Trees per generated test; the seeded std::mt19937 engines make every run draw the same trees.
const int kTrees = 300;

// Feeds one byte per Parse call so each token is split at every possible point, then makes an
// empty final call to end the document; any failing call yields null.
std::unique_ptr<XmlElement> ParseByteAtATime(const std::string& text) {
  XmlBuilder builder;
  XmlParser parser(&builder);
  for (char c : text) {
    if (!parser.Parse(&c, 1, false))
      return nullptr;
  }
  if (!parser.Parse("", 0, true))
    return nullptr;
  return std::unique_ptr<XmlElement>(builder.CreateElement());
}

TEST(XmlRoundTrip, ByteAtATimeEqualsWhole) {
  std::mt19937 rng(1);
  for (int i = 0; i < kTrees; ++i) {
    std::unique_ptr<XmlElement> tree(testing::RandomTree(&rng, 4));
    // Spread the text over lines and add a declaration so that every token
    // kind gets split.
    std::string text = "<?xml version='1.0' encoding='UTF-8'?>\n" +
                       tree->Str() + "\n";
    SCOPED_TRACE(text);
    std::unique_ptr<XmlElement> whole(XmlElement::ForStr(text));
    std::unique_ptr<XmlElement> bytewise = ParseByteAtATime(text);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(bytewise);
    // Declarations are compared too, since both trees come from the same text.
    EXPECT_EQ("", testing::TreeDifference(whole.get(), bytewise.get()));
  }
}

// Token kinds a printer never writes, split at every byte as well.
TEST(XmlRoundTrip, ByteAtATimeHandWritten) {
  // Covers an XML declaration with standalone, comments and a processing instruction, spaces
  // around '=', single quotes, entity and character references, a default namespace undeclared
  // with xmlns='', a four-byte UTF-8 character, and CR and LF line ends in text and attribute
  // values.
  const char* docs[] = {
      "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>"
      "<!-- lead --><?pi data?><a xmlns='u' xmlns:p='v' p:x = 'q&apos;s' >"
      "<![CDATA[raw <&> text]]>mid&#x4E2D;&#20013;&lt;<p:b\n/><!-- c -->"
      "<c xmlns=''>\xF0\x9F\x98\x80</c>tail</a><!-- trail -->",
      "<a>\r\n<b c=\"1\r\n2\t3\"/>x\ry</a>",
  };
  for (const char* doc : docs) {
    SCOPED_TRACE(doc);
    std::unique_ptr<XmlElement> whole(XmlElement::ForStr(doc));
    std::unique_ptr<XmlElement> bytewise = ParseByteAtATime(doc);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(bytewise);
    EXPECT_EQ("", testing::TreeDifference(whole.get(), bytewise.get()));
  }
}

TEST(XmlRoundTrip, PrintThenParseGivesEqualTree) {
  std::mt19937 rng(2);
  for (int i = 0; i < kTrees; ++i) {
    std::unique_ptr<XmlElement> tree(testing::RandomTree(&rng, 5));
    std::string text = tree->Str();
    SCOPED_TRACE(text);
    std::unique_ptr<XmlElement> back(XmlElement::ForStr(text));
    ASSERT_TRUE(back);
    // Declarations are ignored here because the printer adds xmlns attributes the generated tree
    // never had.
    EXPECT_EQ("", testing::TreeDifference(tree.get(), back.get(), true));
    // The parsed tree keeps the declarations, so it prints the same text.
    EXPECT_EQ(text, back->Str());
  }
}

TEST(XmlRoundTrip, XmllintAcceptsPrintedTrees) {
  RK_REQUIRE_PROGRAM("xmllint");
  rktest::TempFolder dir("rk_xmllint");
  ASSERT_NE("", dir.path());
  std::string doc = dir.path() + "doc.xml";
  std::string errors = dir.path() + "errors.txt";

  std::mt19937 rng(3);
  for (int i = 0; i < 100; ++i) {
    std::unique_ptr<XmlElement> tree(testing::RandomTree(&rng, 5));
    std::string text = tree->Str();
    {
      // The inner scope closes the stream so the file is complete before xmllint reads it.
      std::ofstream out(doc, std::ios::binary);
      out << text;
    }
    // xmllint --noout only parses; its stderr goes to the errors file so the messages can be shown
    // on failure.
    int status =
        system(("xmllint --noout '" + doc + "' 2>'" + errors + "'").c_str());
    std::ifstream err(errors);
    std::string messages((std::istreambuf_iterator<char>(err)),
                         std::istreambuf_iterator<char>());
    // system returns a wait status, so the test requires a normal exit with code 0.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << text << "\n" << messages;
  }
}

}  // namespace
}  // namespace buzz
