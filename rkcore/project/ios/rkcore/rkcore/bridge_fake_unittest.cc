// The bridge against the fake client library: sign-in parsing, the state
// report before Login, the facade's calls, and how each callback reaches the
// delegate (or is dropped).
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/fakerkcore_testutil.h"
#include "app/platform/mainqueue.h"
#include "rkcore/project/ios/rkcore/rkcore/rkcoreobject.h"

namespace {

class RecordingDelegate : public RKCoreDelegate {
 public:
  void rkStateUpdate(int state, int code, const std::string& desc) override {
    Add("state " + std::to_string(state) + " " + std::to_string(code) + " [" + desc + "] calls=" +
        std::to_string(fakecore::Calls().size()));
  }
  void rkEventNotify(int event, int msg, int p0, int p1) override {
    Add("event " + std::to_string(event) + " " + std::to_string(msg) + " " + std::to_string(p0) +
        " " + std::to_string(p1));
  }
  void rkMessageNotify(const std::string& text) override { Add("message " + text); }
  void rkRemoteControlRequest(unsigned int id, const std::string& uid, int type) override {
    Add("request " + std::to_string(id) + " " + uid + " " + std::to_string(type));
  }
  void rkRemoteControlRequest(unsigned int id, const std::string& uid, int type,
                              const std::string& code) override {
    Add("request " + std::to_string(id) + " " + uid + " " + std::to_string(type) + " code=" +
        code);
  }
  void onRKVEventNotify(int id, int event, int msg, int* p0, int* p1) override {
    Add("vnc " + std::to_string(id) + " " + std::to_string(event) + " " + std::to_string(msg) +
        " " + std::to_string(*p0) + " " + std::to_string(*p1));
    *p0 = -99;  // changes only the handle's copy
  }
  void onRKVFrameUpdateNotify(int id, void* buf, int size, int x, int y, int w, int h) override {
    last_frame = buf;
    Add("frame " + std::to_string(id) + " " + std::to_string(size) + " " + std::to_string(x) +
        " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h));
  }
  void rkRemoteFileNotify(unsigned int sid, const std::string& uid, int event,
                          const std::string& p0, const std::string& p1) override {
    Add("filenotify " + std::to_string(sid) + " [" + uid + "] " + std::to_string(event) + " [" +
        p0 + "] [" + p1 + "]");
  }
  void rkRemoteFileResponse(const std::string& uid, unsigned int sid, int code,
                            void* data) override {
    last_data = data;
    Add("fileresponse [" + uid + "] " + std::to_string(sid) + " " + std::to_string(code));
  }
  void Add(const std::string& line) { lines.push_back(line); }
  std::vector<std::string> lines;
  void* last_frame = nullptr;
  void* last_data = nullptr;
};

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("RK_APP_XMPP_DOMAIN", "rokva.test", 1);
    delegate_ = std::make_shared<RecordingDelegate>();
    core_ = std::make_unique<RKCoreObject>(delegate_);
    fakecore::ClearCalls();
  }
  std::string LastCall() {
    auto calls = fakecore::Calls();
    return calls.empty() ? "" : calls.back();
  }
  std::shared_ptr<RecordingDelegate> delegate_;
  std::unique_ptr<RKCoreObject> core_;
};

// Creation initialises the library at the information level and registers
// every callback before the first sign-in.
TEST_F(Bridge, CreationInitialisesTheLibrary) {
  auto d = std::make_shared<RecordingDelegate>();
  RKCoreObject core(d);
  std::vector<std::string> want = {"Init(2)", "SetCallback()", "SetVNCCallback()",
                                   "SetRemoteFileCallback()"};
  EXPECT_EQ(want, fakecore::Calls());
  auto cb = fakecore::Registered();
  EXPECT_EQ(&OnXmppStateCallback, cb.state);
  EXPECT_EQ(&OnVNCFrameUpdateCallback, cb.frame);
  EXPECT_EQ(&OnXmppRemoteFileCallback, cb.remoteFileNotify);
}

