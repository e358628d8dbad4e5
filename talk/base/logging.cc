/*
 * Builds, censors and dispatches log lines for the whole process. A LogMessage collects one line
 * through its constructor and stream(); its destructor appends any error text, masks secrets with
 * CensorSecrets and writes the line to standard error and to each registered stream whose level it
 * reaches. Levels live in atomics, the stream list sits behind one critical section, and min_sev_
 * caches the lowest level so the LOG macros skip a statement before building anything.
 */
#include "talk/base/logging.h"

#include <ctype.h>
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iomanip>
#include <vector>

#include "talk/base/filestream.h"
#include "talk/base/stream.h"
#include "talk/base/stringencode.h"
#include "talk/base/stringutils.h"
#include "talk/base/timeutils.h"

namespace talk_base {

namespace {

// Platform status texts. Linux has no table of them: every code is unknown
// and has no comment.
const char* GetOSStatusErrorString(int /*status*/) {
  return nullptr;
}
const char* GetOSStatusCommentString(int /*status*/) {
  return nullptr;
}

}  // namespace

const char* FindLabel(int value, const ConstantLabel entries[]) {
  // Requires a LASTLABEL row (null label) to stop; the first matching row wins.
  for (int i = 0; entries[i].label; ++i) {
    if (value == entries[i].value)
      return entries[i].label;
  }
  return nullptr;
}

namespace {

bool IsValueEnd(char c) {
  return c == ';' || c == '<' || c == '>' || c == '"' || c == '\'' || c == '&' ||
         c == ',' || c == '}' || c == '!' || isspace(static_cast<unsigned char>(c));
}

// Where a masked value after a key at `at` (of length `len`) begins, or npos
// when no value follows it.
size_t SecretValueStart(const std::string& text, size_t at, size_t len) {
  // A key only counts at a word start: in "mytoken=x" the 'y' before "token" rules it out. Blanks
  // and quotes may precede the ':' or '=', and blanks, quotes and '!' may follow it, so in pwd =
  // 'abc' the value starts at 'a'.
  if (at > 0 && isalnum(static_cast<unsigned char>(text[at - 1])))
    return std::string::npos;
  size_t i = at + len;
  while (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == ' '))
    ++i;
  if (i >= text.size() || (text[i] != ':' && text[i] != '='))
    return std::string::npos;
  ++i;
  while (i < text.size() &&
         (text[i] == '"' || text[i] == '\'' || text[i] == ' ' || text[i] == '!'))
    ++i;
  return i;
}

bool StartsWithNoCase(const std::string& text, size_t at, const char* key) {
  size_t n = strlen(key);
  return text.size() - at >= n && strncasecmp(text.c_str() + at, key, n) == 0;
}

}  // namespace

std::string CensorSecrets(const std::string& text) {
  static const char* const kKeys[] = {"password", "passwd", "pwd", "authcode",
                                      "token"};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Only a run's first digit is tested, and only a run of exactly 32 is masked: a 40-digit run
    // fails here and its later digits are never tested again, so it is copied whole.
    if (isxdigit(static_cast<unsigned char>(c)) &&
        (i == 0 || !isxdigit(static_cast<unsigned char>(text[i - 1])))) {
      size_t end = i;
      while (end < text.size() && isxdigit(static_cast<unsigned char>(text[end])))
        ++end;
      if (end - i == 32) {
        out += "##";
        i = end;
        continue;
      }
    }
    // Matches "<pwd>" or "<pwd " and keeps the whole opening tag, masking up to the next '<':
    // "<pwd>s3</pwd>" becomes "<pwd>##</pwd>", an empty element stays as it is, and a tag with no
    // '>' falls through to the key checks.
    if (c == '<' && StartsWithNoCase(text, i + 1, "pwd") && i + 4 < text.size() &&
        (text[i + 4] == '>' || text[i + 4] == ' ')) {
      size_t close = text.find('>', i);
      if (close != std::string::npos) {
        size_t end = text.find('<', close);
        if (end == std::string::npos)
          end = text.size();
        out.append(text, i, close + 1 - i);
        if (end > close + 1)
          out += "##";
        i = end;
        continue;
      }
    }
    bool masked = false;
    // Keys are tried in order and matched case-insensitively; a key with no ':' or '=' after it,
    // such as in "tokens=x", is not masked and its first character is copied below like any other.
    for (const char* key : kKeys) {
      if (!StartsWithNoCase(text, i, key))
        continue;
      size_t value = SecretValueStart(text, i, strlen(key));
      if (value == std::string::npos)
        continue;
      size_t end = value;
      while (end < text.size() && !IsValueEnd(text[end]))
        ++end;
      // The key and separator are copied as written and the value ends at the first IsValueEnd
      // delimiter, so password=hunter2; becomes password=##; an empty value stays empty.
      out.append(text, i, value - i);
      // Already masked by its writer ("***"): kept as written.
      if (text.find_first_not_of('*', value) >= end)
        out.append(text, value, end - value);
      else
        out += "##";
      i = end;
      masked = true;
      break;
    }
    if (!masked)
      out += text[i++];
  }
  return out;
}

