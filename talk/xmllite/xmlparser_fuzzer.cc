// libFuzzer target: any input either fails to parse (with exactly one error)
// or parses to a tree that prints to well-formed text which parses back to the
// same tree and prints the same again; feeding the input in two pieces gives
// the same result as feeding it whole.
//
// Build by hand with clang (the library build skips *_fuzzer.cc), e.g.:
//   clang++ -std=c++17 -fsanitize=fuzzer,address,undefined -I. \
//     talk/xmllite/xmlparser_fuzzer.cc talk/xmllite/xmltree_testutil.cc \
//     <the other .cc files of talk/xmllite and rk_base's> -lexpat -lpthread
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "talk/xmllite/xmlbuilder.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlparser.h"
#include "talk/xmllite/xmltree_testutil.h"

namespace {

struct Counting : public buzz::XmlBuilder {
  int errors = 0;
  void Error(buzz::XmlParseContext* context, XML_Error code) override {
    ++errors;
    XmlBuilder::Error(context, code);
  }
};

std::unique_ptr<buzz::XmlElement> ParseSplit(const std::string& text,
                                             size_t split, int* errors) {
  Counting builder;
  buzz::XmlParser parser(&builder);
  parser.Parse(text.data(), split, false);
  parser.Parse(text.data() + split, text.size() - split, true);
  *errors = builder.errors;
  return std::unique_ptr<buzz::XmlElement>(builder.CreateElement());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  int whole_errors = 0;
  std::unique_ptr<buzz::XmlElement> whole =
      ParseSplit(text, text.size(), &whole_errors);
  int split_errors = 0;
  std::unique_ptr<buzz::XmlElement> split =
      ParseSplit(text, size ? data[0] % size : 0, &split_errors);

  if (whole_errors > 1 || split_errors > 1)
    abort();
  if (!whole != !split)
    abort();
  if (!whole)
    return 0;
  if (!buzz::testing::TreeDifference(whole.get(), split.get()).empty())
    abort();

  std::string printed = whole->Str();
  std::unique_ptr<buzz::XmlElement> back(buzz::XmlElement::ForStr(printed));
  if (!back)
    abort();
  if (!buzz::testing::TreeDifference(whole.get(), back.get(), true).empty())
    abort();
  if (back->Str() != printed)
    abort();
  return 0;
}