// How the user and server texts become Login's arguments; ports outside
// 1-65535 are refused instead of being cut to 16 bits.
TEST_F(Bridge, SignInInputTable) {
  struct {
    const char* user;
    const char* server;
    const char* login;  // null: refused
  } cases[] = {
      {"123", "xmpp.example:443", "Login(123,rokva.test,rk_m,pw,xmpp.example,443)"},
      {"123@x/res", "h:443", "Login(123,rokva.test,res,pw,h,443)"},
      {"123/res", "h:443", "Login(123/res,rokva.test,res,pw,h,443)"},
      {"123@other.domain", "h:443", "Login(123,rokva.test,rk_m,pw,h,443)"},
      {"123", "h", "Login(123,rokva.test,rk_m,pw,h,5222)"},
      {"123", "h:1:2", "Login(123,rokva.test,rk_m,pw,h,1)"},
      {"123", "h:65535", "Login(123,rokva.test,rk_m,pw,h,65535)"},
      {"123", "h:443abc", "Login(123,rokva.test,rk_m,pw,h,443)"},
      {"123", "h:", nullptr},
      {"123", "h:abc", nullptr},
      {"123", "h::5", nullptr},
      {"123", "h:0", nullptr},
      {"123", "h:65536", nullptr},
      {"123", "h:70000", nullptr},
      {"123", "h:99999999999999", nullptr},
      {"123", "h:-443", nullptr},
  };
  for (const auto& c : cases) {
    fakecore::ClearCalls();
    delegate_->lines.clear();
    EXPECT_EQ(0, core_->loginWithUser(c.user, "pw", c.server));
    auto calls = fakecore::Calls();
    if (c.login != nullptr) {
      EXPECT_EQ(std::vector<std::string>{c.login}, calls) << c.user << " " << c.server;
    } else {
      EXPECT_TRUE(calls.empty()) << c.user << " " << c.server;
    }
    // State 3 is reported before Login runs, refused or not.
    EXPECT_EQ(std::vector<std::string>{"state 3 0 [] calls=0"}, delegate_->lines);
  }
  EXPECT_EQ("123", core_->rkObject()->xmppLoginUID);
  EXPECT_EQ("h:-443", core_->rkObject()->xmppLoginServer);
}

// The facade's calls reach the exported functions with the arguments the
// library expects.
TEST_F(Bridge, FacadeCalls) {
  struct {
    std::function<int()> call;
    const char* recorded;
    int result;
  } cases[] = {
      {[&] { return core_->queryRemoteControl("555", "code", 1, 2, 3); },
       "QueryRemoteControl(555,code,1,2,3)", 7},
      {[&] { return core_->queryRemoteControl("555", "code", 2, 0, 0); },
       "QueryRemoteControl(555,code,0,0,0)", 7},
      {[&] { return core_->terminateRemoteControl(7, 0); }, "TerminateRemoteControl(7,0)", 0},
      {[&] { return core_->rkvSendKeyEvent(7, 0xff0d, 1); }, "rkvSendKeyEvent(7,0xff0d,1)", 0},
      {[&] { return core_->rkvSendKeyEvent(7, 0xff0d, 2); }, "rkvSendKeyEvent(7,0xff0d,0)", 0},
      {[&] { return core_->rkvSendPointerEvent(7, 10, 20, 1); },
       "rkvSendPointerEvent(7,10,20,1)", 0},
      {[&] { return core_->rkvGetFrameWidth(7); }, "rkvGetFrameWidth(7,0)", 800},
      {[&] { return core_->rkvGetScreenHeight(7); }, "rkvGetFrameHeight(7,1)", 600},
      {[&] { return core_->rkvSetGraphicQuality(7, 2); }, "rkvSetQuality(7,2)", 1},
      {[&] { return core_->SendMessage("<presence/>"); }, "SendXmppMessage(<presence/>)", 0},
      {[&] { return core_->SetAuthCode("c"); }, "SetAuthCode(c)", 0},
      {[&] { return static_cast<int>(core_->initRemoteFileManager("555", "code")); },
       "InitRemoteFileManager(555,code)", 7},
      {[&] { return core_->uninitRemoteFileManager(9); }, "UninitRemoteFileManager(9)", 0},
      {[&] {
         core_->logout();
         return 0;
       },
       "Logout()", 0},
  };
  for (const auto& c : cases) {
    fakecore::ClearCalls();
    EXPECT_EQ(c.result, c.call()) << c.recorded;
    EXPECT_EQ(c.recorded, LastCall());
  }
}

