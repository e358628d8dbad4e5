/*
 * Wraps a stream so that each successful read and write is also logged through LogMultiline under
 * one label and level, as text or hex. Reads are logged as input and writes as output, and both
 * directions share one LogMultilineState, so partial lines and unprintable runs carry across
 * calls. A local Close or an SE_CLOSE event first flushes both directions' pending state, then
 * logs the close.
 */
#include "talk/base/loggingadapter.h"

namespace talk_base {

LoggingAdapter::LoggingAdapter(StreamInterface* stream, LoggingSeverity level,
                               const std::string& label, bool hex_mode)
    : StreamAdapterInterface(stream), level_(level), hex_mode_(hex_mode) {
  set_label(label);
}

// The label is stored in brackets, so "conn" becomes "[conn]".
void LoggingAdapter::set_label(const std::string& label) {
  label_.assign("[");
  label_.append(label);
  label_.append("]");
}

StreamResult LoggingAdapter::Read(void* buffer, size_t buffer_len,
                                  size_t* read, int* error) {
  // The caller may pass a null count, but logging needs the number actually read, so a local is
  // used instead.
  size_t local_read;
  if (!read)
    read = &local_read;
  StreamResult result =
      StreamAdapterInterface::Read(buffer, buffer_len, read, error);
  if (result == SR_SUCCESS) {
    // Only the *read bytes are logged, not buffer_len.
    LogMultiline(level_, label_.c_str(), true, buffer, *read, hex_mode_,
                 &lms_);
  }
  return result;
}

StreamResult LoggingAdapter::Write(const void* data, size_t data_len,
                                   size_t* written, int* error) {
  size_t local_written;
  if (!written)
    written = &local_written;
  StreamResult result =
      StreamAdapterInterface::Write(data, data_len, written, error);
  if (result == SR_SUCCESS) {
    // A partial write logs only the *written bytes that actually went out.
    LogMultiline(level_, label_.c_str(), false, data, *written, hex_mode_,
                 &lms_);
  }
  return result;
}

void LoggingAdapter::Close() {
  // Null, zero-length calls flush each direction's pending unprintable count before the close
  // line.
  LogMultiline(level_, label_.c_str(), false, nullptr, 0, hex_mode_, &lms_);
  LogMultiline(level_, label_.c_str(), true, nullptr, 0, hex_mode_, &lms_);
  LOG_V(level_) << label_ << " Closed locally";
  StreamAdapterInterface::Close();
}

void LoggingAdapter::OnEvent(StreamInterface* stream, int events, int err) {
  if (events & SE_OPEN) {
    LOG_V(level_) << label_ << " Open";
  } else if (events & SE_CLOSE) {
    LogMultiline(level_, label_.c_str(), false, nullptr, 0, hex_mode_, &lms_);
    LogMultiline(level_, label_.c_str(), true, nullptr, 0, hex_mode_, &lms_);
    LOG_V(level_) << label_ << " Closed with error: " << err;
  }
  // Events are passed on after logging, so the close line precedes whatever listeners do.
  StreamAdapterInterface::OnEvent(stream, events, err);
}

}  // namespace talk_base
