// ctest-labels: realpeer slow
// ctest-timeout: 900
// The application started again and again on an X server with a window
// manager (openbox), each time as a first start (it registers an account with
// the local service and signs in with it): each start must show the main
// window, signed in, and quit cleanly. A start-up
// race shows only now and then, so one start proves little.
#include <errno.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/ui/process_testutil.h"
#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"
#include "testsupport/xwindow.h"

namespace {

// The local service, an X server and a settings folder: what a first start
// of the application needs. Built in this order; Missing() says why it
// cannot serve.
struct AppRig {
  rktest::LocalService service{std::vector<std::string>{
      "RK_SERVICE_REG_DECODER=" + rktest::BinaryDir() + "/service/registration/regdecode"}};
  Xvfb x;
  rktest::TempFolder folder{"rkapp-startup"};
  std::string config;  // folder without its last '/', the user's alone

  std::string Missing() {
    if (!service.running() || service.Setting("RK_SERVICE_REG_PORT").empty())
      return "the local service with its registration endpoint did not start";
    if (x.display().empty())
      return "Xvfb did not start (scripts/install-deps.sh)";
    if (folder.path().empty())
      return "no temporary folder";
    config = folder.path();
    config.pop_back();
    chmod(config.c_str(), 0700);  // a runtime folder is the user's alone
    return "";
  }

  // The application's environment: settings and runtime files in config,
  // windows on the X server.
  std::vector<std::string> Env() {
    return {
        "XDG_CONFIG_HOME=" + config,
        "XDG_RUNTIME_DIR=" + config,
        "RK_APP_REG_URL=http://127.0.0.1:" + service.Setting("RK_SERVICE_REG_PORT"),
        "RK_APP_XMPP_SERVER=127.0.0.1:" + std::to_string(service.port()),
        "RK_APP_XMPP_DOMAIN=" + service.domain(),
        "QT_QPA_PLATFORM=xcb",
        "DISPLAY=" + x.display(),
    };
  }
};

// Other tests' X servers run in network hosts of their own, where the
// display number this test's server takes is free too; each compiles its
// keymap into a file named by the number alone, in a folder all of them
// share. Here every such file is already in the way (as while another
// server compiles its own), in a mount namespace of this test's process so
// that the machine's other X servers meet none of it; the test's server must
// start all the same.
TEST(Startup, XServerStartsWhileOtherHostsUseItsDisplayNumber) {
  RK_REQUIRE_PROGRAM("Xvfb");
  RK_REQUIRE_PROGRAM("unshare");
  RK_REQUIRE_PROGRAM("xdotool");
  const std::string keymaps = "/var/lib/xkb";
  struct stat folder;
  RK_REQUIRE_PEER(stat(keymaps.c_str(), &folder) == 0, keymaps + " is missing");
  // A process's mount namespace can only be left while it has one thread,
  // which is the case at the start of a test program.
  int rc = unshare(CLONE_NEWNS);
  int error = errno;
  if (rc != 0 && error == EPERM)
    GTEST_SKIP() << "a mount namespace needs root";
  ASSERT_EQ(0, rc) << "unshare: " << strerror(error);
  // Private before anything is mounted, so nothing reaches the machine's.
  ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) << strerror(errno);
  ASSERT_EQ(0, mount("rktest", keymaps.c_str(), "tmpfs", 0, "mode=0755")) << strerror(errno);
  // More display numbers than X servers that run here at once.
  for (int n = 0; n < 256; ++n) {
    std::string other = keymaps + "/server-" + std::to_string(n) + ".xkm";
    ASSERT_EQ(0, mkdir(other.c_str(), 0755)) << other << ": " << strerror(errno);
  }
  Xvfb x;
  EXPECT_NE("", x.display()) << x.Errors();
  std::string d = x.display();
  // Twice: the first client's leaving must not end the server either.
  for (int i = 0; i < 2; ++i)
    EXPECT_TRUE(RunOnDisplay(d, "timeout 20 xdotool getdisplaygeometry")) << d << x.Errors();
}

