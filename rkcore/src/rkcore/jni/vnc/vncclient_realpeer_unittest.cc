// ctest-labels: remote realpeer threads
// The viewer through the exported viewer calls against the project's VNC test
// server (libvncserver with VNC authentication): password, frames equal to
// the server's screen, input as the server logs it, server clipboard, type-224
// messages, edge rectangles, a new frame size, and a stop under load.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "rkcore/src/rkcore/export/rkcore.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"

namespace {

using vnctest::TestServer;
using vnctest::ViewerRecorder;

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_vncClientManager.InitManager();
    ASSERT_TRUE(server_.Start({"--width", "96", "--height", "64"}))
        << "the VNC test server did not start";
  }
  void TearDown() override {
    g_vncClientManager.ClearClients();
    g_vncClientManager.UninitManager();
  }

  int Connect(const char* password, int quality = 2, int encoding = 0) {
    std::string host = "127.0.0.1:" + std::to_string(server_.rfb_port());
    return rkvConnect(host.c_str(), password, encoding, quality);
  }

  // Waits until the viewer shows exactly the server's current screen
  // (the pattern uses pure colours only, which every quality keeps).
  bool ShowsServerScreen() {
    std::vector<uint8_t> want;
    int w = 0, h = 0;
    if (!server_.Dump(&want, &w, &h))
      return false;
    return rec_.WaitForFrame([&](const std::vector<uint8_t>& rgb, int fw,
                                 int fh) {
      return fw == w && fh == h && rgb == want;
    });
  }

  ViewerRecorder rec_;
  TestServer server_;
};

// The fixed password opens the server; a wrong one ends the viewer with
// state 7 (-1, 0) after asking for the password, and it is deleted.
TEST_F(RealServerTest, Authentication) {
  struct Row {
    const char* password;
    bool connects;
  } rows[] = {{"530862", true}, {"530863", false}, {"", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.password);
    int id = Connect(r.password);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(rec_.WaitUntil([&] {
      for (const vnctest::Event& e : rec_.events_)
        if (e.id == id && e.event == 0 && (e.msg == 6 || e.msg == 7))
          return true;
      return false;
    }));
    std::vector<int> states = rec_.states(id);
    if (r.connects) {
      EXPECT_EQ(std::vector<int>({2, 3, 4, 6}), states);
      EXPECT_TRUE(ShowsServerScreen());
      EXPECT_EQ(96, rkvGetFrameWidth(id, 0));
      EXPECT_EQ(64, rkvGetFrameHeight(id, 1));
      EXPECT_EQ(0, rkvDisconnect(id));
      EXPECT_TRUE(rec_.WaitForState(id, 7));
    } else {
      EXPECT_EQ(std::vector<int>({2, 3, 4, 7}), states);
      for (const vnctest::Event& e : rec_.events()) {
        if (e.id == id && e.event == 0 && e.msg == 7) {
          EXPECT_EQ(-1, e.first);
        }
      }
    }
    EXPECT_TRUE(rec_.WaitUntil([&] {
      return g_vncClientManager.ClientCount() == 0;
    }));
    EXPECT_EQ(-1, rkvSendPointerEvent(id, 1, 1, 0)) << "deleted";
  }
}

// A task viewer starts when the registry relays state 1 with the item's
// port, connects to 127.0.0.1 there with the fixed password, and stops on
// state 9; the library's log lines land in the manager's log store.
TEST_F(RealServerTest, TaskViewerAndLibraryLog) {
  int id = g_vncClientManager.QueryVNCClient();
  ASSERT_GT(id, 0);
  EXPECT_EQ(-1, rkvGetFrameWidth(id, 0)) << "idle";
  g_vncClientManager.OnVNCStateChange(id, JNI::E_VNC_STATE_CONNECTING, id, 0);
  g_vncClientManager.OnVNCStateChange(id, JNI::E_VNC_STATE_PORT_READY, id,
                                      server_.rfb_port());
  ASSERT_TRUE(rec_.WaitForState(id, JNI::E_VNC_STATE_CONNECTED));
  // State 1 is reported after the thread it started, which may report first.
  std::vector<int> states = rec_.states(id);
  auto one = std::find(states.begin(), states.end(), 1);
  ASSERT_NE(states.end(), one);
  states.erase(one);
  EXPECT_EQ(std::vector<int>({3, 2, 3, 4, 6}), states);
  EXPECT_TRUE(ShowsServerScreen());
  // A second state 1 does not start a second thread.
  g_vncClientManager.OnVNCStateChange(id, JNI::E_VNC_STATE_PORT_READY, id,
                                      server_.rfb_port());
  EXPECT_EQ(1u, g_vncClientManager.ClientCount());

  g_vncClientManager.OnVNCStateChange(id, JNI::E_VNC_STATE_TERMINATED, id, 0);
  EXPECT_TRUE(rec_.WaitForState(id, JNI::E_VNC_STATE_ENDED));
  EXPECT_TRUE(rec_.WaitUntil([&] {
    return g_vncClientManager.ClientCount() == 0;
  }));

  char line[512];
  int length = sizeof(line);
  ASSERT_EQ(0, g_vncClientManager.GetVNCLog(0, line, length));
  EXPECT_GT(length, 0);
}