std::string ErrorName(int err, const ConstantLabel* err_table) {
  if (err == 0)
    return "No error";
  if (err_table != nullptr) {
    if (const char* value = FindLabel(err, err_table))
      return value;
  }
  char buffer[16];
  // Negative codes print as their unsigned bits: -1 gives 0xffffffff; 16 bytes hold the 10
  // characters and terminator.
  std::snprintf(buffer, sizeof(buffer), "0x%08x", static_cast<unsigned>(err));
  return buffer;
}

std::atomic<int> LogMessage::min_sev_{LS_INFO};
std::atomic<int> LogMessage::dbg_sev_{LS_INFO};
std::atomic<int> LogMessage::ctx_sev_{LS_WARNING};
std::atomic<bool> LogMessage::thread_{false};
std::atomic<bool> LogMessage::timestamp_{false};
std::atomic<uint32> LogMessage::start_{StartTime()};

CriticalSection& LogMessage::crit() {
  static CriticalSection* crit = new CriticalSection;
  return *crit;
}

LogMessage::StreamList& LogMessage::streams() {
  static StreamList* list = new StreamList;
  return *list;
}

LogMessage::LogMessage(const char* file, int line, LoggingSeverity sev,
                       LogErrorContext err_ctx, int err,
                       const char* /*module*/)
    : severity_(sev) {
  // The time is split as its thousands and remainder, each padded to three digits: 12345 prints
  // "[012:345] ".
  if (timestamp_) {
    uint32 time = TimeSince(start_);
    print_stream_ << "[" << std::setfill('0') << std::setw(3) << (time / 1000)
                  << ":" << std::setw(3) << (time % 1000) << std::setfill(' ')
                  << "] ";
  }

  // Only lines at or above ctx_sev_ (LS_WARNING by default) get the "Warning(file.cc:42): "
  // prefix.
  if (sev >= ctx_sev_) {
    print_stream_ << Describe(sev) << "(" << DescribeFile(file) << ":" << line
                  << "): ";
  }

  // The error text is kept in extra_ so the destructor can place it after everything streamed into
  // the line; errno 111 gives "[0x0000006f] " plus its strerror text.
  if (err_ctx != ERRCTX_NONE) {
    std::ostringstream tmp;
    tmp << "[0x" << std::setfill('0') << std::hex << std::setw(8)
        << static_cast<uint32>(err) << "]";
    switch (err_ctx) {
      case ERRCTX_ERRNO:
        tmp << " " << std::strerror(err);
        break;
      case ERRCTX_OSSTATUS: {
        const char* text = GetOSStatusErrorString(err);
        // The platform lookups return null for every code here, so this always prints "Unknown
        // error" with no comment.
        tmp << " " << (text ? text : "Unknown error");
        if (const char* desc = GetOSStatusCommentString(err))
          tmp << ": " << desc;
        break;
      }
      default:
        break;
    }
    extra_ = tmp.str();
  }
}

LogMessage::~LogMessage() {
  if (!extra_.empty())
    print_stream_ << " : " << extra_;
  print_stream_ << std::endl;

  // Censored once, before any output, so standard error and every stream get the same masked text.
  const std::string str = CensorSecrets(print_stream_.str());
  if (severity_ >= dbg_sev_)
    OutputToDebug(str, severity_);

  // Held while walking the list so no stream is added, removed or deleted mid-write; each stream's
  // own level is checked, since min_sev_ only gates building the line.
  CritScope cs(&crit());
  for (auto& entry : streams()) {
    if (severity_ >= entry.second)
      OutputToStream(entry.first, str);
  }
}

void LogMessage::LogContext(int min_sev) {
  ctx_sev_ = min_sev;
}

void LogMessage::LogThreads(bool on) {
  thread_ = on;
}

void LogMessage::LogTimestamps(bool on) {
  timestamp_ = on;
}

void LogMessage::ResetTimestamps() {
  start_ = Time();
}

void LogMessage::LogToDebug(int min_sev) {
  dbg_sev_ = min_sev;
  UpdateMinLogSeverity();
}

void LogMessage::LogToStream(StreamInterface* stream, int min_sev) {
  CritScope cs(&crit());
  // The logger owns the registered streams: they are deleted on replacement.
  for (auto& entry : streams())
    delete entry.first;
  streams().clear();
  if (stream)
    AddLogToStream(stream, min_sev);
}

