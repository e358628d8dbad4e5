/*
 * Captures log output into a string. The sink is registered with the logger for the capture's
 * lifetime and appends every message written to it onto text_, so text() shows everything logged
 * at or above the chosen severity.
 */
#include "talk/xmllite/logcapture_testutil.h"

#include "talk/base/logging.h"
#include "talk/base/stream.h"

namespace buzz {
namespace testing {

class LogCapture::Sink : public talk_base::StreamInterface {
 public:
  explicit Sink(std::string* out) : out_(out) {}
  talk_base::StreamState GetState() const override {
    return talk_base::SS_OPEN;
  }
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

LogCapture::LogCapture(int min_sev) : sink_(new Sink(&text_)) {
  talk_base::LogMessage::AddLogToStream(sink_, min_sev);
}

// Unregisters before deleting, so the logger never writes to a freed sink.
LogCapture::~LogCapture() {
  talk_base::LogMessage::RemoveLogToStream(sink_);
  delete sink_;
}

}  // namespace testing
}  // namespace buzz
