#pragma once

// Widget tests: one QApplication on Qt's offscreen platform for the test
// program, and screenshots saved under the build folder
// (<build>/app/screenshots/<name>.png).

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QWidget>

#include <filesystem>
#include <string>
#include <system_error>

#include "testsupport/realpeer.h"

// The caches of the libraries under Qt live to the end of the process; under
// LeakSanitizer they are not this program's leaks (app/ui/lsan.supp lists the
// same for the application's own runs).
// Each widget test program includes this header once.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libQt6Core.so\nleak:libQt6Gui.so\n"
         "leak:libQt6Widgets.so\nleak:libxkbcommon\nleak:libglib\nleak:libdbus\n";
}

// Qt keeps a session's files under XDG_RUNTIME_DIR and, where none is set
// (a root shell, CI), makes /tmp/runtime-<user> and leaves it on the
// machine: a program without one gets a folder of its own, removed at exit.
// Call before the QApplication exists.
inline void PrivateRuntimeDir() {
  static char dir[] = "/tmp/rk_qtruntime.XXXXXX";
  if (getenv("XDG_RUNTIME_DIR") != nullptr || mkdtemp(dir) == nullptr) return;
  setenv("XDG_RUNTIME_DIR", dir, 1);
  atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  });
}

inline QApplication* OffscreenApp() {
  static int argc = 1;
  static char name[] = "rokva-test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    PrivateRuntimeDir();
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    new QApplication(argc, argv);  // lives to exit
  }
  return static_cast<QApplication*>(QApplication::instance());
}

// Saves the widget's picture; answers the file's path, empty on failure.
inline std::string SaveScreenshot(QWidget* widget, const std::string& name) {
  std::string dir = rktest::BinaryDir() + "/app/screenshots";
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name + ".png";
  return widget->grab().save(QString::fromStdString(path)) ? path : "";
}
