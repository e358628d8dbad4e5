#pragma once

// Tests of the application manager: a recording main-window delegate and a
// defaults file of the test's own.

#include <stdlib.h>

#include <string>
#include <vector>

#include "app/appmanager.h"
#include "app/platform/defaults.h"
#include "testsupport/tempfolder.h"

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
    rkapp::Defaults::standardUserDefaults().UseFile(dir_.path() + "defaults.json");
  }
  // Ends in '/'.
  const std::string& dir() const { return dir_.path(); }

 private:
  rktest::TempFolder dir_{"rkapp-defaults"};
};
