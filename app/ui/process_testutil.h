#pragma once

// Tests that run the application as a process: a child program with its
// output lines collected, and a private X server (Xvfb) on a free display.
// Both run under rktest::PeerProcess, so a killed test leaves neither behind.

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "testsupport/peerprocess.h"
#include "testsupport/privatex.h"
#include "testsupport/realpeer.h"

// A child program with extra environment; its standard output and standard
// error are collected as one stream of lines, in the order written.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    // Under LeakSanitizer: the libraries under Qt keep caches to exit.
    // A UTF-8 locale as in a desktop session: in the POSIX locale of a bare
    // machine Qt types the Chinese window titles as Latin-1 (WM_NAME STRING),
    // and X tools looking windows up by title find none.
    std::vector<std::string> all_env = {
        "LSAN_OPTIONS=suppressions=" + rktest::SourceDir() + "/app/ui/lsan.supp",
        "LC_ALL=C.UTF-8"};
    all_env.insert(all_env.end(), env.begin(), env.end());
    std::vector<std::string> command = {"sh", "-c", "exec \"$@\" 2>&1", "sh"};
    command.insert(command.end(), argv.begin(), argv.end());
    process_.Start(command, all_env);
  }
  // The first line holding text, within timeout_ms; empty when none came.
  std::string WaitForText(const std::string& text, int timeout_ms) {
    int index = process_.WaitForLine(
        [&](const std::string& line) { return line.find(text) != std::string::npos; },
        timeout_ms);
    return index < 0 ? "" : process_.Line(index);
  }
  // SIGTERM, then the exit status within timeout_ms (-1 when it hung).
  int Terminate(int timeout_ms) {
    if (process_.pid() > 0)
      kill(process_.pid(), SIGTERM);
    return process_.Wait(timeout_ms);
  }
  std::string Output() const { return process_.Output(); }

 private:
  rktest::PeerProcess process_;
};

// Runs a shell command with DISPLAY set to display, its output dropped;
// true when it succeeded. Callers bound it (timeout N ...).
inline bool RunOnDisplay(const std::string& display, const std::string& command) {
  std::string line = "DISPLAY=" + display + " " + command + " >/dev/null 2>&1";
  return system(line.c_str()) == 0;
}

// Xvfb on the first free display, private as rktest::PrivateX makes it and
// never reset; display() is ":N", empty when it could not start. Stopped
// when this goes.
class Xvfb {
 public:
  Xvfb() {
    // Xvfb writes the display number and a line end once it accepts
    // clients.
    const std::vector<std::string> command = rktest::PrivateX(
        {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp",
         "-noreset"});
    if (!process_.Start(command))
      return;
    // A bound for a hung start only (its keymap compile is slow on a loaded
    // machine).
    std::string number = process_.ReadLine(60000);
    if (!number.empty())
      display_ = ":" + number;
  }
  const std::string& display() const { return display_; }
  // What it wrote (the reason when it did not start).
  std::string Errors() const { return process_.Errors(); }

 private:
  rktest::PeerProcess process_;
  std::string display_;
};