TEST(Startup, EveryStartShowsTheMainWindowUnderAWindowManager) {
  RK_REQUIRE_PROGRAM("xdotool");
  RK_REQUIRE_PROGRAM("openbox");
  RK_REQUIRE_PROGRAM("xprop");
  AppRig rig;
  const std::string missing = rig.Missing();
  RK_REQUIRE_PEER(missing.empty(), missing);
  const std::string d = rig.x.display();
  const std::string& config = rig.config;
  Xvfb& x = rig.x;

  // The window manager, with a home of its own; it has taken the screen
  // once the root window names it.
  Child wm({"openbox", "--sm-disable"}, {"DISPLAY=" + d, "HOME=" + config,
                                         "XDG_CONFIG_HOME=" + config});
  bool managed = false;
  for (int i = 0; i < 150 && !managed; ++i) {
    managed = RunOnDisplay(d, "timeout 5 xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id'");
    if (!managed)
      usleep(100 * 1000);
  }
  ASSERT_TRUE(managed) << wm.Output() << x.Errors();

  const std::vector<std::string> env = rig.Env();
  // Ten starts always, since one proves little; up to fifty while the
  // budget lasts. A loaded machine only makes fewer extra starts: each
  // start's own waits bound a hung one.
  const int kMinStarts = 10, kStarts = 50;
  const auto budget = std::chrono::seconds(540);
  const auto began = std::chrono::steady_clock::now();
  int started = 0, shown = 0;
  // Counted as it begins: a failed start ends the loop, and still counts.
  while (started < kMinStarts ||
         (started < kStarts && std::chrono::steady_clock::now() - began < budget)) {
    ++started;
    // A first start each time, as a person's: no account yet, so the
    // application registers one and signs in with it.
    std::string settings = config + "/rokva/defaults.json";
    unlink(settings.c_str());
    Child app({rktest::BinaryDir() + "/app/ui/rokva"}, env);
    bool signedIn = app.WaitForText("OnXmppStateCallback >> 3 0 0", 30000) != "";
    EXPECT_TRUE(signedIn) << "start " << started << "\n" << app.Output();
    // Visible and titled with the account: the window a person would see.
    std::string xdotool;
    bool visible =
        !rktest::FindXWindow({{}, {"DISPLAY=" + d}}, "Rokva个人版－[0-9]", 60000, &xdotool).empty();
    EXPECT_TRUE(visible) << "start " << started << ": no main window (" << xdotool << ")\n"
                         << app.Output();
    if (signedIn && visible)
      ++shown;
    EXPECT_EQ(0, app.Terminate(15000)) << "start " << started << " did not quit cleanly\n"
                                        << app.Output();
    if (::testing::Test::HasFailure())
      break;
  }
  printf("starts: %d, main window shown: %d\n", started, shown);
  EXPECT_EQ(started, shown);
}

// Quitting signs out, and the sign-out ends on the library's threads, which
// call back into the application (its log, its main queue) while the main
// routine returns: the process must then end without its exit-time teardown
// (the application object, statics, library finalizers), or those calls
// land in freed memory now and then. A preloaded probe reports any such
// teardown, every time it runs, so one signed-in quit shows it.
TEST(Startup, QuitWhileSigningOutRunsNoExitTimeTeardown) {
  AppRig rig;
  const std::string missing = rig.Missing();
  RK_REQUIRE_PEER(missing.empty(), missing);
  std::vector<std::string> env = rig.Env();
  env.push_back("LD_PRELOAD=" + rktest::BinaryDir() + "/app/ui/librk_teardownprobe.so");
  // The probe carries no sanitizer runtime, so it comes before it.
  env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
  Child app({rktest::BinaryDir() + "/app/ui/rokva"}, env);
  ASSERT_NE("", app.WaitForText("OnXmppStateCallback >> 3 0 0", 30000)) << app.Output();
  EXPECT_EQ(0, app.Terminate(15000)) << app.Output();
  std::string out = app.Output();
  EXPECT_NE(std::string::npos, out.find("exit 0")) << out;
  EXPECT_EQ(std::string::npos, out.find("rktest: exit-time teardown ran")) << out;
}

}  // namespace
