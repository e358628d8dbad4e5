// The XMPP traffic log: chunking, indentation and SASL censoring.

#include "rkcore/src/rkcore/jni/src/debuglog.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "talk/base/logcapture_testutil.h"

namespace {

using Lines = std::vector<std::string>;

bool IsHeader(const std::string& line, bool output) {
  const char* head = output ? "SEND >>>>>>>>>>>>>>>> : " : "RECV <<<<<<<<<<<<<<<< : ";
  return line.compare(0, strlen(head), head) == 0 && line.size() > strlen(head);
}

// Feeds chunks one after another and answers the lines logged, headers
// replaced by "#".
Lines Feed(DebugLog& log, const std::vector<std::string>& chunks, bool output) {
  talk_base::LogCapture capture;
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

TEST(DebugLog, LogOutput) {
  testing::internal::CaptureStdout();
  DebugLog::LogOutput("Task: %d > State: %s ", 7, "connected");
  EXPECT_EQ(">>>>>>>>>Task: 7 > State: connected \n", testing::internal::GetCapturedStdout());
  std::string longText(5000, 'z');
  testing::internal::CaptureStdout();
  DebugLog::LogOutput("%s", longText.c_str());
  EXPECT_EQ(">>>>>>>>>" + std::string(4095, 'z') + "\n", testing::internal::GetCapturedStdout());
}
