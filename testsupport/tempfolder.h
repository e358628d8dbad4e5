#pragma once
// A fresh folder for one test, removed with everything in it when the object
// goes. It lies under RK_SERVICE_TMPDIR when set (scripts/test.sh removes
// that after the run, so a killed test leaves nothing behind either), else
// under /tmp, and is readable by the service users.

#include <string>

namespace rktest {

class TempFolder {
 public:
  explicit TempFolder(const char* prefix = "rk_test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  // The folder's path ending in '/'; empty when it could not be made.
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace rktest
