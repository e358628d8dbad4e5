// ctest-labels: threads realpeer
// The login-thread rule of the client object, its pump and its login client:
// a whole sign-in attempt on the login thread asserts nothing, and each
// login-thread entry called from another thread fails its assertion. And a
// sign-out asked just as the stream opens, against the local service; and
// whether the sign-in connection is behind, against a scripted server.
#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/imp/loginclient.h"
#include "rkcore/src/rkcore/jni/imp/messagedata.h"
#include "rkcore/src/rkcore/jni/imp/tamoxmpppump.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/thread.h"
#include "talk/xmpp/scriptedserver_testutil.h"
#include "testsupport/latch.h"
#include "testsupport/localservice.h"
#include "testsupport/realpeer.h"
#include "testsupport/expectedassert.h"

namespace {

size_t CountAsserts(const std::string& text) {
  size_t count = 0;
  for (size_t at = text.find("ASSERT FAILED"); at != std::string::npos;
       at = text.find("ASSERT FAILED", at + 1))
    ++count;
  return count;
}

// A port on 127.0.0.1 that refuses connections while the object lives: bound,
// never listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd_ >= 0 &&
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = ntohs(addr.sin_port);
  }
  ~RefusingPort() {
    if (fd_ >= 0)
      close(fd_);
  }
  unsigned short port() const { return port_; }

 private:
  int fd_;
  unsigned short port_ = 0;
};

// The states the client object reports (login thread).
std::mutex g_lock;
std::condition_variable g_changed;
std::vector<int> g_states;

void RecordState(int state, int, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_states.push_back(state);
  g_changed.notify_all();
}

bool WaitForState(int state, int timeout_ms) {
  std::unique_lock<std::mutex> hold(g_lock);
  return g_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), [&] {
    for (int s : g_states)
      if (s == state)
        return true;
    return false;
  });
}

class StateCallback {
 public:
  StateCallback() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_states.clear();
    g_lpFuncOnXmppStateCallback = &RecordState;
  }
  ~StateCallback() { g_lpFuncOnXmppStateCallback = nullptr; }
};

// A sign-in that fails to connect runs message 0, the pump, the login
// client, the socket's close, the sign-out and message 3 on the login thread:
// none of their thread checks may fire, twice over (the second sign-in
// replaces the first one's thread).
TEST(JNIXmppClientThreads, SignInOnTheLoginThreadAssertsNothing) {
  RefusingPort port;
  ASSERT_NE(0, port.port());
  StateCallback states;
  talk_base::LogCapture log(talk_base::LS_ERROR);
  JNIXmppClient client;
  g_lpJNIXmppClient = &client;
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard<std::mutex> hold(g_lock);
      g_states.clear();
    }
    ASSERT_EQ(0, client.Login("alice", "rokva.test", "rk_a", "pw", "127.0.0.1",
                              port.port()));
    EXPECT_TRUE(WaitForState(buzz::XmppEngine::ENGINE_STATE_CLOSED, 60000));
  }
  client.Shutdown();
  g_lpJNIXmppClient = nullptr;
  EXPECT_EQ(0u, CountAsserts(log.text())) << log.text();
  EXPECT_EQ(JNI::E_LOGIN_LOGGED_OUT, client.GetLoginState());
}

// The upcalls and the message handler, from the test's thread.
TEST(JNIXmppClientThreads, CallsOffTheLoginThreadFailTheAssertion) {
  StateCallback states;
  talk_base::LogCapture log(talk_base::LS_ERROR);
  rktest::ExpectedAssert expected("IsOnLoginThread()");
  JNIXmppClient client;
  client.OnXmppStateChange(buzz::XmppEngine::ENGINE_STATE_OPEN, 0, 0);
  client.OnXmppStateChange(buzz::XmppEngine::ENGINE_STATE_CLOSED, 0, 0);
  client.OnXmppSocketClose(111);
  talk_base::Message msg;
  msg.phandler = &client;
  msg.message_id = MSG_HEART_BEAT;
  client.OnMessage(&msg);
  EXPECT_EQ(4u, CountAsserts(log.text())) << log.text();
  EXPECT_NE(std::string::npos,
            log.text().find("ASSERT FAILED: IsOnLoginThread() @ OnMessage"))
      << log.text();
  // The states still reach the application: the check reports, it does not
  // change what the call does.
  std::lock_guard<std::mutex> hold(g_lock);
  EXPECT_EQ((std::vector<int>{3, 4, 100}), g_states);
}

// The pump and the login client belong to the thread that made them.
TEST(JNIXmppClientThreads, PumpAndLoginClientFromAnotherThread) {
  TamoXmppPump pump(nullptr);
  LoginClient login(nullptr);
  talk_base::LogCapture log(talk_base::LS_ERROR);
  pump.UninitP2P();
  EXPECT_EQ(-1, login.SendMessage("<presence/>"));
  EXPECT_EQ(0u, CountAsserts(log.text())) << log.text();

  int sent = 0;
  rktest::ExpectedAssert pump_thread("OnPumpThread()");
  rktest::ExpectedAssert login_thread("thread_ == talk_base::Thread::Current()");
  std::thread other([&] {
    pump.UninitP2P();
    sent = login.SendMessage("<presence/>");
  });
  other.join();
  EXPECT_EQ(-1, sent);
  EXPECT_EQ(2u, CountAsserts(log.text())) << log.text();
  EXPECT_NE(std::string::npos, log.text().find("@ UninitP2P")) << log.text();
  EXPECT_NE(std::string::npos, log.text().find("@ SendMessage")) << log.text();
}

