// ctest-labels: remote realpeer threads
// A whole remote-control path without the network: a viewer-side item and a
// controlled-side item joined by an in-process tunnel, the library's viewer
// started for the task the way the registry starts it (state 1 with the
// item's port), and the project's VNC test server behind the controlled item.
// The viewer must show exactly the server's screen.
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"
#include "testsupport/ownnetwork.h"

namespace {

using sessionpipe::testing::TestTunnelStream;

// Ends only a run that is broken: every wait below is for an event.
constexpr int kBrokenRunMs = 60000;

// Relays the viewer item's states to the task's viewer as the registry does.
class Registry : public sigslot::has_slots<> {
 public:
  void OnState(RemoteControlItem* item, int state) {
    int id = static_cast<int>(item->GetTaskID());
    if (state == RemoteControlItem::E_STATE_CONNECTING)
      g_vncClientManager.OnVNCStateChange(id, JNI::E_VNC_STATE_CONNECTING, id,
                                          0);
    else if (state == RemoteControlItem::E_STATE_INIT)
      g_vncClientManager.OnVNCStateChange(
          id, JNI::E_VNC_STATE_PORT_READY, id,
          static_cast<int>(item->GetListenPort()));
  }
};

TEST(RemoteControlPair, ViewerSeesTheServerThroughBothItems) {
  // The viewer item's listener takes a random port from a range that the
  // machine's other connections share and gives up after a few taken ones.
  // In a network of its own (this thread, and the threads and processes it
  // starts later) no other program holds a port. Where namespaces are
  // refused the test runs on the machine's loopback.
  rktest::EnterOwnNetwork();
  ASSERT_FALSE(HasFailure());
  vnctest::ViewerRecorder rec;
  g_vncClientManager.InitManager();
  vnctest::TestServer server;
  ASSERT_TRUE(server.Start({"--width", "96", "--height", "64"}))
      << "the VNC test server did not start";
  std::vector<uint8_t> screen;
  int width = 0, height = 0;
  ASSERT_TRUE(server.Dump(&screen, &width, &height));

  vnctest::FakeClientServices client;
  client.SetVNCSrvPort(server.rfb_port());

  int id = g_vncClientManager.QueryVNCClient();
  ASSERT_GT(id, 0);
  {
    // Every byte of the handshake passes through this thread (both items)
    // and the server's process: on a loaded machine either may wait its turn
    // for longer than the viewer's handshake allows a silent server, and the
    // viewer would end before it shows anything. The test waits for the
    // frame itself; a broken run still ends the handshake when the items
    // close their ends below.
    ScopedVNCClient viewer(&g_vncClientManager, id);
    ASSERT_NE(nullptr, viewer.get());
    viewer->SetReadTimeout(0);
  }
  // An in-process tunnel: what one end writes the other reads.
  TestTunnelStream viewer_end, server_end;
  TestTunnelStream::Join(&viewer_end, &server_end);
  bool shown = false;
  {
    Registry registry;
    RemoteControlItem viewer_item(nullptr, &client), server_item(nullptr, &client);
    viewer_item.InitRemoteControl(static_cast<uint32>(id), "server@x.test/rk_s",
                                  "code", false);
    viewer_item.SignalState.connect(&registry, &Registry::OnState);
    server_item.InitRemoteControlServer(static_cast<uint32>(id) + 1,
                                        "viewer@x.test/rk_v", "code");
    viewer_end.SetOpen();
    server_end.SetOpen();
    ASSERT_EQ(0, server_item.ProcessStream(&server_end));
    ASSERT_EQ(0, viewer_item.ProcessStream(&viewer_end));

    auto same = [&] {
      std::lock_guard<std::mutex> l(rec.lock);
      return rec.width_ == width && rec.height_ == height &&
             rec.frame_ == screen;
    };
    // Until the frame, or until the viewer has ended without it. The bound
    // only ends a run that is broken.
    auto ended = [&] {
      std::vector<int> states = rec.states(id);
      return std::find(states.begin(), states.end(),
                       JNI::E_VNC_STATE_ENDED) != states.end();
    };
    talk_base::RunUntil([&] { return same() || ended(); }, kBrokenRunMs);
    shown = same();
    EXPECT_EQ(RemoteControlItem::E_STATE_ESTABISHED, viewer_item.GetState());
    {
      std::lock_guard<std::mutex> l(rec.lock);
      EXPECT_EQ(0, rec.bad_frames_);
    }

    // The registry stops the viewer when the task ends.
    g_vncClientManager.OnVNCStateChange(id, JNI::E_VNC_STATE_TERMINATED, id,
                                        0);
    EXPECT_TRUE(rec.WaitForState(id, JNI::E_VNC_STATE_ENDED));
  }
  EXPECT_TRUE(shown) << "the viewer never showed the server's screen";
  g_vncClientManager.ClearClients();
  g_vncClientManager.UninitManager();
}

}  // namespace
