/*
 * Declares LoggingAdapter, a stream adapter that mirrors traffic into the log. The constructor
 * fixes level and hex mode and sets the label, which set_label can replace later. Read, Write and
 * Close wrap the underlying stream, and OnEvent logs open and close events.
 */
#pragma once

#include <string>

#include "talk/base/constructormagic.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"

namespace talk_base {

///////////////////////////////////////////////////////////////////////////////
// LoggingAdapter: logs all traffic at a level, with a label, as text or
// hex. Owns the stream.
///////////////////////////////////////////////////////////////////////////////

class LoggingAdapter : public StreamAdapterInterface {
 public:
  LoggingAdapter(StreamInterface* stream, LoggingSeverity level,
                 const std::string& label, bool hex_mode = false);

  void set_label(const std::string& label);

  StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                    int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written,
                     int* error) override;
  void Close() override;

 protected:
  void OnEvent(StreamInterface* stream, int events, int err) override;

 private:
  LoggingSeverity level_;
  // Holds the label already wrapped in brackets.
  std::string label_;
  bool hex_mode_;
  // Partial-line and unprintable-run state shared by reads and writes.
  LogMultilineState lms_;
  DISALLOW_COPY_AND_ASSIGN(LoggingAdapter);
};

}  // namespace talk_base
