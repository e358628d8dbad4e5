#pragma once

#include <string>

namespace buzz {
namespace testing {

// Collects the log lines written at `min_sev` and above while it lives.
class LogCapture {
 public:
  explicit LogCapture(int min_sev);
  ~LogCapture();
  const std::string& text() const { return text_; }

 private:
  class Sink;
  std::string text_;
  Sink* sink_;  // owned; registered with the logger while this lives
};

}  // namespace testing
}  // namespace buzz