// Input through the exported calls arrives as the server logs it; the
// server's clipboard, type-224 messages, edge rectangles and a new size keep
// the frame equal to the server's screen.
TEST_F(RealServerTest, InputAndServerMessages) {
  int id = Connect("530862", 1, 2);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(rec_.WaitForState(id, 6));
  ASSERT_TRUE(ShowsServerScreen());

  EXPECT_EQ(0, rkvSendPointerEvent(id, 10, 20, 1));
  EXPECT_EQ(0, rkvSendKeyEvent(id, 0x61, 1));
  EXPECT_EQ(0, rkvSendKeyEvent(id, 0x61, 2));  // anything but 1 releases
  EXPECT_EQ(-1, rkvSendKeyEvent(id, 0xFFFFFFFFu, 1));
  EXPECT_EQ(0, rkvSendClipboardText(id, "from viewer"));
  std::vector<std::string> want = {"ptr 10 20 1", "key 97 1", "key 97 0",
                                   "cut from viewer"};
  ASSERT_TRUE(rec_.WaitUntil([&] {
    std::vector<std::string> log = server_.Command("log");
    std::vector<std::string> input;
    for (const std::string& l : log)
      if (l.rfind("ptr", 0) == 0 || l.rfind("key", 0) == 0 ||
          l.rfind("cut", 0) == 0)
        input.push_back(l);
    return input == want;
  }));

  server_.Command("cut server text");
  EXPECT_TRUE(rec_.WaitUntil([&] {
    for (const vnctest::Event& e : rec_.events_)
      if (e.id == id && e.event == 4)
        return true;
    return false;
  }));

  server_.Command("rk224 68656c6c6f");
  server_.Command("rk224len 2000000");
  server_.Command("rk224then 00");
  server_.Command("frame");
  EXPECT_TRUE(ShowsServerScreen());
  server_.Command("edge");
  EXPECT_TRUE(ShowsServerScreen());

  server_.Command("resize 80 50");
  EXPECT_TRUE(rec_.WaitUntil([&] {
    for (const vnctest::Event& e : rec_.events_)
      if (e.id == id && e.event == 5 && e.first == 80 && e.second == 50)
        return true;
    return false;
  }));
  EXPECT_TRUE(ShowsServerScreen());
  EXPECT_EQ(80, rkvGetFrameWidth(id, 0));

  // Quality on the fly: the server sees the new format and the frame still
  // equals its screen.
  EXPECT_EQ(1, rkvSetQuality(id, 3));
  server_.Command("frame");
  EXPECT_TRUE(rec_.WaitUntil([&] {
    std::vector<std::string> log = server_.Command("log");
    return !log.empty() && log.back() == "format 8 6";
  }));
  server_.Command("frame");
  EXPECT_TRUE(ShowsServerScreen());
  EXPECT_EQ(6, rec_.states(id).back()) << "still connected";
}

// Pointer events from another thread during heavy updates while the viewer
// is stopped and deleted: every call answers, nothing touches a deleted
// viewer (the sanitizer builds check the rest).
TEST_F(RealServerTest, StopUnderLoad) {
  server_.Command("animate on");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    int id = Connect("530862", 1 + round, round);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(rec_.WaitForState(id, 6));
    int frames = rec_.frames();
    ASSERT_TRUE(rec_.WaitUntil([&] { return rec_.frames_ > frames + 20; }));

    std::atomic<bool> done(false);
    std::atomic<int> sent(0), unknown(0);
    std::thread input([&] {
      for (int i = 0; i < 200000 && !done; ++i) {
        int r = rkvSendPointerEvent(id, i % 96, i % 64, i & 1);
        if (r == 0)
          ++sent;
        else
          ++unknown;
        rkvGetFrameWidth(id, 0);
      }
    });
    ASSERT_TRUE(rec_.WaitUntil([&] { return sent > 100; }));
    if (round == 2) {
      // A waiting stop from this thread while the other still sends.
      VNCClient* v = nullptr;
      ASSERT_TRUE(g_vncClientManager.FindVNCClient(id, &v));
      v->StopVNCClient(true);
      v->Release();
    } else {
      EXPECT_EQ(0, rkvDisconnect(id));
    }
    EXPECT_TRUE(rec_.WaitUntil([&] {
      return g_vncClientManager.ClientCount() == 0;
    }));
    EXPECT_TRUE(rec_.WaitUntil([&] { return unknown > 0; }));
    done = true;
    input.join();
    EXPECT_EQ(0, rec_.bad_frames_);
  }
}

}  // namespace
