// ctest-labels: remote
// The RKP2P remote-control item: stream bytes held until the local viewer
// connects, then delivered in order through the buffer and the chunk queue;
// stream states to item states; the peer's end; the keep-alive on the peer
// session; the negated task id.

#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/rkp2premotecontrolitem.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannelmanager.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrol.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/socketaddress.h"
#include "talk/base/thread.h"
#include "testsupport/ownnetwork.h"
#include "talk/base/timeutils.h"
#include "talk/xmllite/xmlelement.h"

namespace {

class StateLog : public sigslot::has_slots<> {
 public:
  void On(RemoteControlItem*, int state) { states.push_back(state); }
  std::vector<int> states;
};

using talk_base::RunUntil;

// Ends only a run that is broken: every wait below is for an event, which a
// sanitised build on a loaded machine may take many seconds to reach.
constexpr int kBrokenRunMs = 300000;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed) & 0xff);
  return s;
}

// The streams here find no channel: no local address is offered, so the
// items' states come from the stream states the tests set.
class RKP2PItemTest : public ::testing::Test {
 protected:
  RKP2PItemTest() {
    RKP2P::RKP2PChannelManager::SetLocalIPsForTesting(&no_addresses_);
  }
  ~RKP2PItemTest() override {
    RKP2P::RKP2PChannelManager::SetLocalIPsForTesting(nullptr);
  }
  // First, before the UDT library starts its thread: the item's viewer
  // listener takes a random port from a range the machine's other
  // connections share, and nothing here needs the machine's own network.
  bool own_network_ = rktest::EnterOwnNetwork();
  std::vector<std::string> no_addresses_;
  RKP2P::UDTLibrary udt_;
  RemoteControl registry_{nullptr};
};

// Bytes that come before the local socket exists wait; a read larger than
// the buffer is cut into 64 KB chunks; while chunks wait, a small read goes
// behind them; once the viewer connects everything reaches it in order.
TEST_F(RKP2PItemTest, StreamBytesReachTheViewerInOrder) {
  RemoteControlItem* base =
      registry_.InitNewRemoteControlItem(801, "p@d/rk_a", "x", false, true);
  RKP2PRemoteControlItem* item = static_cast<RKP2PRemoteControlItem*>(base);
  StateLog log;
  item->SignalState.connect(&log, &StateLog::On);
  RKP2P::RKP2PStream stream(nullptr);
  item->AcceptStream(&stream);

  const std::string small = Pattern(1000, 1);
  const std::string big = Pattern(200000, 2);
  const std::string tail = Pattern(10, 3);
  EXPECT_EQ(-1, item->WriteToSocket(small.data(), static_cast<int>(small.size())));
  EXPECT_EQ(small.size(), item->BufferedLength());
  EXPECT_EQ(0u, item->QueuedChunkCount());
  EXPECT_EQ(-1, item->WriteToSocket(big.data(), static_cast<int>(big.size())));
  EXPECT_EQ(4u, item->QueuedChunkCount());  // 65536 * 3 + 3392
  EXPECT_EQ(-1, item->WriteToSocket(tail.data(), static_cast<int>(tail.size())));
  EXPECT_EQ(5u, item->QueuedChunkCount());
  EXPECT_EQ(small.size(), item->BufferedLength());

  // The channel comes up: state 4, then the listener binds (state 1).
  stream.SetStreamState(RKP2P::RKP2PStream::E_STATE_ESTABISH);
  // Waits for the states asserted, not the port that comes before them.
  ASSERT_TRUE(RunUntil(
      [&] { return item->GetListenPort() != 0 && log.states.size() >= 2; },
      kBrokenRunMs));
  ASSERT_GE(log.states.size(), 2u);
  EXPECT_EQ(RemoteControlItem::kStatePeerUp, log.states[0]);
  EXPECT_EQ(RemoteControlItem::E_STATE_INIT, log.states[1]);

  // The viewer connects and receives every byte in order.
  talk_base::AsyncSocket* viewer =
      talk_base::Thread::Current()->socketserver()->CreateAsyncSocket(
          SOCK_STREAM);
  std::unique_ptr<talk_base::AsyncSocket> owned(viewer);
  viewer->Connect(talk_base::SocketAddress(
      "127.0.0.1", static_cast<int>(item->GetListenPort())));
  const std::string expected = small + big + tail;
  std::string got;
  char buf[8192];
  ASSERT_TRUE(RunUntil(
      [&] {
        int n;
        while ((n = viewer->Recv(buf, sizeof(buf))) > 0)
          got.append(buf, n);
        return got.size() >= expected.size();
      },
      kBrokenRunMs));
  EXPECT_TRUE(got == expected);
  EXPECT_EQ(RemoteControlItem::E_STATE_ESTABISHED, item->GetState());
  EXPECT_EQ(0u, item->QueuedChunkCount());
  EXPECT_EQ(0u, item->BufferedLength());

  // A stream read after the viewer connected is delivered through the run
  // thread.
  stream.OnChannelRead("pong", 4);
  got.clear();
  ASSERT_TRUE(RunUntil(
      [&] {
        int n;
        while ((n = viewer->Recv(buf, sizeof(buf))) > 0)
          got.append(buf, n);
        return got == "pong";
      },
      kBrokenRunMs));
  registry_.ClearRemoteControlItems();
  EXPECT_EQ(RKP2P::RKP2PStream::E_STATE_CLOSE, stream.GetStreamState());
}

