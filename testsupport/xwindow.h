#pragma once
// Windows of an X display found and given the keyboard with xdotool, for the
// tests and benchmarks that drive windows with real input. Call from one
// thread at a time (each call runs xdotool under rktest::PeerProcess).
//
// xdotool walks the window tree one request at a time and exits at the
// first X error, and a window that goes during the walk (a menu closing, a
// dialog replaced) causes one. So a search is never trusted to wait by
// itself (--sync): a walk cut short is "not yet" and made again, until the
// window shows or the time is up; what xdotool last wrote to its standard
// error is kept for the failure message.

#include <string>
#include <vector>

namespace rktest {

// How to reach the display: `prefix` runs an X client of it (empty, or
// {"ip", "netns", "exec", HOST} for a display reached from that host);
// `env` holds DISPLAY=... and whatever else the client needs.
struct XDisplay {
  std::vector<std::string> prefix;
  std::vector<std::string> env;
};

// The first window that `xdotool search --onlyvisible --name name` finds,
// waited for at most timeout_ms; "" when none showed, with *errors (may be
// null) holding what xdotool said.
std::string FindXWindow(const XDisplay& display, const std::string& name, int timeout_ms,
                        std::string* errors);

// Raises the first window that shows with that name and gives it the
// keyboard, trying again until it takes (a window carries its name before
// it can take the keyboard), within timeout_ms; false with *errors as
// above.
bool FocusXWindow(const XDisplay& display, const std::string& name, int timeout_ms,
                  std::string* errors);

}  // namespace rktest
