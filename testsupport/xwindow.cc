#include "testsupport/xwindow.h"

#include <unistd.h>

#include <chrono>

#include "testsupport/peerprocess.h"

namespace rktest {
namespace {

using Clock = std::chrono::steady_clock;

// One xdotool run, bounded; its status (-1 when it did not end in time),
// what it printed in *out and what it said on standard error added to
// *errors.
int XDoTool(const XDisplay& display, const std::vector<std::string>& args, std::string* out,
            std::string* errors) {
  std::vector<std::string> argv = display.prefix;
  argv.push_back("xdotool");
  argv.insert(argv.end(), args.begin(), args.end());
  PeerProcess xdotool;
  if (!xdotool.Start(argv, display.env)) {
    *errors = "xdotool did not start";
    return -1;
  }
  const int status = xdotool.Wait(30000);
  if (out != nullptr)
    *out = xdotool.Output();
  const std::string said = xdotool.Errors();
  if (status != 0 && !said.empty())
    *errors = "xdotool " + args[0] + " (status " + std::to_string(status) + "): " + said;
  return status;
}

}  // namespace

std::string FindXWindow(const XDisplay& display, const std::string& name, int timeout_ms,
                        std::string* errors) {
  std::string said;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    std::string out;
    // Status 1 with nothing said: nothing matches yet. Anything else said:
    // a walk cut short, tried again.
    if (XDoTool(display, {"search", "--onlyvisible", "--name", name}, &out, &said) == 0) {
      std::string::size_type line = out.find('\n');
      return out.substr(0, line);
    }
    usleep(200 * 1000);
  } while (Clock::now() < end);
  if (errors != nullptr)
    *errors = said.empty() ? "no window " + name : said;
  return "";
}

bool FocusXWindow(const XDisplay& display, const std::string& name, int timeout_ms,
                  std::string* errors) {
  std::string said;
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  do {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    std::string id = FindXWindow(display, name, left > 0 ? left : 0, &said);
    // windowfocus --sync waits for the focus to come: a try is bounded by
    // XDoTool's own bound.
    if (!id.empty() && XDoTool(display, {"windowraise", id}, nullptr, &said) == 0 &&
        XDoTool(display, {"windowfocus", "--sync", id}, nullptr, &said) == 0)
      return true;
    usleep(200 * 1000);
  } while (Clock::now() < end);
  if (errors != nullptr)
    *errors = said;
  return false;
}

}  // namespace rktest
