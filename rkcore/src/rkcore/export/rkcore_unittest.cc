// The exported interface at its edges, through the shared library alone:
// before Init, a second Init, the port cut to 16 bits, sending before the
// stream is open, unknown viewer ids, null texts and the encoders.
#include "rkcore/src/rkcore/export/rkcore.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "testsupport/latch.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

TEST(RKCoreApi, EverythingAnswersFailureBeforeInit) {
  EXPECT_EQ(-1, Login("alice", "rokva.test", "rk_a", "pw", "127.0.0.1", 1));
  EXPECT_EQ(-1, Logout());
  EXPECT_EQ(-1, SendXmppMessage("<presence/>"));
  EXPECT_EQ(-1, QueryRemoteControl("1", "code", false, 0, 0));
  EXPECT_EQ(-1, InviteRemoteControl("1"));
  EXPECT_EQ(-1, AcceptRemoteControl(1));
  EXPECT_EQ(-1, TerminateRemoteControl(1, 0));
  EXPECT_EQ(-1, InitRemoteFileManager("1", "pw"));
  EXPECT_EQ(-1, UninitRemoteFileManager(1));
  SetAuthCode("code");  // nothing to store it in; must not crash
  SetVNCSrvPort(5900);
  Unint();              // nothing to end
}

TEST(RKCoreApi, PortIsCutTo16BitsAndSecondInitKeepsTheClient) {
  // Accepts and never speaks: the sign-in stays connecting.
  rktest::LoopbackListener server;
  ASSERT_EQ(0, Init(0));
  EXPECT_EQ(0, Login("alice", "rokva.test", "rk_a", "pw", "127.0.0.1",
                     server.port() + 65536));
  EXPECT_LE(0, server.Accept(60000));  // a hung run only
  // Still connecting: not signed in, and a second sign-in is refused by the
  // same client object that a second Init keeps.
  EXPECT_EQ(-1, SendXmppMessage("<presence/>"));
  EXPECT_EQ(0, QueryRemoteControl("1", "code", false, 0, 0));
  EXPECT_EQ(-1, TerminateRemoteControl(1, 0));
  EXPECT_EQ(-1, InitRemoteFileManager("1", "pw"));
  EXPECT_EQ(0, Init(0));
  EXPECT_EQ(1, Login("alice", "rokva.test", "rk_a", "pw", "127.0.0.1",
                     server.port()));
  EXPECT_EQ(0, Logout());
  Unint();  // the login thread is still up: Unint ends it first
  EXPECT_EQ(-1, Logout());
}

TEST(RKCoreApi, NullTextsGetTheFailureValue) {
  ASSERT_EQ(0, Init(0));
  EXPECT_EQ(-1, Login(nullptr, "d", "r", "p", "127.0.0.1", 1));
  EXPECT_EQ(-1, SendXmppMessage(nullptr));
  EXPECT_EQ(-1, QueryRemoteControl(nullptr, "x", false, 0, 0));
  EXPECT_EQ(-1, InitRemoteFileManager(nullptr, nullptr));
  EXPECT_EQ(-1, rkvConnect(nullptr, nullptr, 0, 0));
  EXPECT_EQ(-1, rkvSendClipboardText(1, nullptr));
  SetAuthCode(nullptr);
  char out[64] = "x";
  EXPECT_EQ(0, RKEncode(nullptr, out));
  EXPECT_EQ(0, RKDecode(nullptr, out));
  Unint();
}

TEST(RKCoreApi, UnknownViewerIds) {
  ASSERT_EQ(0, Init(0));
  const int unknown = 123456;  // viewer ids stay below 110000
  EXPECT_EQ(-1, rkvSendPointerEvent(unknown, 1, 2, 0));
  EXPECT_EQ(-1, rkvSendKeyEvent(unknown, 65, 1));
  EXPECT_EQ(-1, rkvGetFrameWidth(unknown, 0));
  EXPECT_EQ(-1, rkvGetFrameHeight(unknown, 1));
  EXPECT_EQ(-1, rkvSetQuality(unknown, 2));
  EXPECT_EQ(-1, rkvSetQualityHigh(unknown));
  EXPECT_EQ(-1, rkvShowRemoteCursor(unknown, 1));
  EXPECT_EQ(-1, rkvSendClipboardText(unknown, "text"));
  EXPECT_EQ(0, rkvDisconnect(unknown));
  RKCore::rkvFuncA(unknown);
  EXPECT_EQ(0, rkvConfig(1, 2));
  // A viewer is created and started; its connection fails on its own thread.
  EXPECT_GT(rkvConnect("127.0.0.1:1", "pw", 0, 0), 0);
  Unint();
}

// A VNC server that goes away while the viewer writes (input on the caller's
// thread, update requests on the viewer's): the calls answer -1 and the
// process lives on, with SIGPIPE at its default as in a host program that
// never thought of it.
TEST(RKCoreApi, ViewerServerGoneWhileInputIsSent) {
  struct sigaction old_action;
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &action, &old_action);
  ASSERT_EQ(0, Init(0));
  // Which write meets the closed peer first is a race: several rounds.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    rktest::PeerProcess server;
    const int rfb =
        rktest::StartVncTestServer(&server, {"--nopassword", "--animate"});
    ASSERT_NE(0, rfb);
    const int id = rkvConnect(("127.0.0.1:" + std::to_string(rfb)).c_str(), "", 0, 2);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(rktest::PollUntil([id] { return rkvGetFrameWidth(id, 0) > 0; }, 60000));
    std::atomic<bool> stop{false};
    std::thread input([id, &stop] {
      for (int i = 0; !stop; ++i)
        rkvSendPointerEvent(id, i % 16, 1, 0);
    });
    usleep(20000);
    kill(server.pid(), SIGKILL);
    EXPECT_TRUE(rktest::PollUntil([id] { return rkvGetFrameWidth(id, 0) == -1; }, 60000));
    stop = true;
    input.join();
    EXPECT_EQ(-1, rkvSendPointerEvent(id, 1, 1, 0));
  }
  Unint();
  sigaction(SIGPIPE, &old_action, nullptr);
}

TEST(RKCoreApi, EncodeAndDecode) {
  char out[4096];
  EXPECT_EQ(16, RKEncode("abc", out));
  EXPECT_EQ(16u, strlen(out));
  std::string hex = out;
  EXPECT_EQ(3, RKDecode(hex.c_str(), out));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(0, RKDecode(hex.substr(0, 15).c_str(), out));
  EXPECT_STREQ("", out);
  EXPECT_EQ(16, RKEncrypt("abc", "key", out));
  hex = out;
  EXPECT_EQ(3, RKDecrypt(hex.c_str(), "key", out));
  EXPECT_STREQ("abc", out);
  EXPECT_EQ(0, RKEncode("", out));
  EXPECT_EQ(0, RKEncrypt("abc", "", out));
}

}  // namespace
