/*
 * Captures talk_base log output while a LogCapture lives. The constructor registers a write-only
 * stream that appends each log write to text_, the destructor unregisters it, and lines() splits
 * the text collected so far at newlines.
 */
#include "rkcore/src/rkcore/jni/src/logcapture_testutil.h"

#include <sstream>

#include "talk/base/logging.h"
#include "talk/base/stream.h"

namespace rkcore_test {

namespace {

// A sink that never blocks or fails: each write is appended whole, and a read reports end of
// stream.
class StringSink : public talk_base::StreamInterface {
 public:
  explicit StringSink(std::string* out) : out_(out) {}
  talk_base::StreamState GetState() const override { return talk_base::SS_OPEN; }
  talk_base::StreamResult Read(void*, size_t, size_t*, int*) override {
    return talk_base::SR_EOS;
  }
  talk_base::StreamResult Write(const void* data, size_t len, size_t* written,
                                int*) override {
    out_->append(static_cast<const char*>(data), len);
    if (written)
      *written = len;
    return talk_base::SR_SUCCESS;
  }
  void Close() override {}

 private:
  std::string* out_;
};

}  // namespace

LogCapture::LogCapture() {
  // LS_INFO is the lowest severity passed on. The sink writes into text_, so it must be
  // unregistered before this object goes away.
  talk_base::LogMessage::LogToStream(new StringSink(&text_), talk_base::LS_INFO);
}

LogCapture::~LogCapture() {
  talk_base::LogMessage::LogToStream(nullptr, talk_base::LogMessage::NO_LOGGING);
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out;
  std::istringstream in(text_);
  std::string line;
  // getline drops each newline, and an unfinished last line is still returned.
  while (std::getline(in, line))
    out.push_back(line);
  return out;
}

}  // namespace rkcore_test
