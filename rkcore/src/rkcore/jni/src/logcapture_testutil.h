#pragma once

// Collects the log lines written while it lives (information level and
// above), for tests that check what the library logs.

#include <string>
#include <vector>

namespace rkcore_test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();  // unregisters and deletes its stream

  // Everything logged so far, and the same cut into lines.
  const std::string& text() const { return text_; }
  std::vector<std::string> lines() const;

 private:
  std::string text_;
};

}  // namespace rkcore_test
