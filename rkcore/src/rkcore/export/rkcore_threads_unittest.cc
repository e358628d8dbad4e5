// ctest-labels: threads realpeer
// Work posted from another thread while the application signs out and in
// again, against the local service, and Unint with a connected viewer
// (clean under ThreadSanitizer and AddressSanitizer).
#include "rkcore/src/rkcore/export/rkcore.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "talk/xmpp/xmppengine.h"
#include "testsupport/latch.h"

namespace {

// Sign-ins and closed streams seen by the state callback (login thread).
std::mutex g_lock;
std::condition_variable g_changed;
int g_signed_in = 0;
int g_closed = 0;

void OnState(int state, int, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  if (state == buzz::XmppEngine::ENGINE_STATE_OPEN)
    ++g_signed_in;
  if (state == buzz::XmppEngine::ENGINE_STATE_CLOSED)
    ++g_closed;
  g_changed.notify_all();
}

// Only a hung run reaches the bound: a sign-in to the local service beside
// the posting thread, under ThreadSanitizer on a loaded machine, takes long.
bool WaitForSignIns(int count, int timeout_ms = 120000) {
  std::unique_lock<std::mutex> hold(g_lock);
  return g_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                            [&] { return g_signed_in >= count; });
}

TEST(RKCoreThreads, PostingDuringSignOutAndSignIn) {
  RK_REQUIRE_LOCAL_SERVICE();
  rktest::LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  int port = service.port();
  SetCallback(nullptr, &OnState, nullptr, nullptr);
  ASSERT_EQ(0, Init(0));
  ASSERT_EQ(0, Login("alice", "rokva.test", "rk_a", "alice-pass", "127.0.0.1",
                     port));
  ASSERT_TRUE(WaitForSignIns(1));

  // Posts all through the sign-outs and sign-ins below, paced by a bounded
  // wait that ends at once when the test is done.
  std::mutex stop_lock;
  std::condition_variable stop_changed;
  bool stop = false;
  std::thread poster([&] {
    for (int i = 0; i < 100000; ++i) {
      SendXmppMessage("<message to=\"alice@rokva.test/rk_a\"><body>x</body></message>");
      int id = QueryRemoteControl("bob", "code", false, 0, 0);
      if (id > 0)
        TerminateRemoteControl(id, 0);
      InitRemoteFileManager("bob", "pw");
      std::unique_lock<std::mutex> hold(stop_lock);
      if (stop_changed.wait_for(hold, std::chrono::milliseconds(1),
                                [&] { return stop; }))
        break;
    }
  });
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(0, Logout());
    EXPECT_EQ(0, Login("alice", "rokva.test", "rk_a", "alice-pass",
                       "127.0.0.1", port));
    EXPECT_TRUE(WaitForSignIns(round + 1));
  }
  {
    std::lock_guard<std::mutex> hold(stop_lock);
    stop = true;
  }
  stop_changed.notify_all();
  poster.join();
  Unint();
}

// Unint while a viewer is connected and receiving frames: the viewer is
// stopped and gone before the client object it reads goes, round after
// round.
TEST(RKCoreThreads, UnintWithAConnectedViewer) {
  rktest::PeerProcess server;
  const int rfb =
      rktest::StartVncTestServer(&server, {"--nopassword", "--animate"});
  ASSERT_NE(0, rfb);
  const std::string host = "127.0.0.1:" + std::to_string(rfb);
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(0, Init(0));
    const int id = rkvConnect(host.c_str(), "", 0, 2);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(rktest::PollUntil([id] { return rkvGetFrameWidth(id, 0) > 0; }, 60000));
    Unint();
    EXPECT_EQ(-1, rkvGetFrameWidth(id, 0));
  }
}

}  // namespace
