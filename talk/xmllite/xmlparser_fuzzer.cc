// libFuzzer target. Any input either fails to parse (with exactly one error)
// or parses to a tree that prints to well-formed text which parses back to the
// same tree and prints the same again; feeding the input in two pieces gives
// the same result as feeding it whole.
//
// One input in kReplayShare (by a hash of all its bytes, so that every
// mutation draws again and the share stays put as the corpus grows) is then
// also read as a stream would be, with oversized
// stanzas skipped: its first data[0] % size bytes once, the rest repeated to
// about 256 KiB, fed in 4 KiB pieces as the socket delivers them. The replay
// costs a thousand times the plain checks; doing it for every input would
// leave the fuzzer too slow to grow its inputs. Cost must stay linear in
// what was fed: after every piece the parser holds back at most
// kMaxTokenBytes (expat scans what it holds again with each piece), the
// stanza being built never has more than kMaxStanzaNodes nodes or
// kMaxDepth levels, and (under AddressSanitizer) the memory in use grows by
// no more than a fixed multiple of the bytes fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "talk/xmllite/xmlbuilder.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlparser.h"
#include "talk/xmllite/xmltree_testutil.h"

// The sanitizer's allocator statistics, when the target runs under one.
extern "C" size_t __sanitizer_get_current_allocated_bytes()
    __attribute__((weak));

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

// Builds each child of the root as a stanza, as the XMPP stream does, and
// counts the nodes and depth of the one being built.
class StanzaBuilder : public buzz::XmlParseHandler {
 public:
  void StartElement(buzz::XmlParseContext* context, const char* name,
                    const char** atts) override {
    if (++depth_ == 1)
      return;
    if (depth_ == 2)
      nodes_ = 0;
    nodes_ += 1;
    for (const char** att = atts; *att; att += 2)
      nodes_ += 1;
    in_text_ = false;
    if (nodes_ > buzz::XmlParser::kMaxStanzaNodes ||
        depth_ > buzz::XmlParser::kMaxDepth)
      abort();
    builder_.StartElement(context, name, atts);
  }
  void EndElement(buzz::XmlParseContext* context, const char* name) override {
    in_text_ = false;
    if (--depth_ == 0)
      return;
    builder_.EndElement(context, name);
    if (depth_ == 1)
      delete builder_.CreateElement();
  }
  void CharacterData(buzz::XmlParseContext* context, const char* text,
                     int len) override {
    if (depth_ < 2)
      return;
    if (!in_text_ && ++nodes_ > buzz::XmlParser::kMaxStanzaNodes)
      abort();
    in_text_ = true;
    builder_.CharacterData(context, text, len);
  }
  void Error(buzz::XmlParseContext* context, XML_Error code) override {
    ++errors;
    builder_.Error(context, code);
  }
  void SkippedChild(buzz::XmlParseContext* /*context*/,
                    const char* /*limit*/) override {
    builder_.Reset();
    depth_ = 1;
    in_text_ = false;
  }

  int errors = 0;

 private:
  buzz::XmlBuilder builder_;
  int depth_ = 0;
  int64_t nodes_ = 0;
  bool in_text_ = false;
};

void ParseAsStream(const uint8_t* data, size_t size) {
  if (size == 0)
    return;
  const size_t kPiece = 4096;
  // Generous: a built node costs a few hundred bytes and takes at least two
  // bytes of input, an open element in expat about 150 bytes for three.
  const size_t kBytesPerByte = 256;
  const size_t kSlack = 1 << 20;
  size_t head = data[0] % size;
  std::string text(reinterpret_cast<const char*>(data), head);
  std::string body(reinterpret_cast<const char*>(data) + head, size - head);
  while (!body.empty() && text.size() < 256 * 1024)
    text += body;

  size_t (*allocated)() = __sanitizer_get_current_allocated_bytes;
  size_t before = allocated ? allocated() : 0;
  StanzaBuilder handler;
  buzz::XmlParser parser(&handler);
  parser.SetSkipOversizedChildren(true);
  for (size_t pos = 0; pos < text.size(); pos += kPiece) {
    size_t n = std::min(kPiece, text.size() - pos);
    if (!parser.Parse(text.data() + pos, n, false))
      break;
    if (parser.PendingBytes() > buzz::XmlParser::kMaxTokenBytes)
      abort();
    if (allocated && allocated() > before + kSlack + kBytesPerByte * (pos + n))
      abort();
  }
  if (handler.errors > 1)
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint32_t kReplayShare = 256;
  uint32_t hash = 2166136261u;  // FNV-1a
  for (size_t i = 0; i < size; ++i)
    hash = (hash ^ data[i]) * 16777619u;
  if (hash % kReplayShare == 0)
    ParseAsStream(data, size);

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
