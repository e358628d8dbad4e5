/*
 * Checks the logger's visible output through captured standard error and string sinks: line
 * prefixes, error contexts, stream registration and ownership, levels, timestamps, severity
 * parsing, error names, secret masking, multiline dumps and assertions. Every test here runs under
 * LoggingTest, whose TearDown puts the global logger state back to its defaults so one test's
 * streams, levels or timestamp setting cannot leak into the next. Most tests emit lines and
 * compare the exact text, so any change to a prefix or format string shows up here.
 */
#include "talk/base/logging.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "talk/base/common.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/stream.h"
#include "talk/base/timeutils.h"
#include "testsupport/expectedassert.h"

namespace talk_base {
namespace {

class LoggingTest : public testing::Test {
 protected:
  // LogToStream with a null stream drops and deletes every registered stream, as
  // LogToStreamReplaces shows, so sinks added with new in a test need no delete; the other calls
  // restore the debug level INFO, context level WARNING and no timestamps that DefaultLineFormats
  // expects.
  void TearDown() override {
    LogMessage::LogToStream(nullptr, LogMessage::NO_LOGGING);
    LogMessage::LogToDebug(LS_INFO);
    LogMessage::LogContext(LS_WARNING);
    LogMessage::LogTimestamps(false);
  }
};

// Counts calls so DefaultLineFormats can prove that a skipped LOG never evaluates its operands; it
// is not reset between tests.
int g_evaluations = 0;
int Evaluated() {
  ++g_evaluations;
  return 1;
}

// Default levels: verbose is skipped without evaluating its operands, info is
// bare text, warnings carry "Warning(file:line): ".
TEST_F(LoggingTest, DefaultLineFormats) {
  testing::internal::CaptureStderr();
  // LS_VERBOSE is below the default debug level INFO, so the whole statement is skipped and
  // Evaluated() must not run.
  LOG(LS_VERBOSE) << "hidden " << Evaluated();
  LOG(LS_INFO) << "plain " << 42;
  // The line number is taken on the same source line as the LOG so the expected prefix can name
  // it; the LOG_V on the next line is line + 1.
  const int line = __LINE__; LOG(LS_WARNING) << "careful";
  // LOG_V takes the severity as a value rather than a fixed name, and still yields the
  // "Error(file:line): " prefix.
  LOG_V(LS_ERROR) << "bad";
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(0, g_evaluations);
  EXPECT_EQ("plain 42\n"
            "Warning(logging_unittest.cc:" + std::to_string(line) +
                "): careful\n"
                "Error(logging_unittest.cc:" + std::to_string(line + 1) +
                "): bad\n",
            err);
}

// The file part is the text after the last slash or backslash.
TEST_F(LoggingTest, FileNamesAndSeverityTexts) {
  struct {
    const char* file;
    LoggingSeverity sev;
    const char* prefix;
  } cases[] = {
      {"/a/b/x.src", LS_WARNING, "Warning(x.src:12): "},
      {"a\\b/c", LS_WARNING, "Warning(c:12): "},
      {"a/b\\c", LS_ERROR, "Error(c:12): "},
      {"c", LS_ERROR, "Error(c:12): "},
      {"c", static_cast<LoggingSeverity>(7), "<unknown>(c:12): "},
  };
  // Each LogMessage is a temporary in its own scope; its destruction at the closing brace writes
  // the line, so the capture is read only afterwards.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    { LogMessage(c.file, 12, c.sev).stream() << "t"; }
    EXPECT_EQ(std::string(c.prefix) + "t\n",
              testing::internal::GetCapturedStderr());
  }
  // Lowering the context level to LS_SENSITIVE makes even info lines carry the file:line prefix,
  // here "Info(y.cc:3): ".
  LogMessage::LogContext(LS_SENSITIVE);
  testing::internal::CaptureStderr();
  { LogMessage("/x/y.cc", 3, LS_INFO).stream() << "t"; }
  EXPECT_EQ("Info(y.cc:3): t\n", testing::internal::GetCapturedStderr());
}

// Error contexts append " : [0x%08x] text".
TEST_F(LoggingTest, ErrorContexts) {
  testing::internal::CaptureStderr();
  // LOG_ERR reads errno, shown as eight hex digits followed by its strerror text.
  errno = ENOENT;
  const int line = __LINE__; LOG_ERR(LS_WARNING) << "open";
  // The OSSTATUS code -43 prints as its 32-bit two's complement 0xffffffd5, and its text is
  // "Unknown error".
  LOG_E(LS_WARNING, OSSTATUS, -43) << "query";
  { LogMessage("f", 1, LS_INFO, static_cast<LogErrorContext>(9), 255).stream() << "odd"; }
  // The context value 9 is not recognised, so that line gets only the hex code 0x000000ff with no
  // text, and being info it has no prefix.
  EXPECT_EQ("Warning(logging_unittest.cc:" + std::to_string(line) +
                "): open : [0x00000002] " + std::strerror(ENOENT) + "\n" +
                "Warning(logging_unittest.cc:" + std::to_string(line + 1) +
                "): query : [0xffffffd5] Unknown error\n"
                "odd : [0x000000ff]\n",
            testing::internal::GetCapturedStderr());
}

// The function form starts with the enclosing function's signature.
TEST_F(LoggingTest, FunctionForm) {
  std::string out;
  // TearDown deletes this sink through LogToStream(nullptr, ...).
  LogMessage::AddLogToStream(new StringSink(&out), LS_INFO);
  LOG_F(LS_INFO) << "text";
  EXPECT_NE(std::string::npos, out.find("TestBody()"));
  // The last 7 characters are ": text\n", so the function signature sits before the colon.
  EXPECT_EQ(": text\n", out.substr(out.size() - 7));
}

// Stream and standard-error levels are independent; the minimum follows both.
TEST_F(LoggingTest, StreamsAndLevels) {
  EXPECT_EQ(LogMessage::NO_LOGGING, LogMessage::GetLogToStream());
  // With standard error at ERROR and no stream yet, warnings are not loggable at all.
  LogMessage::LogToDebug(LS_ERROR);
  EXPECT_FALSE(LogMessage::Loggable(LS_WARNING));
  std::string out;
  StringSink* sink = new StringSink(&out);
  // A verbose stream lowers the overall minimum, so Loggable and LogCheckLevel accept verbose even
  // though standard error still takes only errors.
  LogMessage::AddLogToStream(sink, LS_VERBOSE);
  EXPECT_TRUE(LogMessage::Loggable(LS_VERBOSE));
  EXPECT_TRUE(LogCheckLevel(LS_VERBOSE));
  EXPECT_EQ(LS_VERBOSE, LogMessage::GetLogToStream());
  EXPECT_EQ(LS_VERBOSE, LogMessage::GetLogToStream(sink));

  testing::internal::CaptureStderr();
  LOG(LS_VERBOSE) << "v";
  LOG(LS_ERROR) << "e";
  std::string err = testing::internal::GetCapturedStderr();
  // Standard error skips the verbose line, while the stream receives it first and bare, since
  // verbose lines carry no prefix.
  EXPECT_EQ(std::string::npos, err.find("v\n"));
  EXPECT_NE(std::string::npos, err.find("): e\n"));
  EXPECT_EQ(0u, out.find("v\n"));
  EXPECT_NE(std::string::npos, out.find("): e\n"));

  LogMessage::RemoveLogToStream(sink);  // ownership comes back
  // With the only stream gone, the stream minimum falls back to NO_LOGGING and verbose is no
  // longer loggable.
  EXPECT_EQ(LogMessage::NO_LOGGING, LogMessage::GetLogToStream());
  EXPECT_FALSE(LogMessage::Loggable(LS_VERBOSE));
  delete sink;
}

// LogToStream replaces (and deletes) every registered stream.
TEST_F(LoggingTest, LogToStreamReplaces) {
  // Counts its own deletion so the test can see which registered streams the logger destroys.
  struct CountedSink : public StringSink {
    CountedSink(std::string* out, int* deleted)
        : StringSink(out), deleted_(deleted) {}
    ~CountedSink() override { ++*deleted_; }
    int* deleted_;
  };
  std::string a, b;
  int a_deleted = 0, b_deleted = 0;
  LogMessage::AddLogToStream(new CountedSink(&a, &a_deleted), LS_INFO);
  // LogToStream deletes the stream a, then leaves b as the only stream, at LS_WARNING.
  LogMessage::LogToStream(new CountedSink(&b, &b_deleted), LS_WARNING);
  EXPECT_EQ(1, a_deleted);
  EXPECT_EQ(0, b_deleted);
  EXPECT_EQ(LS_WARNING, LogMessage::GetLogToStream());
  LOG(LS_WARNING) << "w";
  // The deleted stream receives nothing from later lines.
  EXPECT_TRUE(a.empty());
  EXPECT_FALSE(b.empty());
  // Replacing the streams with null deletes b as well.
  LogMessage::LogToStream(nullptr, LogMessage::NO_LOGGING);
  EXPECT_EQ(1, b_deleted);
}

// Time stamps are "[sss:mmm] " since the start or last reset.
TEST_F(LoggingTest, Timestamps) {
  // The fake clock starts at 777 ms; ResetTimestamps makes that instant the zero point.
  ScopedFakeClock clock(777);
  LogMessage::ResetTimestamps();
  LogMessage::LogTimestamps(true);
  std::string out;
  LogMessage::AddLogToStream(new StringSink(&out), LS_INFO);
  // 5007 ms after the reset prints as "[005:007]": seconds padded to three digits, then
  // milliseconds.
  clock.AdvanceTime(5007);
  LOG(LS_INFO) << "a";
  // The total reaches 1234567 ms, so the seconds field grows to four digits: "[1234:567]".
  clock.AdvanceTime(1234567 - 5007);
  LOG(LS_INFO) << "b";
  EXPECT_EQ("[005:007] a\n[1234:567] b\n", out);
}

TEST_F(LoggingTest, ParseSeverity) {
  EXPECT_EQ(LS_SENSITIVE, LogMessage::ParseLogSeverity("LS_SENSITIVE"));
  EXPECT_EQ(LS_VERBOSE, LogMessage::ParseLogSeverity("LS_VERBOSE"));
  EXPECT_EQ(LS_INFO, LogMessage::ParseLogSeverity("LS_INFO"));
  EXPECT_EQ(LS_WARNING, LogMessage::ParseLogSeverity("LS_WARNING"));
  EXPECT_EQ(LS_ERROR, LogMessage::ParseLogSeverity("LS_ERROR"));
  // A string that starts with a number yields that number, "3x" giving 3; anything else not an
  // exact upper-case name, such as lower-case "info", gives NO_LOGGING.
  EXPECT_EQ(3, LogMessage::ParseLogSeverity("3x"));
  EXPECT_EQ(LogMessage::NO_LOGGING, LogMessage::ParseLogSeverity(""));
  EXPECT_EQ(LogMessage::NO_LOGGING, LogMessage::ParseLogSeverity("info"));
}

TEST_F(LoggingTest, ErrorNames) {
  // KLABEL labels a constant with its own spelling, TLABEL with given text, and LASTLABEL ends the
  // table so a miss returns null.
  const ConstantLabel table[] = {KLABEL(EAGAIN), TLABEL(7, "seven"), LASTLABEL};
  EXPECT_STREQ("seven", FindLabel(7, table));
  EXPECT_STREQ("EAGAIN", FindLabel(EAGAIN, table));
  EXPECT_EQ(nullptr, FindLabel(8, table));
  // 0 reads "No error" without a table entry; unmatched codes, or any code with a null table,
  // print as 0x%08x, so -1 becomes 0xffffffff.
  EXPECT_EQ("No error", ErrorName(0, table));
  EXPECT_EQ("seven", ErrorName(7, table));
  EXPECT_EQ("0x0000007b", ErrorName(123, table));
  EXPECT_EQ("0x0000007b", ErrorName(123, nullptr));
  EXPECT_EQ("0xffffffff", ErrorName(-1, nullptr));
}

// A hex dump line: 24 characters, then six groups of four bytes.
// Whoever writes a line, no password, code or code digest gets through.
TEST_F(LoggingTest, SecretsAreMasked) {
  // 32 hex digits, the only hex run length masked; the 31- and 33-digit runs below stay.
  const std::string digest = "0123456789abcdef0123456789ABCDEF";
  struct Case {
    std::string in, out;
  } cases[] = {
      {"<description>viewer;pwd:!" + digest + "!</description>",
       "<description>viewer;pwd:!##!</description>"},
      {"viewer;pwd:plain-code;type:x", "viewer;pwd:##;type:x"},
      {"account 1001; password s3cr3t", "account 1001; password s3cr3t"},
      {"account 1001; password: s3cr3t", "account 1001; password: ##"},
      {"Request:1,UID:bob,Type:0,authCode:123456", "Request:1,UID:bob,Type:0,authCode:##"},
      {"{\"act\":\"accept\",\"token\":\"" + digest + "\"}",
       "{\"act\":\"accept\",\"token\":\"##\"}"},
      {"<iq><q pwd=\"" + digest + "\" x=\"1\"/></iq>", "<iq><q pwd=\"##\" x=\"1\"/></iq>"},
      {"<pwd xmlns=\"ovra:vnc\">secret</pwd>", "<pwd xmlns=\"ovra:vnc\">##</pwd>"},
      {"md5 " + digest + " end", "md5 ## end"},
      // Not secrets: shorter or longer hex runs, other words, a writer's own
      // mask.
      {"id " + digest.substr(1) + " and " + digest + "0", "id " + digest.substr(1) + " and " +
                                                              digest + "0"},
      {"No relay auth token found.", "No relay auth token found."},
      {"url ?a=1&token=***&b=2", "url ?a=1&token=***&b=2"},
      {"stopwd:x", "stopwd:x"},
      {"", ""},
  };
  // The input is streamed into the failure message so a failing case names itself.
  for (const Case& c : cases)
    EXPECT_EQ(c.out, CensorSecrets(c.in)) << c.in;

  std::string out;
  // The sink takes LS_SENSITIVE so the next line reaches it; the error line after it shows that
  // masking applies at any severity.
  LogMessage::AddLogToStream(new StringSink(&out), LS_SENSITIVE);
  LOG(LS_SENSITIVE) << "pwd:!" << digest << "!";
  LOG(LS_ERROR) << "code " << digest;
  EXPECT_EQ(std::string::npos, out.find(digest)) << out;
  EXPECT_NE(std::string::npos, out.find("pwd:!##!")) << out;
}

TEST_F(LoggingTest, MultilineHex) {
  std::string out;
  LogMessage::AddLogToStream(new StringSink(&out), LS_INFO);
  const char data[] = {0x41, 0x42, 0x00, 0x43, 0x44};
  // Bytes written (input false) are marked ">>"; the NUL shows as '.', the character column is
  // padded to 24, and the hex column to 55.
  LogMultiline(LS_INFO, "lbl", false, data, sizeof(data), true, nullptr);
  std::string chars = "AB.CD" + std::string(19, ' ');
  std::string hex = "41420043 44" + std::string(55 - 11, ' ');
  EXPECT_EQ("lbl >> " + chars + " " + hex + " \n", out);

  out.clear();
  std::string big(30, 'z');
  // 30 bytes fill one 24-byte line and spill 6 onto a second, hence two newlines.
  LogMultiline(LS_INFO, "lbl", true, big.data(), big.size(), true, nullptr);
  EXPECT_EQ(0u, out.find("lbl << " + std::string(24, 'z') + " 7a7a7a7a 7a7a7a7a"));
  EXPECT_EQ(2, std::count(out.begin(), out.end(), '\n'));
}

// Text dumps hide credentials and count unprintable runs across calls.
TEST_F(LoggingTest, MultilineText) {
  std::string out;
  LogMessage::AddLogToStream(new StringSink(&out), LS_INFO);
  const std::string text = "hello  \nPasswd=x\nmy email\n";
  // Trailing spaces are trimmed, a line with "Passwd=" is replaced whole, and "my email" passes
  // unchanged.
  LogMultiline(LS_INFO, "L", true, text.data(), text.size(), false, nullptr);
  EXPECT_EQ("L << hello\nL << ## omitted for privacy ##\nL << my email\n", out);

  out.clear();
  // The state holds unprintable counts per direction: index 0 for output, index 1 for input.
  LogMultilineState state;
  // Both control bytes and the newline count, giving 3, and nothing is written yet.
  LogMultiline(LS_INFO, "L", false, "\x01\x02\n", 3, false, &state);
  EXPECT_EQ("", out);
  EXPECT_EQ(3u, state.unprintable_count_[0]);
  // The short "hi" line is absorbed into the pending count, raising it to 6 with still no output.
  LogMultiline(LS_INFO, "L", false, "hi\n", 3, false, &state);
  EXPECT_EQ("", out);
  EXPECT_EQ(6u, state.unprintable_count_[0]);
  // The next longer printable line first flushes the count line, then prints itself and clears the
  // count.
  LogMultiline(LS_INFO, "L", false, "abcd\n", 5, false, &state);
  EXPECT_EQ("L >> ## 6 consecutive unprintable ##\nL >> abcd\n", out);
  EXPECT_EQ(0u, state.unprintable_count_[0]);

  // Flushing: nothing with a zero count, the count line otherwise.
  out.clear();
  // A null, zero-length call flushes: with a zero count it writes nothing.
  LogMultiline(LS_INFO, "L", false, nullptr, 0, false, &state);
  EXPECT_EQ("", out);
  LogMultiline(LS_INFO, "L", true, "\x05", 1, false, &state);
  LogMultiline(LS_INFO, "L", true, nullptr, 0, false, &state);
  EXPECT_EQ("L << ## 1 consecutive unprintable ##\n", out);
  EXPECT_EQ(0u, state.unprintable_count_[1]);
}

// A failed assertion writes one error line and the caller goes on.
TEST_F(LoggingTest, AssertLogsAndContinues) {
  rktest::ExpectedAssert one("1 == 2"), two("x == 2"), three("x == 3");
  testing::internal::CaptureStderr();
  // Assert returns its condition; only the false call writes a line.
  EXPECT_TRUE(Assert(true, "Fn", "/a/b/x.cc", 12, "1 == 1"));
  EXPECT_FALSE(Assert(false, "Fn", "/a/b/x.cc", 12, "1 == 2"));
  std::string err = testing::internal::GetCapturedStderr();
  // The prefix names common.cc, where the assert message is logged, while the caller's file and
  // line appear inside the message.
  EXPECT_TRUE(testing::internal::RE::FullMatch(
      err,
      "Error\\(common\\.cc:[0-9]+\\): /a/b/x\\.cc\\(12\\): ASSERT FAILED: "
      "1 == 2 @ Fn\n"))
      << err;

  testing::internal::CaptureStderr();
  int x = 1;
  // The macros name the enclosing function, TestBody, after the "@".
  ASSERT(x == 2);
  // VERIFY logs on failure but still returns the condition, so the caller can act on it.
  EXPECT_FALSE(VERIFY(x == 3));
  EXPECT_TRUE(VERIFY(x == 1));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(std::string::npos, err.find("ASSERT FAILED: x == 2 @ TestBody"));
  EXPECT_NE(std::string::npos, err.find("ASSERT FAILED: x == 3 @ TestBody"));
  Break();  // no debugger: returns
}

}  // namespace
}  // namespace talk_base
