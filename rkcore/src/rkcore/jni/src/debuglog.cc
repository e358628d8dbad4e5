#include "rkcore/src/rkcore/jni/src/debuglog.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <algorithm>

#include "talk/base/logging.h"
#include "talk/base/stringutils.h"

DebugLog debug_log_;

namespace {

// A peer that never closes a tag or text run must not grow the buffer without
// bound: past this many pending bytes they are logged as they stand.
const size_t kMaxPending = 64 * 1024;

const char kRemoved[] = "## TEXT REMOVED ##";

// Deep nesting is logged at this indent at most, so that a line never costs
// more than a few times the bytes it shows.
const int kMaxIndent = 35;

// Lines logged for one chunk (one socket read of at most 4 KiB) before the
// rest of it goes on a single line. Ordinary stanzas make far fewer; a
// stream of tiny tags would otherwise cost one log message per few bytes.
const int kMaxLinesPerChunk = 128;

// Three spaces, two more per open element; at least one space.
int Indent(int depth) {
  return std::min(3 + 2 * std::max(depth, -1), kMaxIndent);
}

void LogLine(int indent, const char* data, size_t len) {
  LOG(LS_INFO) << std::string(static_cast<size_t>(std::max(indent, 1)), ' ')
               << std::string(data, len);
}

}  // namespace

DebugLog::DebugLog() : censor_password_(false) {}

DebugLog::~DebugLog() = default;

void DebugLog::Input(const char* data, int len) {
  Append(input_, data, len, false);
}

void DebugLog::Output(const char* data, int len) {
  Append(output_, data, len, true);
}

void DebugLog::Append(std::string& buffer, const char* data, int len,
                      bool output) {
  if (data != nullptr && len > 0)
    buffer.append(data, static_cast<size_t>(len));
  if (buffer.empty())
    return;
  int length = static_cast<int>(buffer.size());
  DebugPrint(&buffer[0], &length, output);
  buffer.resize(static_cast<size_t>(length));
  if (buffer.size() > kMaxPending) {
    if (censor_password_) {
      LogLine(3, kRemoved, sizeof(kRemoved) - 1);
      censor_password_ = false;
    } else {
      LogLine(3, buffer.data(), buffer.size());
    }
    buffer.clear();
  }
}

void DebugLog::DebugPrint(char* buf, int* len, bool output) {
  if (*len < 1)
    return;
  char timebuf[64] = "";
  time_t now = time(nullptr);
  struct tm local;
  if (localtime_r(&now, &local) != nullptr && asctime_r(&local, timebuf)) {
    size_t n = strlen(timebuf);
    if (n > 0 && timebuf[n - 1] == '\n')
      timebuf[n - 1] = '\0';
  }
  LOG(LS_INFO) << (output ? "SEND >>>>>>>>>>>>>>>>" : "RECV <<<<<<<<<<<<<<<<")
               << " : " << timebuf;

  int start = 0;
  int depth = 0;
  // Past the line limit, the pieces that follow (each starting where the
  // last ended) are gathered into [mergedStart, mergedEnd) at mergedIndent.
  int lines = 0;
  int mergedStart = -1;
  int mergedEnd = -1;
  int mergedIndent = 0;
  auto flushMerged = [&] {
    if (mergedStart >= 0)
      LogLine(mergedIndent, buf + mergedStart,
              static_cast<size_t>(mergedEnd - mergedStart));
    mergedStart = -1;
  };
  auto emit = [&](int indent, int from, int to) {
    if (lines < kMaxLinesPerChunk) {
      ++lines;
      LogLine(indent, buf + from, static_cast<size_t>(to - from));
      return;
    }
    if (mergedStart < 0) {
      mergedStart = from;
      mergedIndent = indent;
    }
    mergedEnd = to;
  };
  // The quote that the tag being read is inside of, or 0. A ">" ends a tag
  // only outside quotes, and only in a run that began with "<": one in text
  // is just text, not a tag on a line of its own.
  char quote = 0;
  for (int i = 0; i < *len; ++i) {
    if (buf[start] == '<' && (buf[i] == '"' || buf[i] == '\'')) {
      if (quote == 0)
        quote = buf[i];
      else if (quote == buf[i])
        quote = 0;
    } else if (buf[i] == '>' && buf[start] == '<' && quote == 0) {
      bool selfClosing = i > 0 && buf[i - 1] == '/';
      bool closing = !selfClosing && start + 1 < *len && buf[start + 1] == '/';
      if (closing)
        --depth;
      size_t tagLen = static_cast<size_t>(i + 1 - start);
      emit(Indent(depth), start, i + 1);
      if (!selfClosing && !closing)
        ++depth;
      if (IsAuthTag(buf + start, tagLen))
        censor_password_ = true;
      start = i + 1;
    } else if (buf[i] == '<' && start < i) {
      if (censor_password_) {
        flushMerged();
        LogLine(Indent(depth), kRemoved, sizeof(kRemoved) - 1);
        censor_password_ = false;
      } else {
        emit(Indent(depth), start, i);
      }
      start = i;
      quote = 0;
    }
  }
  flushMerged();
  int rest = *len - start;
  if (start > 0 && rest > 0)
    memmove(buf, buf + start, static_cast<size_t>(rest));
  *len = rest;
}

bool DebugLog::IsAuthTag(const char* str, size_t len) {
  if (len < 6 || strncmp(str, "<auth", 5) != 0)
    return false;
  if (static_cast<signed char>(str[5]) > 0x20)
    return false;
  static const char kMechanism[] = "mechanism";
  const size_t m = sizeof(kMechanism) - 1;
  for (size_t i = 0; i + m <= len; ++i) {
    if (memcmp(str + i, kMechanism, m) == 0)
      return true;
  }
  return false;
}

void DebugLog::LogOutput(const char* format, ...) {
  char buffer[4096];
  va_list args;
  va_start(args, format);
  talk_base::vsprintfn(buffer, sizeof(buffer), format, args);
  va_end(args);
  // No flush: a transfer traces every 2 KB piece, and one write to a piped
  // output per piece slowed the transfer measurably. A terminal still sees
  // each line at once; a pipe gets them with the program's next flush.
  fprintf(stdout, ">>>>>>>>>%s\n", buffer);
}