// Stream states to item states on the controlled side, the peer's end, the
// unavailable stream.
TEST_F(RKP2PItemTest, StreamStatesAndPeerEnd) {
  RemoteControlItem* server = registry_.InitNewRemoteControlServerItem(
      802, "p@d/rk_a", "x", false, true);
  RKP2PRemoteControlItem* item = static_cast<RKP2PRemoteControlItem*>(server);
  StateLog log;
  item->SignalState.connect(&log, &StateLog::On);
  RKP2P::RKP2PStream stream(nullptr);
  item->AcceptStream(&stream);
  stream.SetStreamState(RKP2P::RKP2PStream::E_STATE_ESTABISH);
  ASSERT_TRUE(RunUntil(
      [&] { return item->GetState() == RemoteControlItem::E_STATE_ESTABISHED; },
      kBrokenRunMs));
  EXPECT_EQ((std::vector<int>{RemoteControlItem::kStatePeerUp,
                              RemoteControlItem::E_STATE_ESTABISHED}),
            log.states);
  stream.SetStreamState(RKP2P::RKP2PStream::E_STATE_DISCONNECT);
  ASSERT_TRUE(RunUntil(
      [&] { return item->GetState() == RemoteControlItem::E_STATE_DISCONNECT; },
      kBrokenRunMs));

  struct {
    bool reject;
    const char* reason;
    int state;
    int last_error;
  } cases[] = {{true, "viewerrefused", 8, -14},
               {false, "whatever", 9, -100},
               {false, "SessionEnd", 9, -24}};
  for (const auto& c : cases) {
    RKP2PRemoteControlItem* viewer = static_cast<RKP2PRemoteControlItem*>(
        registry_.InitNewRemoteControlItem(803, "p@d/rk_a", "x", false, true));
    RKP2P::RKP2PStream s(nullptr);
    viewer->AcceptStream(&s);
    if (c.reject)
      viewer->OnPeerReject(c.reason);
    else
      viewer->OnPeerTerminate(c.reason);
    EXPECT_EQ(c.state, viewer->GetState()) << c.reason;
    EXPECT_EQ(c.last_error, viewer->GetLastError()) << c.reason;
    EXPECT_EQ(c.reject, viewer->IsRejected()) << c.reason;
    EXPECT_EQ(nullptr, viewer->GetRKP2PStream());
    EXPECT_EQ(RKP2P::RKP2PStream::E_STATE_CLOSE, s.GetStreamState());
    registry_.ClearRemoteControlItems();
  }

  RKP2PRemoteControlItem* lost = static_cast<RKP2PRemoteControlItem*>(
      registry_.InitNewRemoteControlItem(804, "p@d/rk_a", "x", false, true));
  RKP2P::RKP2PStream s(nullptr);
  lost->AcceptStream(&s);
  s.OnChannelUnavailable();
  EXPECT_TRUE(RunUntil(
      [&] { return lost->GetState() == RemoteControlItem::kStateNoChannel; },
      kBrokenRunMs));
}

