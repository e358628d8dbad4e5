// ctest-labels: realpeer
// First-run registration against the local service's endpoint, which decodes
// the request with the client library's own decoder and creates the account;
// the application then signs in with it through the real library.
#include <stdlib.h>

#include <gtest/gtest.h>

#include "app/appmanager_testutil.h"
#include "app/platform/mainqueue_testutil.h"
#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "testsupport/realpeer.h"

namespace {

using rkapp::Defaults;

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<rktest::LocalService>(std::vector<std::string>{
        "RK_SERVICE_REG_DECODER=" + rktest::BinaryDir() + "/service/registration/regdecode"});
    RK_REQUIRE_PEER(service_->running() && !service_->Setting("RK_SERVICE_REG_PORT").empty(),
                    "the local service with its registration endpoint did not start");
    reg_ = "http://127.0.0.1:" + service_->Setting("RK_SERVICE_REG_PORT");
    setenv("RK_APP_XMPP_SERVER", ("127.0.0.1:" + std::to_string(service_->port())).c_str(), 1);
    setenv("RK_APP_XMPP_DOMAIN", service_->domain().c_str(), 1);
    rkapp::MainQueue::Get().Reset();
  }
  void TearDown() override {
    if (manager_)
      manager_->rkCore()->logout();
    manager_.reset();
    rkapp::MainQueue::Get().Reset();
  }
  void Start(const std::string& base, const std::string& user_name) {
    setenv("RK_APP_REG_URL", base.c_str(), 1);
    manager_ = AppManager::Create();
    manager_->hideMainviewDelegate = &view_;
    manager_->setReachabilityFactory(
        [] { return std::make_unique<rkapp::FakeReachability>(rkapp::ReachableViaWWAN); });
    manager_->setNetListener();
    manager_->userName = user_name;  // before the first check runs
  }
  bool Seen(const std::string& line) {
    for (auto& l : view_.lines)
      if (l == line)
        return true;
    return false;
  }

  std::unique_ptr<rktest::LocalService> service_;
  std::string reg_;
  ScratchDefaults defaults_;
  RecordingMainView view_;
  std::shared_ptr<AppManager> manager_;
};

// A good reply stores the account and the two display defaults, then signs
// in with it; a login name with a quote and a backslash still makes valid
// JSON for the endpoint.
TEST_F(Registration, SuccessStoresTheAccountAndSignsIn) {
  testing::internal::CaptureStderr();
  Start(reg_, "o\"brien\\x");
  bool done = rkapp::RunMainQueueUntil(
      [&] { return Seen("loginSuccessed") || Seen("loginFailed"); }, 120000);  // a hung run only
  const std::string log = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done);
  // The new account's password reaches the sign-in, never the log.
  ASSERT_FALSE(manager_->password.empty());
  EXPECT_EQ(std::string::npos, log.find(manager_->password)) << log;
  EXPECT_TRUE(Seen("loginSuccessed"));
  ASSERT_FALSE(manager_->account.empty());
  EXPECT_EQ(std::string::npos, manager_->account.find_first_not_of("0123456789"));
  Defaults::standardUserDefaults().UseFile(defaults_.dir() + "defaults.json");
  Defaults& d = Defaults::standardUserDefaults();
  EXPECT_EQ(manager_->account, d.stringForKey("account"));
  EXPECT_EQ(manager_->password, d.stringForKey("password"));
  EXPECT_EQ("YES", d.stringForKey("IsFixSize"));
  EXPECT_EQ("middle", d.stringForKey("drawSpeed"));
  EXPECT_TRUE(Seen("title " + manager_->account));
}

// A refusal, an HTML error page and an empty body store nothing and sign
// nobody in.
TEST_F(Registration, BadRepliesStoreNothing) {
  for (const char* prefix : {"/fail", "/html", "/empty"}) {
    view_.lines.clear();
    Start(reg_ + prefix, "alice");
    ASSERT_TRUE(rkapp::RunMainQueueUntil([&] {
      return Seen("show") && !manager_->registrationInFlight();
    })) << prefix;
    EXPECT_TRUE(manager_->account.empty()) << prefix;
    EXPECT_FALSE(Defaults::standardUserDefaults().hasKey("account")) << prefix;
    EXPECT_FALSE(Seen("title ")) << prefix;
    manager_.reset();
  }
}

}  // namespace