int LogMessage::GetLogToStream(StreamInterface* stream) {
  CritScope cs(&crit());
  int sev = NO_LOGGING;
  for (auto& entry : streams()) {
    if (!stream || stream == entry.first)
      sev = (entry.second < sev) ? entry.second : sev;
  }
  return sev;
}

void LogMessage::AddLogToStream(StreamInterface* stream, int min_sev) {
  CritScope cs(&crit());
  streams().push_back(std::make_pair(stream, min_sev));
  // UpdateMinLogSeverity takes crit again while it is held here, so this relies on the critical
  // section being re-entrant.
  UpdateMinLogSeverity();
}

void LogMessage::RemoveLogToStream(StreamInterface* stream) {
  CritScope cs(&crit());
  for (auto it = streams().begin(); it != streams().end(); ++it) {
    if (stream == it->first) {
      streams().erase(it);
      break;
    }
  }
  UpdateMinLogSeverity();
}

int LogMessage::ParseLogSeverity(const std::string& value) {
  if (value == "LS_SENSITIVE")
    return LS_SENSITIVE;
  if (value == "LS_VERBOSE")
    return LS_VERBOSE;
  if (value == "LS_INFO")
    return LS_INFO;
  if (value == "LS_WARNING")
    return LS_WARNING;
  if (value == "LS_ERROR")
    return LS_ERROR;
  // atoi reads the leading digits, so "3x" gives 3; a leading sign or blank gives NO_LOGGING.
  if (!value.empty() && isdigit(static_cast<unsigned char>(value[0])))
    return std::atoi(value.c_str());
  return NO_LOGGING;
}

void LogMessage::ConfigureLogging(const char* params, const char* filename) {
  int current_level = LS_VERBOSE;
  int debug_level = GetLogToDebug();
  int file_level = GetLogToStream();

  std::vector<std::string> tokens;
  tokenize(params ? params : "", ' ', &tokens);
  // Words act in order, so "verbose debug error file" sends verbose lines to standard error and
  // errors to the file; unknown words are ignored, and levels no word sets keep their current
  // values.
  for (const std::string& token : tokens) {
    if (token.empty())
      continue;
    if (token == "tstamp") {
      LogTimestamps(true);
    } else if (token == "thread") {
      LogThreads(true);
    } else if (token == "sensitive") {
      current_level = LS_SENSITIVE;
    } else if (token == "verbose") {
      current_level = LS_VERBOSE;
    } else if (token == "info") {
      current_level = LS_INFO;
    } else if (token == "warning") {
      current_level = LS_WARNING;
    } else if (token == "error") {
      current_level = LS_ERROR;
    } else if (token == "none") {
      current_level = NO_LOGGING;
    } else if (token == "file") {
      file_level = current_level;
    } else if (token == "debug") {
      debug_level = current_level;
    }
  }

  FileStream* stream = nullptr;
  // No stream is made for NO_LOGGING or a null filename; "wb" truncates any earlier file, and a
  // failure to open leaves no stream, so LogToStream below only drops the old ones.
  if (file_level != NO_LOGGING && filename) {
    stream = new FileStream;
    // Unbuffered, so that the lines before a crash reach the file.
    if (!stream->Open(filename, "wb", nullptr) || !stream->DisableBuffering()) {
      delete stream;
      stream = nullptr;
    }
  }

  // LogToStream deletes every registered stream, including ones other code added with
  // AddLogToStream.
  LogToDebug(debug_level);
  LogToStream(stream, file_level);
}

void LogMessage::UpdateMinLogSeverity() {
  // min_sev_ becomes the lowest of the debug level and every stream level: with debug at
  // LS_WARNING and one stream at LS_VERBOSE, verbose statements are built and only that stream
  // writes them.
  int min_sev = dbg_sev_;
  CritScope cs(&crit());
  for (auto& entry : streams())
    min_sev = (entry.second < min_sev) ? entry.second : min_sev;
  min_sev_ = min_sev;
}

const char* LogMessage::Describe(LoggingSeverity sev) {
  switch (sev) {
    case LS_SENSITIVE:
      return "Sensitive";
    case LS_VERBOSE:
      return "Verbose";
    case LS_INFO:
      return "Info";
    case LS_WARNING:
      return "Warning";
    case LS_ERROR:
      return "Error";
    default:
      return "<unknown>";
  }
}

const char* LogMessage::DescribeFile(const char* file) {
  const char* end1 = std::strrchr(file, '/');
  const char* end2 = std::strrchr(file, '\\');
  if (!end1 && !end2)
    return file;
  // The later of the last '/' and the last '\\' ends the directory: "src\\x/y.cc" gives "y.cc".
  return (end1 > end2) ? end1 + 1 : end2 + 1;
}

