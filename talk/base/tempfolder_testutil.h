#pragma once

#include <string>

namespace talk_base {

// A fresh folder under /tmp for one test, removed with everything in it
// when the object goes. The text ends with '/'.
class ScopedTempFolder {
 public:
  explicit ScopedTempFolder(const char* prefix = "rk_test");
  ~ScopedTempFolder();

  // Empty when the folder could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace talk_base
