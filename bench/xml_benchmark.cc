// Throughput of the XML layer on an XMPP stanza stream, each against a plain
// baseline measured in the same run:
//  - stream parsing (parser, namespace stack and builder, one tree per stanza,
//    4096-byte chunks as the socket delivers them) against expat alone with
//    no-op callbacks on the same chunks;
//  - printing stanzas (prefix choice against the engine's namespace stack)
//    against a plain writer that escapes the same text but knows nothing of
//    namespaces, both into a string stream.
#include <expat.h>

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "benchmark/benchmark.h"
#include "talk/xmllite/xmlbuilder.h"
#include "talk/xmllite/xmlconstants.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlnsstack.h"
#include "talk/xmllite/xmlparser.h"
#include "talk/xmllite/xmlprinter.h"

namespace {

using buzz::QName;
using buzz::XmlElement;

// The default namespace of the stream and its stanzas; both the stream header and SeedEngineStack
// declare it.
const char kClient[] = "jabber:client";
const char kStreamNs[] = "http://etherx.jabber.org/streams";
// Text is fed in pieces of this size, including a last piece that may be shorter.
const size_t kChunk = 4096;

XmlElement* Message(int i) {
  // The body text contains &, <, > and a double quote, so both printers have to escape it.
  XmlElement* m = new XmlElement(QName(kClient, "message"));
  m->AddAttr(QName("", "to"), "10001@rokva.invalid/rk_desktop");
  m->AddAttr(QName("", "from"), "10002@rokva.invalid/rk_laptop");
  m->AddAttr(QName("", "type"), "chat");
  m->AddAttr(QName("", "id"), "msg" + std::to_string(i));
  XmlElement* body = new XmlElement(QName(kClient, "body"));
  body->SetBodyText("Hello & welcome <user> number " + std::to_string(i) +
                    ", the file is ready; see \"report.txt\" when done.");
  m->AddElement(body);
  return m;
}

XmlElement* Presence(int i) {
  XmlElement* p = new XmlElement(QName(kClient, "presence"));
  // i % 10 cycles the sender through ten accounts, 10000 to 10009, each with its own resource.
  p->AddAttr(QName("", "from"), "1000" + std::to_string(i % 10) +
                                    "@rokva.invalid/rk_" + std::to_string(i));
  XmlElement* show = new XmlElement(QName(kClient, "show"));
  show->SetBodyText("away");
  p->AddElement(show);
  XmlElement* status = new XmlElement(QName(kClient, "status"));
  status->SetBodyText("In a meeting");
  p->AddElement(status);
  XmlElement* probe = new XmlElement(QName("ovra:probe", "probe"), true);
  probe->AddAttr(QName("", "nonce"), "a8f5f167f44f4964e6c998dee827110c");
  p->AddElement(probe);
  return p;
}

XmlElement* Listing(int i) {
  XmlElement* iq = new XmlElement(QName(kClient, "iq"));
  iq->AddAttr(QName("", "type"), "result");
  iq->AddAttr(QName("", "id"), "fm" + std::to_string(i));
  XmlElement* query = new XmlElement(QName("rk:filemanager", "query"), true);
  // Twenty items, each with four attributes. `f % 5` is 0 for f = 0, 5, 10 and 15, so four items
  // are "dir" and sixteen are "file".
  for (int f = 0; f < 20; ++f) {
    XmlElement* item = new XmlElement(QName("rk:filemanager", "item"));
    item->AddAttr(QName("", "name"), "Photo " + std::to_string(f) + ".jpg");
    item->AddAttr(QName("", "size"), std::to_string(100000 + f * 37));
    item->AddAttr(QName("", "mtime"), "1700000000");
    item->AddAttr(QName("", "type"), f % 5 ? "file" : "dir");
    query->AddElement(item);
  }
  iq->AddElement(query);
  return iq;
}

XmlElement* Session(int i) {
  XmlElement* iq = new XmlElement(QName(kClient, "iq"));
  iq->AddAttr(QName("", "type"), "set");
  iq->AddAttr(QName("", "id"), "s" + std::to_string(i));
  XmlElement* session = new XmlElement(QName("urn:xmpp:jingle:1", "jingle"),
                                       true);
  session->AddAttr(QName("", "action"), "transport-info");
  session->AddAttr(QName("", "sid"), std::to_string(900000 + i));
  XmlElement* content = new XmlElement(QName("urn:xmpp:jingle:1", "content"));
  content->AddAttr(QName("", "name"), "tunnel");
  XmlElement* transport =
      new XmlElement(QName("http://www.google.com/transport/p2p", "transport"));
  // Four candidates, alternating udp (even c) and tcp (odd c), at ports 40000 to 40003.
  for (int c = 0; c < 4; ++c) {
    XmlElement* cand = new XmlElement(
        QName("http://www.google.com/transport/p2p", "candidate"));
    cand->AddAttr(QName("", "address"), "192.168.1." + std::to_string(c + 10));
    cand->AddAttr(QName("", "port"), std::to_string(40000 + c));
    cand->AddAttr(QName("", "protocol"), c % 2 ? "tcp" : "udp");
    cand->AddAttr(QName("", "username"), "Zx9+abcdEFGH1234");
    transport->AddElement(cand);
  }
  content->AddElement(transport);
  session->AddElement(content);
  iq->AddElement(session);
  return iq;
}

std::vector<std::unique_ptr<XmlElement>>& Stanzas() {
  // The list is built once on first use and kept for the whole run: 400 rounds of four kinds give
  // 1600 stanzas. Every benchmark, and the stream text, uses this same list.
  static std::vector<std::unique_ptr<XmlElement>> stanzas = [] {
    std::vector<std::unique_ptr<XmlElement>> v;
    for (int i = 0; i < 400; ++i) {
      v.emplace_back(Message(i));
      v.emplace_back(Presence(i));
      v.emplace_back(Listing(i));
      v.emplace_back(Session(i));
    }
    return v;
  }();
  return stanzas;
}

// The frame binds the "stream" prefix and the default namespace, the same declarations the stream
// header makes, so printing works from the namespace state a connected engine would have.
void SeedEngineStack(buzz::XmlnsStack* stack) {
  stack->PushFrame();
  stack->AddXmlns("stream", kStreamNs);
  stack->AddXmlns("", kClient);
}

const std::string& StreamText() {
  static const std::string text = [] {
    std::ostringstream out;
    // The stream element is opened but never closed, like a live stream, so the parser only ever
    // sees it unfinished.
    out << "<stream:stream xmlns:stream='" << kStreamNs << "' xmlns='"
        << kClient << "' from='rokva.invalid' id='1' version='1.0'>";
    buzz::XmlnsStack stack;
    SeedEngineStack(&stack);
    for (const auto& s : Stanzas()) {
      buzz::XmlPrinter::PrintXml(&out, s.get(), &stack);
      // These newlines become character data at depth 1, between stanzas; the handler drops them.
      out << "\n";
    }
    return out.str();
  }();
  return text;
}

// The stanza parser's shape: the stream element alone, then one tree per
// stanza, deleted once complete.
class StanzaHandler : public buzz::XmlParseHandler {
 public:
  void StartElement(buzz::XmlParseContext* context, const char* name,
                    const char** atts) override {
    // depth_ counts open elements. The stream element, at depth 0, is built and deleted at once,
    // and only what lies inside it reaches the builder.
    if (depth_++ == 0) {
      delete buzz::XmlBuilder::BuildElement(context, name, atts);
      return;
    }
    builder_.StartElement(context, name, atts);
  }
  void EndElement(buzz::XmlParseContext* context, const char* name) override {
    if (--depth_ == 0)
      return;
    builder_.EndElement(context, name);
    // After the decrement, depth 1 means a direct child of the stream, a stanza, has just closed.
    // Its tree is taken from the builder and freed here, so no stanza outlives its own parse.
    if (depth_ == 1) {
      std::unique_ptr<XmlElement> stanza(builder_.CreateElement());
      stanzas += stanza ? 1 : 0;
    }
  }
  void CharacterData(buzz::XmlParseContext* context, const char* text,
                     int len) override {
    // Text directly inside the stream element is ignored; only text within a stanza reaches the
    // builder.
    if (depth_ > 1)
      builder_.CharacterData(context, text, len);
  }
  void Error(buzz::XmlParseContext*, XML_Error) override { ++errors; }

