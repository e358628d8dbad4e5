#pragma once

#include <string>
#include <vector>

#include "talk/base/logging.h"
#include "talk/base/stream.h"

namespace talk_base {

// A stream that appends everything written to it to a string (not owned).
class StringSink : public StreamInterface {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void*, size_t, size_t*, int*) override { return SR_EOS; }
  StreamResult Write(const void* data, size_t len, size_t* written,
                     int*) override;
  void Close() override {}

 private:
  std::string* out_;
};

// Collects the log lines written at `min_sev` and above while it lives, for
// tests that check what the code logs. Other log streams keep working.
class LogCapture {
 public:
  explicit LogCapture(int min_sev = LS_INFO);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Everything logged so far, and the same cut into lines.
  const std::string& text() const { return text_; }
  std::vector<std::string> lines() const;

 private:
  std::string text_;
  StringSink* sink_;  // owned; registered with the logger while this lives
};

}  // namespace talk_base