void LogMessage::OutputToDebug(const std::string& str,
                               LoggingSeverity /*severity*/) {
  std::fwrite(str.data(), 1, str.size(), stderr);
  std::fflush(stderr);
}

void LogMessage::OutputToStream(StreamInterface* stream,
                                const std::string& str) {
  stream->WriteAll(str.data(), str.size(), nullptr, nullptr);
}

bool LogCheckLevel(LoggingSeverity sev) {
  return LogMessage::GetMinLogSeverity() <= sev;
}

void LogMultiline(LoggingSeverity level, const char* label, bool input,
                  const void* data, size_t len, bool hex_mode,
                  LogMultilineState* state) {
  if (!LogCheckLevel(level))
    return;

  const char* direction = (input ? " << " : " >> ");

  // Null data flushes the count of unprintable bytes.
  if (!data) {
    // The flush writes one summary line for the direction's pending count and resets it; with no
    // state or no count it writes nothing.
    if (state && state->unprintable_count_[input]) {
      LOG_V(level) << label << direction << "## "
                   << state->unprintable_count_[input]
                   << " consecutive unprintable ##";
      state->unprintable_count_[input] = 0;
    }
    return;
  }

  const unsigned char* udata = static_cast<const unsigned char*>(data);

  if (hex_mode) {
    const size_t LINE_SIZE = 24;
    // hex_line holds 2 digits per byte plus a blank after every 4 bytes: byte i goes at i * 2 + i
    // / 4, so byte 23 ends at index 52, within the 56 slots whose last takes the terminator.
    char hex_line[LINE_SIZE * 9 / 4 + 2], asc_line[LINE_SIZE + 1];
    while (len > 0) {
      std::memset(asc_line, ' ', sizeof(asc_line));
      std::memset(hex_line, ' ', sizeof(hex_line));
      size_t line_len = (len < LINE_SIZE) ? len : LINE_SIZE;
      for (size_t i = 0; i < line_len; ++i) {
        unsigned char ch = udata[i];
        asc_line[i] = isprint(ch) ? ch : '.';
        hex_line[i * 2 + i / 4] = hex_encode(ch >> 4);
        hex_line[i * 2 + i / 4 + 1] = hex_encode(ch & 0xf);
      }
      asc_line[sizeof(asc_line) - 1] = 0;
      hex_line[sizeof(hex_line) - 1] = 0;
      LOG_V(level) << label << direction << asc_line << " " << hex_line << " ";
      udata += line_len;
      len -= line_len;
    }
    return;
  }

  // The count carried in state lets an unprintable run spread over several calls be reported once.
  size_t consecutive_unprintable = state ? state->unprintable_count_[input] : 0;

  const unsigned char* end = udata + len;
  while (udata < end) {
    const unsigned char* line = udata;
    // line to end_of_line is the text without its newline; udata moves past the newline, or to the
    // end when the last line has none.
    const unsigned char* end_of_line = reinterpret_cast<const unsigned char*>(
        strchrn(reinterpret_cast<const char*>(udata), end - udata, '\n'));
    if (!end_of_line) {
      udata = end_of_line = end;
    } else {
      udata = end_of_line + 1;
    }

    bool is_printable = true;

    // A short line right after unprintable ones is most likely binary too.
    if (consecutive_unprintable && ((end_of_line - line) < 4))
      is_printable = false;

    bool is_entirely_whitespace = true;
    for (const unsigned char* pos = line; pos < end_of_line; ++pos) {
      if (isspace(*pos))
        continue;
      is_entirely_whitespace = false;
      if (!isprint(*pos)) {
        is_printable = false;
        break;
      }
    }
    // A blank line inside a binary run belongs to the run.
    if (is_entirely_whitespace && consecutive_unprintable)
      is_printable = false;

    if (!is_printable) {
      consecutive_unprintable += (udata - line);
      continue;
    }
    if (consecutive_unprintable) {
      LOG_V(level) << label << direction << "## " << consecutive_unprintable
                   << " consecutive unprintable ##";
      consecutive_unprintable = 0;
    }
    // Strip trailing whitespace.
    while ((end_of_line > line) && isspace(*(end_of_line - 1)))
      --end_of_line;
    std::string str(reinterpret_cast<const char*>(line), end_of_line - line);
    if (str.find("Email") != std::string::npos ||
        str.find("Passwd") != std::string::npos) {
      LOG_V(level) << label << direction << "## omitted for privacy ##";
    } else {
      LOG_V(level) << label << direction << str;
    }
  }

  // A run still open at the end is saved for the next call or a null-data flush.
  if (state)
    state->unprintable_count_[input] = consecutive_unprintable;
}

}  // namespace talk_base
