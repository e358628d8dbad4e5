// The application manager against the fake client library: the network
// watch, sign-in reports, stanza routing and the file-session texts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/appmanager_testutil.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue_testutil.h"
#include "app/quitcleanup.h"
#include "app/sessionrecords.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/peerprocess.h"

namespace {

using rkapp::FakeReachability;
using rkapp::MainQueue;

class Manager : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::Get().Reset();
    setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
    setenv("RK_APP_XMPP_SERVER", "127.0.0.1:443", 1);
    manager_ = AppManager::Create();
    manager_->hideMainviewDelegate = &view_;
    manager_->fileMenagerDelegate = &view_;
    manager_->remoteFileDelegate = &view_;
    fakecore::ClearCalls();
  }
  void TearDown() override {
    manager_.reset();
    MainQueue::Get().RunPending();
    MainQueue::Get().Reset();
  }
  // Starts the watch with a fake monitor in the given state.
  FakeReachability* Watch(rkapp::NetworkStatus status) {
    FakeReachability* fake = nullptr;
    manager_->setReachabilityFactory([&fake, status] {
      auto r = std::make_unique<FakeReachability>(status);
      fake = r.get();
      return r;
    });
    manager_->setNetListener();
    return fake;
  }
  // Runs the main queue until it is empty (routines may queue more).
  std::vector<std::string> Drain() {
    for (int i = 0; i < 100 && MainQueue::Get().RunPending() > 0; ++i) {
    }
    auto lines = view_.lines;
    view_.lines.clear();
    return lines;
  }
  ScratchDefaults defaults_;
  RecordingMainView view_;
  std::shared_ptr<AppManager> manager_;
};

// With a stored account: reachable signs in on port 443 of the configured
// host, lost signs out before the waiting window shows, back signs in again.
TEST_F(Manager, NetworkSequenceWithAccount) {
  manager_->account = "100200300";
  manager_->password = "pw";
  testing::internal::CaptureStderr();
  FakeReachability* net = Watch(rkapp::ReachableViaWWAN);
  EXPECT_EQ((std::vector<std::string>{"show", "title 100200300"}), Drain());
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::vector<std::string>{"Login(100200300,rokva.test,rk_m,pw,127.0.0.1,443)"},
            fakecore::Calls());
  // The password goes to the sign-in only, never to the log.
  EXPECT_EQ(std::string::npos, log.find("password")) << log;
  fakecore::ClearCalls();
  net->set(rkapp::NotReachable);
  EXPECT_EQ(std::vector<std::string>{"hide"}, Drain());
  EXPECT_EQ(std::vector<std::string>{"Logout()"}, fakecore::Calls());
  fakecore::ClearCalls();
  net->set(rkapp::ReachableViaWiFi);
  EXPECT_EQ((std::vector<std::string>{"show", "title 100200300"}), Drain());
  EXPECT_EQ(std::vector<std::string>{"Login(100200300,rokva.test,rk_m,pw,127.0.0.1,443)"},
            fakecore::Calls());
}

// Start-up while the interfaces settle: the watch starts on a reachable
// network, the first check reads it during a short loss (waiting window),
// and by the time the kernel's report is read the network is back, as the
// watch last saw it. The main window must come back all the same, whichever
// order the two paths read in.
TEST_F(Manager, ShortLossDuringTheFirstCheckStillShowsTheMainWindow) {
  manager_->account = "100200300";
  manager_->password = "pw";
  struct {
    const char* name;
    std::function<void(FakeReachability*)> play;
  } orders[] = {
      {"report after the first check",
       [&](FakeReachability* net) {
         net->change(rkapp::NotReachable);
         EXPECT_EQ(std::vector<std::string>{"hide"}, Drain());
         net->change(rkapp::ReachableViaWWAN);
         net->report();
       }},
      {"report before the first check ran, read after the loss ended",
       [&](FakeReachability* net) {
         net->change(rkapp::NotReachable);
         MainQueue::Get().RunPending();  // the first check reads the loss
         net->change(rkapp::ReachableViaWWAN);
         net->report();
       }},
  };
  for (auto& order : orders) {
    SCOPED_TRACE(order.name);
    FakeReachability* net = Watch(rkapp::ReachableViaWWAN);
    order.play(net);
    // The last word on the main window, once everything queued has run.
    std::string last = "none";
    for (auto& line : Drain())
      if (line == "show" || line == "hide")
        last = line;
    EXPECT_EQ("show", last);
  }
}

