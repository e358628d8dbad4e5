/*
 * Captures log output into a string for tests: LogCapture registers a StringSink over its own
 * text_ and, on destruction, unregisters it before deleting it, since RemoveLogToStream leaves
 * deletion to the caller.
 */
#include "talk/base/logcapture_testutil.h"

#include <sstream>

namespace talk_base {

StreamResult StringSink::Write(const void* data, size_t len, size_t* written,
                               int*) {
  out_->append(static_cast<const char*>(data), len);
  if (written)
    *written = len;
  return SR_SUCCESS;
}

LogCapture::LogCapture(int min_sev) : sink_(new StringSink(&text_)) {
  LogMessage::AddLogToStream(sink_, min_sev);
}

LogCapture::~LogCapture() {
  LogMessage::RemoveLogToStream(sink_);
  delete sink_;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text_);
  std::string line;
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

}  // namespace talk_base