// A viewer's connection accepted just before the item ended: its message
// comes after the end that was queued first (the stream's disconnect, or a
// clean-up). The item stays ended: it neither reports itself established
// again nor sends a keep-alive on the peer session.
TEST_F(RKP2PItemTest, LateViewerConnectionLeavesAnEndedItemEnded) {
  struct Row {
    const char* name;
    std::function<void(RKP2PRemoteControlItem*, RKP2P::RKP2PStream*)> end;
  };
  const Row rows[] = {
      {"the stream disconnected",
       [](RKP2PRemoteControlItem*, RKP2P::RKP2PStream* s) {
         s->SetStreamState(RKP2P::RKP2PStream::E_STATE_DISCONNECT);
       }},
      {"clean-up",
       [](RKP2PRemoteControlItem* item, RKP2P::RKP2PStream*) {
         item->PostCleanup();
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RKP2PRemoteControlItem* item = static_cast<RKP2PRemoteControlItem*>(
        registry_.InitNewRemoteControlItem(806, "p@d/rk_a", "x", false, true));
    std::vector<std::string> infos;
    RKP2P::RKP2PSession session("p@d/rk_a", "sid6", "",
                                [&](const buzz::XmlElement&) {
                                  infos.push_back("info");
                                  return true;
                                });
    item->SetRKP2PSession(&session);
    RKP2P::RKP2PStream stream(nullptr);
    item->AcceptStream(&stream);
    StateLog log;
    item->SignalState.connect(&log, &StateLog::On);
    row.end(item, &stream);
    item->OnClientConnect(0);
    talk_base::RunPending();
    EXPECT_EQ(std::vector<int>({RemoteControlItem::E_STATE_DISCONNECT}),
              log.states);
    EXPECT_EQ(RemoteControlItem::E_STATE_DISCONNECT, item->GetState());
    EXPECT_TRUE(infos.empty());
    registry_.ClearRemoteControlItems();
  }
}

// The stream came up, and its news waits in the queue while the peer's end
// (or a clean-up) runs first. The item stays ended on either side: no
// listener for a viewer, no connection to the desktop, no state after the
// end.
TEST_F(RKP2PItemTest, StreamUpQueuedBeforeTheEndLeavesTheItemEnded) {
  const int up = RemoteControlItem::kStatePeerUp;
  const int gone = RemoteControlItem::kStatePeerGone;
  const int down = RemoteControlItem::E_STATE_DISCONNECT;
  struct Row {
    const char* name;
    bool server;
    // The peer's end runs at once, before the stream's news; a clean-up is
    // queued behind it, and so comes between the news and the start it
    // queues.
    bool by_peer;
    std::vector<int> states;
  };
  const Row rows[] = {
      {"viewer side, the peer ended", false, true, {gone}},
      {"viewer side, clean-up", false, false, {up, down}},
      {"controlled side, the peer ended", true, true, {gone}},
      {"controlled side, clean-up", true, false, {up, down}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RemoteControlItem* base =
        row.server ? registry_.InitNewRemoteControlServerItem(807, "p@d/rk_a", "x", false, true)
                   : registry_.InitNewRemoteControlItem(807, "p@d/rk_a", "x", false, true);
    RKP2PRemoteControlItem* item = static_cast<RKP2PRemoteControlItem*>(base);
    RKP2P::RKP2PStream stream(nullptr);
    item->AcceptStream(&stream);
    StateLog log;
    item->SignalState.connect(&log, &StateLog::On);
    stream.SetStreamState(RKP2P::RKP2PStream::E_STATE_ESTABISH);
    if (row.by_peer)
      item->OnPeerTerminate("SessionEnd");
    else
      item->PostCleanup();
    talk_base::RunPending();
    talk_base::RunPending();
    EXPECT_EQ(row.states, log.states);
    EXPECT_EQ(row.states.back(), item->GetState());
    EXPECT_EQ(0u, item->GetListenPort());
    registry_.ClearRemoteControlItems();
  }
}

// The keep-alive goes out on the peer session as "viewerticks" and repeats
// every 10000 ms; without a session it only repeats. A destroyed session or
// stream is forgotten.
TEST_F(RKP2PItemTest, KeepAliveOnThePeerSession) {
  talk_base::ScopedFakeClock clock;
  RKP2PRemoteControlItem* item = static_cast<RKP2PRemoteControlItem*>(
      registry_.InitNewRemoteControlItem(805, "p@d/rk_a", "x", false, true));
  std::vector<std::string> infos;
  std::unique_ptr<RKP2P::RKP2PSession> session(new RKP2P::RKP2PSession(
      "p@d/rk_a", "sid5", "", [&](const buzz::XmlElement& stanza) {
        infos.push_back(stanza.FirstElement()
                            ->FirstElement()
                            ->FirstNamed(RKP2P::QN_RKSP2P_INFO)
                            ->BodyText());
        return true;
      }));
  item->SetRKP2PSession(session.get());
  EXPECT_TRUE(item->IsRKP2PSession(session.get()));
  std::string sid;
  bool is_rkp2p = false;
  EXPECT_TRUE(registry_.FindSessionIdByTaskID(805, sid, is_rkp2p));
  EXPECT_EQ("sid5", sid);
  EXPECT_TRUE(is_rkp2p);

  item->KeepAlive();
  EXPECT_EQ((std::vector<std::string>{"viewerticks"}), infos);
  talk_base::RunPending();
  EXPECT_EQ(1u, infos.size());
  clock.AdvanceTime(10000);
  talk_base::RunPending();
  EXPECT_EQ(2u, infos.size());

  session.reset();
  EXPECT_EQ(nullptr, item->GetRKP2PSession());
  clock.AdvanceTime(10000);
  talk_base::RunPending();

  std::unique_ptr<RKP2P::RKP2PStream> stream(new RKP2P::RKP2PStream(nullptr));
  item->AcceptStream(stream.get());
  stream.reset();
  EXPECT_EQ(nullptr, item->GetRKP2PStream());
  registry_.ClearRemoteControlItems();
}

}  // namespace