// First start without a network: nothing registered, the waiting window
// shows; when the network comes the main window shows and one registration
// starts, and further reachable reports do not start a second one while it
// is in flight.
TEST_F(Manager, FirstStartRegistersOnceWhenTheNetworkComes) {
  // A listener that accepts and never answers keeps the request in flight.
  rktest::LoopbackListener listener(4);
  ASSERT_TRUE(listener.ok());
  setenv("RK_APP_REG_URL", ("http://127.0.0.1:" + std::to_string(listener.port())).c_str(), 1);

  FakeReachability* net = Watch(rkapp::NotReachable);
  EXPECT_EQ(std::vector<std::string>{"hide"}, Drain());
  EXPECT_FALSE(manager_->registrationInFlight());
  net->set(rkapp::ReachableViaWWAN);
  EXPECT_EQ(std::vector<std::string>{"show"}, Drain());
  EXPECT_TRUE(manager_->registrationInFlight());
  net->set(rkapp::ReachableViaWWAN);
  Drain();
  EXPECT_TRUE(manager_->registrationInFlight());
  EXPECT_GE(listener.Accept(10000), 0);
  // Exactly one connection came.
  EXPECT_LT(listener.Accept(200), 0);
  // No sign-in was tried without an account.
  for (auto& call : fakecore::Calls())
    EXPECT_NE(0u, call.find("Login("));
  manager_.reset();  // cancels the request
}

// A failed registration is only logged and retried at the next report.
TEST_F(Manager, FailedRegistrationIsRetriedLater) {
  const rktest::RefusingLoopbackPort refusing;
  const int port = refusing.port();
  setenv("RK_APP_REG_URL", ("http://127.0.0.1:" + std::to_string(port)).c_str(), 1);
  FakeReachability* net = Watch(rkapp::ReachableViaWWAN);
  ASSERT_TRUE(rkapp::RunMainQueueUntil([&] { return !manager_->registrationInFlight(); }));
  EXPECT_TRUE(manager_->account.empty());
  net->set(rkapp::ReachableViaWWAN);
  MainQueue::Get().RunPending();
  EXPECT_TRUE(manager_->registrationInFlight());
}

TEST_F(Manager, SignInReportsReachTheMainWindow) {
  manager_->account = "777";
  struct {
    std::function<void()> fire;
    std::vector<std::string> lines;
  } cases[] = {
      {[&] { manager_->rkStateUpdate(kRKLoginStarted, 0, ""); }, {"title 777"}},
      {[&] { manager_->rkStateUpdate(kRKLoginSignedOut, 0, ""); }, {}},
      {[&] { manager_->rkStateUpdate(kRKLoginSignedIn, 0, ""); }, {}},
      {[&] { manager_->rkEventNotify(0, kRKXmppOpen, 0, 0); }, {"loginSuccessed"}},
      {[&] { manager_->rkEventNotify(0, kRKXmppClosed, 2, 0); }, {"loginFailed"}},
      {[&] { manager_->rkEventNotify(0, kRKXmppStart, 0, 0); }, {}},
      {[&] { manager_->rkEventNotify(0, kRKXmppSocketClosed, 104, 0); }, {}},
      {[&] { manager_->rkEventNotify(1, kRKXmppOpen, 0, 0); }, {}},
  };
  for (const auto& c : cases) {
    c.fire();
    EXPECT_TRUE(view_.lines.empty());  // only from the main queue
    EXPECT_EQ(c.lines, Drain());
  }
  // Through the library's own callback, from the bridge.
  fakecore::Registered().state(kRKXmppOpen, 0, 0);
  EXPECT_EQ(std::vector<std::string>{"loginSuccessed"}, Drain());
}

class RecordingIQ : public IQParser {
 public:
  explicit RecordingIQ(std::vector<std::string>* out) : out_(out) {}
  void stariqXMLParser(const std::string&) override { out_->push_back("iq"); }
  std::vector<std::string>* out_;
};
class RecordingMessage : public MessageParser {
 public:
  explicit RecordingMessage(std::vector<std::string>* out) : out_(out) {}
  void starMessageXMLParser(const std::string&) override { out_->push_back("message"); }
  std::vector<std::string>* out_;
};
class RecordingPresence : public PresentParser {
 public:
  explicit RecordingPresence(std::vector<std::string>* out) : out_(out) {}
  void starPresentXMLParser(const std::string&) override { out_->push_back("presence"); }
  std::vector<std::string>* out_;
};