// Each library callback becomes one delegate call; request types other than
// 10 and viewer event 1 are dropped; events that carry text or null
// pointers are never read as ints.
TEST_F(Bridge, CallbacksReachTheDelegate) {
  auto cb = fakecore::Registered();
  char text0[] = "peer@rokva.test/rk_m";  // what the controlled side passes
  int w = 1024, h = 768, port = 21901;
  unsigned char frame[12] = {};
  int token_port = 4321;
  struct {
    std::function<void()> fire;
    const char* line;  // null: dropped
  } cases[] = {
      {[&] { cb.state(kRKXmppOpen, 0, 0); }, "event 0 3 0 0"},
      {[&] { cb.state(kRKXmppClosed, 11, 0); }, "event 0 4 11 0"},
      {[&] { cb.message("<cli:message/>"); }, "message <cli:message/>"},
      {[&] { cb.request(5, "peer", 10, const_cast<char*>(""), nullptr); },
       "request 5 peer 10 code="},
      {[&] { cb.request(5, "peer", 10, const_cast<char*>("abc"), nullptr); },
       "request 5 peer 10 code=abc"},
      {[&] { cb.request(5, "peer", 10, nullptr, nullptr); }, "request 5 peer 10"},
      {[&] { cb.request(5, "peer", 0, nullptr, nullptr); }, nullptr},
      {[&] { cb.request(5, "peer", 11, nullptr, nullptr); }, nullptr},
      {[&] { cb.vncEvent(3, 1, 0, &w, &h); }, nullptr},
      {[&] { cb.vncEvent(3, 5, 0, &w, &h); }, "vnc 3 5 0 1024 768"},
      {[&] { cb.vncEvent(3, 0, 1, nullptr, &port); }, "vnc 3 0 1 0 21901"},
      {[&] { cb.vncEvent(3, 0, 1, nullptr, nullptr); }, "vnc 3 0 1 0 0"},
      {[&] { cb.vncEvent(3, 0, 54, text0, text0); }, "vnc 3 0 54 0 0"},
      {[&] { cb.vncEvent(3, 0, 55, text0, nullptr); }, "vnc 3 0 55 0 0"},
      {[&] { cb.vncEvent(3, 0, 56, nullptr, nullptr); }, "vnc 3 0 56 0 0"},
      {[&] { cb.vncEvent(3, 0, 57, text0, text0); }, "vnc 3 0 57 0 0"},
      {[&] { cb.vncEvent(3, 4, 0, text0, nullptr); }, "vnc 3 4 0 0 0"},
      {[&] { cb.frame(3, frame, 12, 0, 0, 2, 2); }, "frame 3 12 0 0 2 2"},
      {[&] { cb.remoteFile("p@d/rk_m", 9, 100, &token_port); }, "fileresponse [p@d/rk_m] 9 100"},
      {[&] { cb.remoteFileNotify(9, nullptr, 6, "/a", nullptr); },
       "filenotify 9 [] 6 [/a] []"},
  };
  for (const auto& c : cases) {
    delegate_->lines.clear();
    c.fire();
    if (c.line != nullptr)
      EXPECT_EQ(std::vector<std::string>{c.line}, delegate_->lines);
    else
      EXPECT_TRUE(delegate_->lines.empty()) << delegate_->lines[0];
  }
  // The frame and the data pointer pass unchanged; the delegate's write
  // through param0 did not reach the library's int.
  EXPECT_EQ(frame, delegate_->last_frame);
  EXPECT_EQ(&token_port, delegate_->last_data);
  EXPECT_EQ(1024, w);
}

// A delegate that has gone is never called.
TEST_F(Bridge, GoneDelegateIsNotCalled) {
  auto cb = fakecore::Registered();
  std::weak_ptr<RecordingDelegate> watch = delegate_;
  delegate_.reset();
  ASSERT_TRUE(watch.expired());
  cb.state(kRKXmppOpen, 0, 0);
  cb.message("<cli:presence/>");
  int w = 1, h = 1;
  cb.vncEvent(1, 5, 0, &w, &h);
  EXPECT_EQ(0, core_->loginWithUser("1", "p", "h:443"));
}