  int stanzas = 0;
  int errors = 0;

 private:
  int depth_ = 0;
  buzz::XmlBuilder builder_;
};

void BM_StanzaStreamParse(benchmark::State& state) {
  const std::string& text = StreamText();
  for (auto _ : state) {
    // A new handler and parser each iteration, so the stanza and error counts cover one full pass
    // over the text.
    StanzaHandler handler;
    buzz::XmlParser parser(&handler);
    for (size_t pos = 0; pos < text.size(); pos += kChunk) {
      size_t n = std::min(kChunk, text.size() - pos);
      parser.Parse(text.data() + pos, n, false);
    }
    // A pass counts only if it had no errors and produced all 1600 stanzas; otherwise its timing
    // is discarded.
    if (handler.errors || handler.stanzas != static_cast<int>(Stanzas().size()))
      state.SkipWithError("stream did not parse");
    benchmark::DoNotOptimize(handler.stanzas);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_StanzaStreamParse)->Unit(benchmark::kMillisecond);

void NoStart(void*, const char*, const char**) {}
void NoEnd(void*, const char*) {}
void NoText(void*, const char*, int) {}

void BM_RawExpat(benchmark::State& state) {
  const std::string& text = StreamText();
  for (auto _ : state) {
    // A parser created with no namespace separator does no namespace processing, and the callbacks
    // do nothing, so this measures expat's tokenizing alone.
    XML_Parser p = XML_ParserCreate(nullptr);
    XML_SetElementHandler(p, NoStart, NoEnd);
    XML_SetCharacterDataHandler(p, NoText);
    for (size_t pos = 0; pos < text.size(); pos += kChunk) {
      size_t n = std::min(kChunk, text.size() - pos);
      if (XML_Parse(p, text.data() + pos, static_cast<int>(n), XML_FALSE) !=
          XML_STATUS_OK) {
        state.SkipWithError("expat failed");
      }
    }
    XML_ParserFree(p);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_RawExpat)->Unit(benchmark::kMillisecond);

void BM_Print(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    // A new seeded stack each iteration, so every pass starts from the same namespace state that
    // StreamText used.
    buzz::XmlnsStack stack;
    SeedEngineStack(&stack);
    for (const auto& s : Stanzas())
      buzz::XmlPrinter::PrintXml(&out, s.get(), &stack);
    // Every pass prints the same stanzas, so the size left from the last pass is the size of each
    // pass.
    bytes = out.tellp();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_Print)->Unit(benchmark::kMillisecond);

// The baseline: local names only, the same escaping, declarations written as
// the tree's own "xmlns" attributes say.
void PlainEscape(std::ostream& out, const std::string& s, bool attr) {
  // The double quote is escaped only in attribute values, which this writer puts in double quotes.
  const char* specials = attr ? "<>&\"" : "<>&";
  size_t pos = 0;
  for (;;) {
    size_t next = s.find_first_of(specials, pos);
    out.write(s.data() + pos, (next == std::string::npos ? s.size() : next) -
                                  pos);
    if (next == std::string::npos)
      return;
    // The default case can only be a double quote, since it is the only other character in either
    // set. For example, a"b<c becomes a&quot;b&lt;c.
    switch (s[next]) {
      case '<': out << "&lt;"; break;
      case '>': out << "&gt;"; break;
      case '&': out << "&amp;"; break;
      default: out << "&quot;"; break;
    }
    pos = next + 1;
  }
}

void PlainWrite(std::ostream& out, const XmlElement* e) {
  out << '<' << e->Name().LocalPart();
  for (const buzz::XmlAttr* a = e->FirstAttr(); a; a = a->NextAttr()) {
    out << ' ' << a->Name().LocalPart() << "=\"";
    PlainEscape(out, a->Value(), true);
    out << '"';
  }
  // An element with no children is written self-closed, whether or not the tree declared it empty.
  if (!e->FirstChild()) {
    out << "/>";
    return;
  }
  out << '>';
  for (const buzz::XmlChild* c = e->FirstChild(); c; c = c->NextChild()) {
    if (c->IsText())
      PlainEscape(out, c->AsText()->Text(), false);
    else
      PlainWrite(out, c->AsElement());
  }
  out << "</" << e->Name().LocalPart() << '>';
}

void BM_PlainWriter(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::ostringstream out;
    for (const auto& s : Stanzas())
      PlainWrite(out, s.get());
    bytes = out.tellp();
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_PlainWriter)->Unit(benchmark::kMillisecond);

// Prints the usual table, then the ratios of each pair.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  // Each successful run's adjusted wall and CPU times are saved under its name; runs that failed
  // are left out, so ratios use only valid figures.
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (!run.error_occurred) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
        cpu_[run.benchmark_name()] = run.GetAdjustedCPUTime();
      }
    }
  }
  // This runs after every benchmark has reported, so both members of each pair are available here.
  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("stream parsing / raw expat", "BM_StanzaStreamParse", "BM_RawExpat");
    Ratio("printing / plain writer", "BM_Print", "BM_PlainWriter");
  }

 private:
  // The ratio is skipped if either run is missing, which happens when it was filtered out or
  // failed, or if the baseline time is not positive. A value above 1 means `a` took longer than
  // `b`.
  void Ratio(const char* what, const char* a, const char* b) {
    auto ia = times_.find(a);
    auto ib = times_.find(b);
    if (ia == times_.end() || ib == times_.end() || ib->second <= 0)
      return;
    // Both run on this one thread: on a shared machine the CPU time is
    // the steadier figure.
    double cpu_b = cpu_[b];
    std::printf("ratio %s: %.2fx the time, %.2fx the CPU time (input %zu bytes, %zu stanzas)\n",
                what, ia->second / ib->second, cpu_b > 0 ? cpu_[a] / cpu_b : 0.0,
                StreamText().size(), Stanzas().size());
  }
  std::map<std::string, double> times_;
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  // Reads the library's own command-line flags, such as a benchmark filter, before the runs start.
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