// The stream has opened but its login-complete message (which builds the
// peer layer) still waits behind the state callback when the application
// signs out. Logout must not return before the login thread is through that
// message and the teardown: work left running then outlives the call, and at
// quit the process's own globals. No peer layer is built for a sign-in that
// is already signing out; the next sign-in builds its own.
std::atomic<JNIXmppClient*> g_opening_client{nullptr};
std::atomic<bool> g_open_callback_done{false};

void HoldOpenUntilLogout(int state, int p0, int p1) {
  RecordState(state, p0, p1);
  JNIXmppClient* client = g_opening_client;
  if (state != buzz::XmppEngine::ENGINE_STATE_OPEN || client == nullptr)
    return;
  // Held until Logout has started, then a little longer: a busy login thread.
  for (int i = 0; i < 10000 && client->GetLoginState() != JNI::E_LOGIN_LOGGING_OUT; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  g_open_callback_done = true;
}

TEST(JNIXmppClientSignOut, SignOutAsTheStreamOpensWaitsForThePeerLayer) {
  rktest::LocalService service;
  RK_REQUIRE_PEER(service.running(), "the local service did not start: " + service.log());
  StateCallback states;
  JNIXmppClient client;
  g_lpJNIXmppClient = &client;
  g_opening_client = &client;
  g_open_callback_done = false;
  g_lpFuncOnXmppStateCallback = &HoldOpenUntilLogout;
  ASSERT_EQ(0, client.Login("alice", service.domain().c_str(), "rk_a",
                            "alice-pass", "127.0.0.1",
                            static_cast<unsigned short>(service.port())));
  ASSERT_TRUE(WaitForState(buzz::XmppEngine::ENGINE_STATE_OPEN, 120000));
  EXPECT_EQ(0, client.Logout());
  EXPECT_TRUE(g_open_callback_done);
  EXPECT_FALSE(client.IsP2PReady());
  EXPECT_TRUE(WaitForState(buzz::XmppEngine::ENGINE_STATE_CLOSED, 60000));
  EXPECT_FALSE(client.IsP2PReady());

  // A new sign-in is not held by the old sign-out.
  g_opening_client = nullptr;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    g_states.clear();
  }
  ASSERT_EQ(0, client.Login("alice", service.domain().c_str(), "rk_a",
                            "alice-pass", "127.0.0.1",
                            static_cast<unsigned short>(service.port())));
  ASSERT_TRUE(WaitForState(buzz::XmppEngine::ENGINE_STATE_OPEN, 120000));
  EXPECT_TRUE(rktest::PollUntil([&] { return client.IsP2PReady(); }, 60000));
  EXPECT_EQ(0, client.Logout());
  EXPECT_FALSE(client.IsP2PReady());
  client.Shutdown();
  g_lpJNIXmppClient = nullptr;
}

// The login thread's view of its sign-in connection, which the remote-control
// items ask before they take a viewer's silence for its end: after a lone
// message it is not behind; a burst of stanzas many read slices long leaves
// it behind while it reads through.
std::mutex g_lag_lock;
std::vector<std::string> g_lag;

void RecordLag(const char* xml) {
  std::string text = xml != nullptr ? xml : "";
  JNIXmppClient* client = g_lpJNIXmppClient;
  for (const char* mark : {"lag-first", "lag-last"}) {
    if (client == nullptr || text.find(mark) == std::string::npos) continue;
    bool lagged = client->SignallingLagged(60000);
    {
      std::lock_guard<std::mutex> hold(g_lag_lock);
      g_lag.push_back(std::string(mark) + (lagged ? " behind" : " caught up"));
    }
    // The server sends the burst only once the lone message was read.
    if (std::string(mark) == "lag-first")
      client->SendMessage("<message to='carol@rokva.test'><body>lag-ack"
                          "</body></message>");
  }
}

TEST(JNIXmppClientSignalling, ABurstOfStanzasLeavesTheConnectionBehind) {
  const std::string from = "<message from='carol@rokva.test/rk_c'><body>";
  std::vector<buzz::testing::ScriptStep> steps =
      buzz::testing::SignInSteps("alice@rokva.test/rk_a");
  steps.push_back({"send", from + "lag-first</body></message>"});
  steps.push_back({"await", "lag-ack"});
  // About 16 slices, in one piece.
  steps.push_back({"send", from + std::string(200, 'x') + "</body></message>",
                   1000});
  steps.push_back({"send", from + "lag-last</body></message>"});
  steps.push_back({"closed", ""});
  buzz::testing::ScriptedServer server({steps});
  RK_REQUIRE_PEER(server.port() != 0, "the scripted server did not start");
  {
    std::lock_guard<std::mutex> hold(g_lag_lock);
    g_lag.clear();
  }
  StateCallback states;
  JNIXmppClient client;
  g_lpJNIXmppClient = &client;
  g_lpFuncOnXmppMsgReievedCallback = &RecordLag;
  ASSERT_EQ(0, client.Login("alice", "rokva.test", "rk_a", "alice-pass",
                            "127.0.0.1",
                            static_cast<unsigned short>(server.port())));
  EXPECT_TRUE(rktest::PollUntil(
      [&] {
        std::lock_guard<std::mutex> hold(g_lag_lock);
        return g_lag.size() >= 2;
      },
      60000));
  EXPECT_EQ(0, client.Logout());
  client.Shutdown();
  g_lpFuncOnXmppMsgReievedCallback = nullptr;
  g_lpJNIXmppClient = nullptr;
  std::lock_guard<std::mutex> hold(g_lag_lock);
  EXPECT_EQ((std::vector<std::string>{"lag-first caught up", "lag-last behind"}),
            g_lag);
  EXPECT_EQ("OK", server.Verdict());
}

}  // namespace