// A stream that closes without a sign-out having been asked for signs in
// again with the same account after 5-14 s (state 8 with the delay), and
// again while the server stays away; a sign-out, before the close or while
// the sign-in waits, and a refused account bring none. Runs on the test
// clock.
TEST_F(Bridge, ClosedStreamSignsInAgain) {
  rkapp::MainQueue& q = rkapp::MainQueue::Get();
  q.Reset();
  q.SetMainThread();
  int64_t now = 0;
  q.SetClock([&] { return now; });
  auto cb = fakecore::Registered();
  const std::string login = "Login(123,rokva.test,rk_m,pw,h,443)";
  auto logins = [] {
    int n = 0;
    for (const auto& c : fakecore::Calls())
      n += c.compare(0, 6, "Login(") == 0;
    return n;
  };
  // The delay of the one state 8 reported since the last clear; -1 if none.
  auto relogin_delay = [&] {
    int delay = -1, count = 0;
    for (const auto& l : delegate_->lines)
      if (l.compare(0, 8, "state 8 ") == 0)
        delay = atoi(l.c_str() + 8), ++count;
    return count == 1 ? delay : -1;
  };
  enum Step { kOpen, kClose, kCloseRefused, kSignOut, kSignIn };
  struct {
    const char* name;
    std::vector<Step> steps;
    bool signs_in_again;
  } cases[] = {
      {"server went away", {kClose}, true},
      {"sign-out asked first", {kSignOut, kClose}, false},
      {"account refused", {kCloseRefused}, false},
      {"sign-out while the sign-in waits", {kClose, kSignOut}, false},
      // The stream of the sign-out reports its close only after the next
      // sign-in was asked for: no second sign-in follows.
      {"late close of the signed-out stream", {kOpen, kSignOut, kSignIn, kClose}, false},
      // A sign-out while the stream is closed already expects no close: a
      // failing sign-in after it is retried.
      {"sign-in after a sign-out while closed fails",
       {kOpen, kClose, kSignOut, kSignIn, kClose}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, core_->loginWithUser("123", "pw", "h:443"));
    fakecore::ClearCalls();
    delegate_->lines.clear();
    for (Step step : c.steps) {
      if (step == kSignOut) {
        core_->logout();
      } else if (step == kSignIn) {
        ASSERT_EQ(0, core_->loginWithUser("123", "pw", "h:443"));
        fakecore::ClearCalls();
        delegate_->lines.clear();
      } else if (step == kOpen) {
        cb.state(kRKXmppOpen, 0, 0);
      } else {
        cb.state(kRKXmppClosed, step == kCloseRefused ? 4 : 8, 0);
      }
      q.RunPending();
    }
    int delay = relogin_delay();
    if (!c.signs_in_again) {
      EXPECT_TRUE(delay == -1 || c.steps.back() == kSignOut);
      now += 15000;
      q.RunPending();
      EXPECT_EQ(0, logins());
      continue;
    }
    ASSERT_GE(delay, 5);
    ASSERT_LE(delay, 14);
    now += delay * 1000 - 1;
    q.RunPending();
    EXPECT_EQ(0, logins()) << "signed in before the delay";
    now += 1;
    q.RunPending();
    ASSERT_EQ(1, logins());
    EXPECT_EQ(login, LastCall());
    // The server is still away: that sign-in's stream closes too, and the
    // next one follows.
    delegate_->lines.clear();
    cb.state(kRKXmppClosed, 10, 0);
    q.RunPending();
    delay = relogin_delay();
    ASSERT_GE(delay, 5);
    now += delay * 1000;
    q.RunPending();
    EXPECT_EQ(2, logins());
    core_->logout();
  }
  q.Reset();
}

TEST(RKObject, EncodersAndAddressTest) {
  EXPECT_EQ("", RKObject::rkEncode(""));
  EXPECT_EQ("414243", RKObject::rkEncode("ABC"));  // the fake's plain hex
  struct {
    const char* text;
    bool ip;
  } cases[] = {{"1.2.3.4", true}, {"a.b.c.d", true}, {"...", true},
               {"1.2.3", false},  {"1.2.3.4.5", false}, {"", false}};
  for (const auto& c : cases)
    EXPECT_EQ(c.ip, RKObject::isIPAddressString(c.text)) << c.text;
}

// The viewer's connection hooks write their console lines and nothing else;
// a text has no translation but itself.
TEST(RKObject, ViewerHooksAndLocalisedText) {
  XEventObject object;
  testing::internal::CaptureStderr();
  object.onVNCConnecting();
  object.onVNCConnected();
  object.onVNCDisconnected();
  object.onVNCInit();
  object.onVNCAuthorizing();
  object.onUpdateVNCFrameWithWidth(800, 600);
  object.onVNCEventCall(0, 1, 2, 3);
  object.MessageBox("x");
  std::string log = testing::internal::GetCapturedStderr();
  size_t a = log.find("todo: onVNCConnecting"), b = log.find("todo: onVNCConnected"),
         c = log.find("todo: onVNCDisconnected");
  EXPECT_TRUE(a != std::string::npos && a < b && b < c && c != std::string::npos) << log;
  EXPECT_EQ(3, static_cast<int>(std::count(log.begin(), log.end(), '\n'))) << log;
  EXPECT_EQ("连接", libLocalizedString("连接", "the connect button"));
  EXPECT_EQ("", libLocalizedString("", ""));
}

}  // namespace
