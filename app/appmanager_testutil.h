#pragma once

// Tests of the application manager: a recording main-window delegate and a
// defaults file of the test's own.

#include <stdlib.h>

#include <string>
#include <vector>

#include "app/appmanager.h"
#include "app/platform/defaults.h"

class RecordingMainView : public hideMainViewDelegate, public fileManagerResponseDelegate,
                          public remoteViewShowFileDelegate {
 public:
  void changeMainViewTitle(const std::string& account) override { lines.push_back("title " + account); }
  void hideMainViewWindow() override { lines.push_back("hide"); }
  void showMainViewWindow() override { lines.push_back("show"); }
  void loginSuccessed() override { lines.push_back("loginSuccessed"); }
  void loginFailed() override { lines.push_back("loginFailed"); }
  void changeLabelMessageWithString(const std::string& text) override {
    lines.push_back("label " + text);
  }
  void showFileManagerWindow() override { lines.push_back("showFileManagerWindow"); }
  void showFileManagerView(const std::string& number) override {
    lines.push_back("showFileManagerView " + number);
  }
  std::vector<std::string> lines;
};

// A defaults file in a fresh folder, removed again.
class ScratchDefaults {
 public:
  ScratchDefaults() {
    char tmpl[] = "/tmp/rkapp-defaults-XXXXXX";
    dir_ = mkdtemp(tmpl);
    rkapp::Defaults::standardUserDefaults().UseFile(dir_ + "/defaults.json");
  }
  ~ScratchDefaults() { system(("rm -rf " + dir_).c_str()); }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};
