// The application shell on the offscreen platform against the fake client
// library: start-up signs in with the stored account, sign-in reports change
// the main window, a lost network shows the waiting window; screenshots of
// both windows are saved.
#include <gtest/gtest.h>

#include "app/appmanager_testutil.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "app/ui/appdelegate.h"
#include "app/ui/qtmainqueue.h"
#include "app/ui/uitest_testutil.h"
#include "app/userdata.h"

namespace {

// Twenty fixed rounds, each handling Qt events and then the main queue's pending work, so that
// work posted on one side and answered on the other settles before the next check; nothing waits
// for idleness.
void RunQt() {
  for (int i = 0; i < 20; ++i) {
    QApplication::processEvents();
    rkapp::MainQueue::Get().RunPending();
  }
}

TEST(AppDelegate, StartSignInAndNetworkLoss) {
  OffscreenApp();
  rkapp::MainQueue::Get().Reset();
  InstallQtMainQueue();
  setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
  setenv("RK_APP_XMPP_SERVER", "127.0.0.1:443", 1);
  ScratchDefaults defaults;
  rkapp::Defaults::standardUserDefaults().setObject("account", "100200300");
  rkapp::Defaults::standardUserDefaults().setObject("password", "pw");
  UserData::addHistory("123456", "办公室");

  rkapp::FakeReachability* net = nullptr;
  AppDelegate delegate;
  // The delegate owns the reachability object through the returned unique_ptr; net keeps a raw
  // pointer so the test can change reachability later, and stays null if launch never calls the
  // factory.
  delegate.applicationDidFinishLaunching([&net] {
    auto r = std::make_unique<rkapp::FakeReachability>(rkapp::ReachableViaWWAN);
    net = r.get();
    return r;
  });
  RunQt();
  ASSERT_NE(nullptr, net);
  EXPECT_TRUE(delegate.window()->isVisible());
  EXPECT_EQ("Rokva个人版－100200300", delegate.window()->windowTitle().toStdString());
  bool signedIn = false;
  // The fake library records its calls as text; sign-in must be among them with the stored
  // account, the domain and server from the environment with host and port split, and the stored
  // password.
  for (auto& call : fakecore::Calls())
    signedIn |= call == "Login(100200300,rokva.test,rk_m,pw,127.0.0.1,443)";
  EXPECT_TRUE(signedIn);
  EXPECT_FALSE(delegate.mainView()->connectButton->isEnabled());

  // A closed report shows the failure label; the open report after it enables the connect button
  // and hides the label again.
  fakecore::Registered().state(kRKXmppClosed, 2, 0);
  RunQt();
  EXPECT_FALSE(delegate.mainView()->loginFailedLabel->isHidden());
  fakecore::Registered().state(kRKXmppOpen, 0, 0);
  RunQt();
  EXPECT_TRUE(delegate.mainView()->connectButton->isEnabled());
  EXPECT_TRUE(delegate.mainView()->loginFailedLabel->isHidden());
  ASSERT_EQ(3, delegate.mainView()->serverNumber->count());
  EXPECT_EQ("办公室(123456)", delegate.mainView()->serverNumber->itemText(0).toStdString());
  EXPECT_FALSE(SaveScreenshot(delegate.window(), "main_window").empty());

  // Cleared so the check below sees only what the network loss causes: exactly one Logout.
  fakecore::ClearCalls();
  net->set(rkapp::NotReachable);
  RunQt();
  EXPECT_EQ(std::vector<std::string>{"Logout()"}, fakecore::Calls());
  EXPECT_FALSE(delegate.window()->isVisible());
  ASSERT_NE(nullptr, delegate.waitWindow());
  EXPECT_TRUE(delegate.waitWindow()->window()->isVisible());
  EXPECT_EQ("网络中断,请检查网络连接状况，并保持网络畅通。",
            delegate.waitWindow()->messageLabel()->text().toStdString());
  EXPECT_FALSE(SaveScreenshot(delegate.waitWindow()->window(), "waiting_window").empty());

  net->set(rkapp::ReachableViaWiFi);
  RunQt();
  EXPECT_EQ(nullptr, delegate.waitWindow());
  EXPECT_TRUE(delegate.window()->isVisible());
  rkapp::MainQueue::Get().Reset();
}

}  // namespace
