#pragma once

// The process-wide logger.
//
//   LOG(LS_INFO) << "connected to " << address;
//   LOG_F(LS_WARNING) << "odd reply";          // text starts "<signature>: "
//   LOG_ERR(LS_ERROR) << "connect failed";     // ends " : [0x0000006f] <strerror>"
//   LOG_V(severity) << ...;                    // severity chosen at run time
//
// A statement below the current minimum severity evaluates nothing (its
// operands are not computed). A line goes to standard error when its severity
// reaches the LogToDebug level, and to each registered stream whose level it
// reaches. Lines carry no time stamp unless LogTimestamps(true).
// Any thread may log.

#include <errno.h>

#include <atomic>
#include <list>
#include <sstream>
#include <string>
#include <utility>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"
#include "talk/base/criticalsection.h"

namespace talk_base {

class StreamInterface;

// One row of a table of named constants; a table ends with LASTLABEL.
struct ConstantLabel {
  int value;
  const char* label;
};
#define KLABEL(x) \
  { x, #x }
#define TLABEL(x, y) \
  { x, y }
#define LASTLABEL \
  { 0, 0 }

// The label of the first row holding value; null when there is none.
const char* FindLabel(int value, const ConstantLabel entries[]);
// "No error" for 0, else the table's label, else "0x%08x" of the code.
std::string ErrorName(int err, const ConstantLabel* err_table);

enum LoggingSeverity {
  LS_SENSITIVE = 0,
  LS_VERBOSE = 1,
  LS_INFO = 2,
  LS_WARNING = 3,
  LS_ERROR = 4,
};

// What kind of error code a statement carries.
enum LogErrorContext {
  ERRCTX_NONE = 0,
  ERRCTX_ERRNO = 1,     // a POSIX errno value
  ERRCTX_OSSTATUS = 3,  // a platform status code
};

// The text with secrets masked as "##": the value after a pwd, passwd,
// password, authcode or token key (key then ":" or "=", quotes and a "!" mark
// skipped) up to the next delimiter, the text of a <pwd> element, and every
// run of exactly 32 hexadecimal digits (the form in which authorisation codes
// travel). Every log line passes through it, so that no password, code or
// code digest reaches a log whoever writes the line.
std::string CensorSecrets(const std::string& text);

// One log line under construction; the destructor emits it.
class LogMessage {
 public:
  // A level above every severity: nothing is written.
  static constexpr int NO_LOGGING = LS_ERROR + 1;

  LogMessage(const char* file, int line, LoggingSeverity sev,
             LogErrorContext err_ctx = ERRCTX_NONE, int err = 0,
             const char* module = nullptr);
  ~LogMessage();

  std::ostream& stream() { return print_stream_; }

  static bool Loggable(LoggingSeverity sev) {
    return sev >= min_sev_.load(std::memory_order_relaxed);
  }
  static int GetMinLogSeverity() { return min_sev_; }

  // Lowest severity written to standard error.
  static void LogToDebug(int min_sev);
  static int GetLogToDebug() { return dbg_sev_; }

  // Deletes every registered stream, then registers stream (when not null).
  // The logger owns the registered streams.
  static void LogToStream(StreamInterface* stream, int min_sev);
  // Registers one more stream; lines are written with WriteAll.
  static void AddLogToStream(StreamInterface* stream, int min_sev);
  // Unregisters stream without deleting it: ownership returns to the caller.
  static void RemoveLogToStream(StreamInterface* stream);
  // Lowest level of all streams (or of stream's entries); NO_LOGGING if none.
  static int GetLogToStream(StreamInterface* stream = nullptr);

  // Lowest severity whose line carries the "Severity(file:line): " prefix.
  static void LogContext(int min_sev);
  static void LogThreads(bool on);
  // Prefix lines with "[sss:mmm] ", the time since the start or reset.
  static void LogTimestamps(bool on);
  static void ResetTimestamps();

  // "LS_INFO" and the like, or a leading decimal number; else NO_LOGGING.
  static int ParseLogSeverity(const std::string& value);

  // Configures the sinks from words separated by blanks: "tstamp" and
  // "thread" set those flags; "sensitive", "verbose", "info", "warning",
  // "error" and "none" choose the current level (verbose at the start);
  // "debug" gives it to standard error and "file" to the log file, which
  // is then (re)created unbuffered at filename. Replaces (and deletes) every
  // registered stream.
  static void ConfigureLogging(const char* params, const char* filename);

 private:
  typedef std::list<std::pair<StreamInterface*, int>> StreamList;

  static void UpdateMinLogSeverity();
  static const char* Describe(LoggingSeverity sev);
  static const char* DescribeFile(const char* file);
  static void OutputToDebug(const std::string& msg, LoggingSeverity sev);
  static void OutputToStream(StreamInterface* stream, const std::string& msg);
  // Both live for the whole process (never destroyed, so logging stays
  // possible from static destructors).
  static CriticalSection& crit();
  static StreamList& streams();

  std::ostringstream print_stream_;
  LoggingSeverity severity_;
  std::string extra_;  // error-context text, empty when none

  // Settings any thread may read while another changes them.
  static std::atomic<int> min_sev_;
  static std::atomic<int> dbg_sev_;
  static std::atomic<int> ctx_sev_;
  static std::atomic<bool> thread_;
  static std::atomic<bool> timestamp_;
  static std::atomic<uint32> start_;

  DISALLOW_EVIL_CONSTRUCTORS(LogMessage);
};

// Gives the skipped and the built branch of a log statement the same type.
class LogMessageVoidify {
 public:
  LogMessageVoidify() {}
  void operator&(std::ostream&) {}
};

// severity >= LogMessage::GetMinLogSeverity().
bool LogCheckLevel(LoggingSeverity sev);

// Unprintable bytes counted across LogMultiline calls, per direction
// (0 output, 1 input).
struct LogMultilineState {
  size_t unprintable_count_[2];
  LogMultilineState() { unprintable_count_[0] = unprintable_count_[1] = 0; }
};

// Dumps a buffer as log lines of sev, each starting with label and " << "
// (input) or " >> " (output): 24 bytes per line as characters and hex in hex
// mode, else line by line as text with unprintable runs counted and lines
// holding "Email" or "Passwd" hidden. data null flushes the state's count.
void LogMultiline(LoggingSeverity level, const char* label, bool input,
                  const void* data, size_t len, bool hex_mode,
                  LogMultilineState* state);

}  // namespace talk_base

#define LOG_SEVERITY_PRECONDITION(sev)           \
  !(::talk_base::LogMessage::Loggable(sev)) ? (void)0 \
                                            : ::talk_base::LogMessageVoidify()&

#define LOG(sev)                                           \
  LOG_SEVERITY_PRECONDITION(::talk_base::sev)              \
  ::talk_base::LogMessage(__FILE__, __LINE__, ::talk_base::sev).stream()

// The severity as a run-time value.
#define LOG_V(sev)                  \
  LOG_SEVERITY_PRECONDITION(sev)    \
  ::talk_base::LogMessage(__FILE__, __LINE__, sev).stream()

// The text begins with the enclosing function's full signature and ": ".
#define LOG_F(sev) LOG(sev) << __PRETTY_FUNCTION__ << ": "

#define LOG_CHECK_LEVEL(sev) ::talk_base::LogCheckLevel(::talk_base::sev)
#define LOG_CHECK_LEVEL_V(sev) ::talk_base::LogCheckLevel(sev)

// With an error context: LOG_E(LS_ERROR, ERRNO, code).
#define LOG_E(sev, ctx, err)                                              \
  LOG_SEVERITY_PRECONDITION(::talk_base::sev)                             \
  ::talk_base::LogMessage(__FILE__, __LINE__, ::talk_base::sev,           \
                          ::talk_base::ERRCTX_##ctx, (err))               \
      .stream()

#define LOG_ERRNO_EX(sev, err) LOG_E(sev, ERRNO, err)
#define LOG_ERRNO(sev) LOG_ERRNO_EX(sev, errno)
// The platform's own error: errno here.
#define LOG_ERR_EX(sev, err) LOG_ERRNO_EX(sev, err)
#define LOG_ERR(sev) LOG_ERRNO(sev)
#define LOG_OSSTATUS(sev, status) LOG_E(sev, OSSTATUS, status)
