// The XMPP traffic log: chunking, indentation and SASL censoring.

#include "rkcore/src/rkcore/jni/src/debuglog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/logcapture_testutil.h"

namespace {

using Lines = std::vector<std::string>;

bool IsHeader(const std::string& line, bool output) {
  const char* head = output ? "SEND >>>>>>>>>>>>>>>> : " : "RECV <<<<<<<<<<<<<<<< : ";
  return line.compare(0, strlen(head), head) == 0 && line.size() > strlen(head);
}

// Feeds chunks one after another and answers the lines logged, headers
// replaced by "#".
Lines Feed(DebugLog& log, const std::vector<std::string>& chunks, bool output) {
  rkcore_test::LogCapture capture;
  for (const std::string& c : chunks) {
    if (output)
      log.Output(c.data(), static_cast<int>(c.size()));
    else
      log.Input(c.data(), static_cast<int>(c.size()));
  }
  Lines out;
  for (const std::string& line : capture.lines())
    out.push_back(IsHeader(line, output) ? "#" : line);
  return out;
}

}  // namespace

TEST(DebugLog, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> chunks;
    Lines lines;
  } rows[] = {
      {"iq with ping",
       {"<iq type='get' id='1'><ping/></iq>"},
       {"#", "   <iq type='get' id='1'>", "     <ping/>", "   </iq>"}},
      {"tag cut between chunks is logged under the next header",
       {"<message to='a'><bo", "dy>hi</body></message>"},
       {"#", "   <message to='a'>", "#", "   <body>", "     hi", "   </body>", " </message>"}},
      {"SASL text is removed",
       {"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>AGFsaWNlAHNlY3JldA==</auth>"},
       {"#", "   <auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>",
        "     ## TEXT REMOVED ##", "   </auth>"}},
      {"SASL text in a later chunk is removed too",
       {"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>", "AGFs", "aWNl</auth>"},
       {"#", "   <auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>", "#", "#",
        "   ## TEXT REMOVED ##", " </auth>"}},
      {"auth without attributes is not censored",
       {"<auth>plain</auth>"},
       {"#", "   <auth>", "     plain", "   </auth>"}},
      {"whitespace only: header, nothing else",
       {"  \n "},
       {"#"}},
      {"a > in text is text",
       {"<body>a > b >></body>"},
       {"#", "   <body>", "     a > b >>", "   </body>"}},
      {"a > in a quoted value is part of the tag",
       {"<a b='x>y' c=\"p>'q\">t</a>"},
       {"#", "   <a b='x>y' c=\"p>'q\">", "     t", "   </a>"}},
      {"a quoted value cut between chunks",
       {"<a b='x>", "y'/>"},
       {"#", "#", "   <a b='x>y'/>"}},
      {"more closings than openings keep one space",
       {"</a></b></c>"},
       {"#", " </a>", " </b>", " </c>"}},
  };
  for (const Row& r : rows) {
    DebugLog log;
    EXPECT_EQ(r.lines, Feed(log, r.chunks, false)) << r.name;
  }
}

// Sent and received bytes are buffered apart, under their own headers.
TEST(DebugLog, DirectionsBufferedApart) {
  DebugLog log;
  EXPECT_EQ(Lines({"#"}), Feed(log, {"<stream:stream to='x"}, true));
  EXPECT_EQ(Lines({"#", "   <presence/>"}), Feed(log, {"<presence/>"}, false));
  EXPECT_EQ(Lines({"#", "   <stream:stream to='x'>"}), Feed(log, {"'>"}, true));
}

// Whitespace left in the buffer is logged as a text run once a tag follows.
TEST(DebugLog, WhitespaceStaysBuffered) {
  DebugLog log;
  Feed(log, {" "}, false);
  EXPECT_EQ(Lines({"#", "    ", "   <r/>"}), Feed(log, {"<r/>"}, false));
}

TEST(DebugLog, IsAuthTag) {
  struct Row {
    const char* tag;
    bool is;
  } rows[] = {
      {"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>", true},
      {"<auth\tmechanism='X'>", true},
      {"<auth>", false},
      {"<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl'>", false},
      {"<authorize mechanism='PLAIN'>", false},
      {"<aut", false},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.is, DebugLog::IsAuthTag(r.tag, strlen(r.tag))) << r.tag;
  // Only the first len bytes are searched.
  const char* tag = "<auth mechanism='PLAIN'>";
  EXPECT_FALSE(DebugLog::IsAuthTag(tag, 10));
}

// A peer that never ends a text run cannot grow the buffer without bound.
TEST(DebugLog, PendingBytesAreCapped) {
  DebugLog log;
  std::string chunk(16 * 1024, 'a');
  Lines lines;
  for (int i = 0; i < 8; ++i) {
    Lines l = Feed(log, {chunk}, false);
    lines.insert(lines.end(), l.begin(), l.end());
  }
  size_t logged = 0;
  for (const std::string& line : lines)
    logged += line == "#" ? 0 : line.size() - 3;
  EXPECT_GE(logged, 64u * 1024);
  EXPECT_EQ(Lines({"#", "   <x/>"}).back(), Feed(log, {"<x/>"}, false).back());
}

// What a peer sends cannot make the log grow faster than the traffic: 1 MiB
// of ">" in a message body, or open tags nested ever deeper, read in 4 KiB
// pieces, log a small multiple of themselves.
TEST(DebugLog, StaysLinearInTheTraffic) {
  const size_t kMiB = 1024 * 1024;
  struct Row {
    const char* what;
    std::string head;
    std::string repeat;
    size_t size;
    size_t max_factor;
  } rows[] = {
      {"> in text", "<message><body>", std::string(4096, '>'), kMiB, 2},
      {"deep nesting", "<message>", "<a>", kMiB / 4, 16},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    DebugLog log;
    std::string traffic = row.head;
    while (traffic.size() < row.size)
      traffic += row.repeat;
    rkcore_test::LogCapture capture;
    for (size_t pos = 0; pos < traffic.size(); pos += 4096) {
      std::string chunk = traffic.substr(pos, 4096);
      log.Input(chunk.data(), static_cast<int>(chunk.size()));
    }
    EXPECT_LE(capture.text().size(), row.max_factor * traffic.size());
    size_t widest = 0;
    for (const std::string& line : capture.lines())
      widest = std::max(widest, line.find_first_not_of(' '));
    EXPECT_LE(widest, 35u);
  }
}

// A chunk of tiny tags logs 128 of them a line each and the rest together,
// so that each log line shows a fair share of the traffic.
TEST(DebugLog, ManyTagsInOneChunk) {
  DebugLog log;
  std::string chunk;
  for (int i = 0; i < 200; ++i)
    chunk += "<i/>";
  Lines lines = Feed(log, {chunk + "<x>"}, false);
  ASSERT_EQ(1u + 128 + 1, lines.size());
  EXPECT_EQ("   <i/>", lines[128]);
  EXPECT_EQ("   " + chunk.substr(128 * 4) + "<x>", lines[129]);
}

TEST(DebugLog, LogOutput) {
  testing::internal::CaptureStdout();
  DebugLog::LogOutput("Task: %d > State: %s ", 7, "connected");
  EXPECT_EQ(">>>>>>>>>Task: 7 > State: connected \n", testing::internal::GetCapturedStdout());
  std::string longText(5000, 'z');
  testing::internal::CaptureStdout();
  DebugLog::LogOutput("%s", longText.c_str());
  EXPECT_EQ(">>>>>>>>>" + std::string(4095, 'z') + "\n", testing::internal::GetCapturedStdout());
}
