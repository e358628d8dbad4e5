#pragma once

// Widget tests: one QApplication on Qt's offscreen platform for the test
// program, and screenshots saved under the build folder
// (<build>/app/screenshots/<name>.png).

#include <stdlib.h>
#include <sys/stat.h>

#include <QApplication>
#include <QWidget>

#include <string>

inline QApplication* OffscreenApp() {
  static int argc = 1;
  static char name[] = "rokva-test";
  static char* argv[] = {name, nullptr};
  if (QApplication::instance() == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    new QApplication(argc, argv);  // lives to exit
  }
  return static_cast<QApplication*>(QApplication::instance());
}

// Saves the widget's picture; answers the file's path, empty on failure.
inline std::string SaveScreenshot(QWidget* widget, const std::string& name) {
  const char* bin = getenv("RK_BINARY_DIR");
  std::string dir = std::string(bin != nullptr ? bin : ".") + "/app/screenshots";
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/" + name + ".png";
  return widget->grab().save(QString::fromStdString(path)) ? path : "";
}
