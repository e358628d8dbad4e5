// ctest-labels: threads
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "talk/base/criticalsection.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"

namespace talk_base {
namespace {

// Counts whole lines; the logger writes each line with one WriteAll under its
// lock, so no line is torn.
class LineCounter : public StreamInterface {
 public:
  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void*, size_t, size_t*, int*) override { return SR_EOS; }
  StreamResult Write(const void* data, size_t len, size_t* written,
                     int*) override {
    std::string text(static_cast<const char*>(data), len);
    if (text == "line\n")
      ++lines;
    else
      ++torn;
    if (written)
      *written = len;
    return SR_SUCCESS;
  }
  void Close() override {}
  int lines = 0;  // guarded by the logger's lock
  int torn = 0;
};

// Threads log while another changes levels and the stream list.
TEST(LoggingConcurrency, LogWhileReconfiguring) {
  LogMessage::LogToDebug(LogMessage::NO_LOGGING);
  LineCounter counter;
  LogMessage::AddLogToStream(&counter, LS_INFO);
  std::atomic<bool> stop{false};
  std::vector<std::thread> loggers;
  for (int t = 0; t < 3; ++t) {
    loggers.emplace_back([] {
      for (int i = 0; i < 2000; ++i)
        LOG(LS_INFO) << "line";
    });
  }
  std::thread config([&stop] {
    while (!stop) {
      LogMessage::LogToDebug(LogMessage::NO_LOGGING);
      LogMessage::LogTimestamps(false);
      (void)LogMessage::GetLogToStream();
    }
  });
  for (auto& t : loggers)
    t.join();
  stop = true;
  config.join();
  LogMessage::RemoveLogToStream(&counter);
  EXPECT_EQ(6000, counter.lines);
  EXPECT_EQ(0, counter.torn);
}

}  // namespace
}  // namespace talk_base
