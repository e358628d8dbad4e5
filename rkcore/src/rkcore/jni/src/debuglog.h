#pragma once

// The XMPP traffic log: every chunk the signed-in client sends or receives is
// cut into tags and text runs, and each complete tag or text run becomes one
// indented information-level log line under a direction-and-time header. The
// text inside the SASL auth element (the encoded credentials) is replaced by
// "## TEXT REMOVED ##".
//
// Bytes of an unfinished tag or text run stay buffered, per direction, and are
// logged once a later chunk completes them; the buffers and the censor flag
// live on from one connection to the next.
//
// The bytes come from the server and other users, so what is logged stays
// linear in them: a ">" ends a tag only in a run that began with "<" and
// outside quoted values (elsewhere it is text), the indent stops growing past
// a fixed depth, a run that never ends is logged as it stands once it is
// 64 KiB long, and one chunk makes at most 128 lines besides its header: the
// rest of it goes on one line.
//
// Input and Output run on the login thread only (no lock). LogOutput may be
// called from any thread.

#include <cstddef>
#include <string>

#include "talk/base/sigslot.h"

class DebugLog : public sigslot::has_slots<> {
 public:
  DebugLog();
  ~DebugLog() override;

  // Slots of the XMPP client's read and write log signals.
  void Input(const char* data, int len);
  void Output(const char* data, int len);

  // Logs every complete tag and text run at the front of buf (len bytes),
  // moves the rest to the front and stores its length in len.
  void DebugPrint(char* buf, int* len, bool output);

  // True for an SASL auth start tag: "<auth", a blank (or any byte above
  // 0x7F) as the sixth byte, and "mechanism" within the len bytes.
  static bool IsAuthTag(const char* str, size_t len);

  // One trace line on standard output: ">>>>>>>>>", the printf-formatted
  // text (at most 4095 characters) and a line end.
  static void LogOutput(const char* format, ...)
      __attribute__((format(printf, 1, 2)));

 private:
  void Append(std::string& buffer, const char* data, int len, bool output);

  std::string input_;
  std::string output_;
  bool censor_password_;
};

// The process's one traffic logger; the sign-in connects each new XMPP
// client's log signals to it.
extern DebugLog debug_log_;