// Characters 5 and 6 of the text pick one parser; texts too short to hold
// them, or of another kind, reach none.
TEST_F(Manager, StanzaKindRouting) {
  std::vector<std::string> routed;
  manager_->iqParser = std::make_unique<RecordingIQ>(&routed);
  manager_->messageParser = std::make_unique<RecordingMessage>(&routed);
  manager_->presentParser = std::make_unique<RecordingPresence>(&routed);
  struct {
    const char* text;
    const char* parser;
  } cases[] = {
      {"<cli:iq type=\"result\"/>", "iq"},
      {"<cli:message from=\"a\"><cli:body>x</cli:body></cli:message>", "message"},
      {"<cli:presence type=\"probe\"/>", "presence"},
      {"<cli:me", "message"},
      {"<cli:m", nullptr},
      {"<cli:", nullptr},
      {"", nullptr},
      {"<iq type=\"get\"/>", nullptr},
      {"<cli:stream/>", nullptr},
  };
  for (const auto& c : cases) {
    routed.clear();
    fakecore::Registered().message(c.text);
    if (c.parser != nullptr)
      EXPECT_EQ(std::vector<std::string>{c.parser}, routed) << c.text;
    else
      EXPECT_TRUE(routed.empty()) << c.text;
  }
}

// Each file-session code's text, in arrival order; the record's fields; the
// window opening after code 100.
TEST_F(Manager, FileSessionCodesToTexts) {
  struct {
    int code;
    const char* text;
  } table[] = {
      {-2, "授权码错误，重新输入"},
      {-1, "用户处于离线状态，请稍后重试。"},
      {0, "认证成功，正在连接..."},
      {1, nullptr},
      {2, "数据通道中断，请稍后重试"},
      {3, "数据通道绑定..."},
      {4, nullptr},
      {5, "会话中断，请稍后重试"},
      {10, nullptr},
      {100, "数据通道连接成功，内部服务器建立..."},
      {101, "对方接受请求，正在连接..."},
      {102, "连接超时，请稍后重试"},
      {103, "对方拒绝了你的请求"},
      {104, nullptr},
  };
  for (const auto& row : table) {
    if (row.text == nullptr)
      EXPECT_EQ(nullptr, FileResponseText(row.code)) << row.code;
    else
      EXPECT_STREQ(row.text, FileResponseText(row.code)) << row.code;
  }

  auto cb = fakecore::Registered();
  char token[] = "tok-1";
  int32_t port = 34567;
  cb.remoteFile("555@rokva.test/rk_m", 9, 0, token);
  cb.remoteFile("555@rokva.test/rk_m", 9, 3, nullptr);
  cb.remoteFile("555@rokva.test/rk_m", 9, 4, nullptr);
  cb.remoteFile("555@rokva.test/rk_m", 9, 5, nullptr);  // no connect window: not shown
  cb.remoteFile("555@rokva.test/rk_m", 9, 100, &port);
  ConnectionManagerData* record = ConnectionManagerData::shareManager();
  EXPECT_EQ("tok-1", record->fileToken);
  EXPECT_EQ("555@rokva.test/rk_m", record->fileuid);
  EXPECT_EQ(9u, record->filesid);
  EXPECT_EQ(34567, record->innerSrvPort);
  std::vector<std::string> want = {"label 认证成功，正在连接...", "label 数据通道绑定...",
                                   "label 数据通道连接成功，内部服务器建立...",
                                   "showFileManagerWindow"};
  EXPECT_EQ(want, Drain());

  // Asked for from a remote-desktop window: the number is the address's
  // node, whatever the domain and resource lengths.
  struct {
    const char* address;
    const char* shown;  // null: ignored
  } addresses[] = {
      {"555@rokva.test/rk_m", "showFileManagerView 555"},
      {"12345678@d/lup_abcdef", "showFileManagerView 12345678"},
      {"no-at-sign/rk_m", nullptr},
  };
  for (const auto& a : addresses) {
    manager_->fileManagerInRemoteView = true;
    cb.remoteFile(a.address, 9, 100, &port);
    auto lines = Drain();
    ASSERT_GE(lines.size(), 1u);
    if (a.shown != nullptr) {
      EXPECT_EQ(a.shown, lines.back());
      EXPECT_FALSE(manager_->fileManagerInRemoteView);
    } else {
      EXPECT_EQ(1u, lines.size());
    }
  }
}

}  // namespace

namespace {

// Quit ends the sessions in list order, then signs out.
TEST_F(Manager, QuitEndsSessionsThenSignsOut) {
  manager_->remoteControlrkvClientIDs = {11, 12};
  manager_->rkvsFileIDs = {21};
  QuitCleanUp(manager_.get(), nullptr);
  std::vector<std::string> want = {"TerminateRemoteControl(11,0)", "TerminateRemoteControl(12,0)",
                                   "UninitRemoteFileManager(21)", "Logout()"};
  EXPECT_EQ(want, fakecore::Calls());
  fakecore::ClearCalls();
  QuitCleanUp(nullptr, nullptr);
  EXPECT_TRUE(fakecore::Calls().empty());
}

}  // namespace
