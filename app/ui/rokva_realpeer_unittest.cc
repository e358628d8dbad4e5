// ctest-labels: realpeer
// The application itself, started with a stored account against the local
// service, on the offscreen platform and on an X server (Xvfb): it signs in,
// and quits cleanly (sign-out, exit status 0) when asked to terminate.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/ui/process_testutil.h"
#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

class Rokva : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<rktest::LocalService>();
    RK_REQUIRE_PEER(service_->running(), "the local service did not start");
    ASSERT_NE("", folder_.path());
    config_ = folder_.path();
    config_.pop_back();
    chmod(config_.c_str(), 0700);  // a runtime folder is the user's alone
    mkdir((config_ + "/rokva").c_str(), 0700);
    std::ofstream(config_ + "/rokva/defaults.json")
        << "{\"account\":\"alice\",\"password\":\"alice-pass\",\"drawSpeed\":\"middle\"}";
  }
  std::vector<std::string> Env(const std::string& platform, const std::string& display) {
    std::vector<std::string> env = {
        "XDG_CONFIG_HOME=" + config_,
        "XDG_RUNTIME_DIR=" + config_,
        "RK_APP_XMPP_SERVER=127.0.0.1:" + std::to_string(service_->port()),
        "RK_APP_XMPP_DOMAIN=" + service_->domain(),
        "QT_QPA_PLATFORM=" + platform,
    };
    if (!display.empty())
      env.push_back("DISPLAY=" + display);
    return env;
  }
  // Starts the application, waits for the sign-in, quits it.
  void RunOnce(const std::vector<std::string>& env) {
    Child app({rktest::BinaryDir() + "/app/ui/rokva"}, env);
    // Bounds for a hung run only: the application starts, signs in to the
    // local service and exits under a sanitizer on a loaded machine.
    EXPECT_NE("", app.WaitForText("OnXmppStateCallback >> 3 0 0", 120000)) << app.Output();
    EXPECT_EQ(0, app.Terminate(60000)) << app.Output();
    EXPECT_NE("", app.WaitForText("rokva: exit 0", 30000)) << app.Output();
  }

  std::unique_ptr<rktest::LocalService> service_;
  rktest::TempFolder folder_{"rkapp-run"};
  std::string config_;
};

TEST_F(Rokva, SignsInAndQuitsOffscreen) {
  RunOnce(Env("offscreen", ""));
}

TEST_F(Rokva, SignsInAndQuitsUnderXvfb) {
  Xvfb x;
  RK_REQUIRE_PEER(!x.display().empty(), "Xvfb did not start (scripts/install-deps.sh)");
  RunOnce(Env("xcb", x.display()));
}

}  // namespace
