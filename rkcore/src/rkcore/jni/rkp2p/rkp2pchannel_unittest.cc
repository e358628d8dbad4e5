// ctest-labels: threads
#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"

namespace RKP2P {
namespace {

using cricket::testing::ScriptedStunServer;
typedef RKP2PChannel C;

class RKP2PChannelTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  RKP2PChannelTest() : thread_(&ss_), factory_(&ss_) {}

  std::unique_ptr<RKP2PChannel> Make(const std::string& cid) {
    std::unique_ptr<RKP2PChannel> channel(
        new RKP2PChannel("127.0.0.1", 0, cid, &thread_));
    channel->SignalChannelState.connect(this, &RKP2PChannelTest::OnState);
    channel->SignalConnectTimeout.connect(this, &RKP2PChannelTest::OnTimeout);
    channel->SignalChannelRead.connect(this, &RKP2PChannelTest::OnRead);
    return channel;
  }
  void OnState(RKP2PChannel* channel, C::eChannelState state) {
    states_[channel->ChannelId()].push_back(state);
  }
  void OnTimeout(RKP2PChannel* channel) {
    timeouts_.push_back(channel->ChannelId());
  }
  void OnRead(RKP2PChannel* channel, const char* data, int length) {
    reads_[channel->ChannelId()].append(data, length);
  }
  bool Serve(const std::function<bool()>& done) {
    return cricket::testing::ServeUntil(&thread_, done, 6000);
  }
  std::vector<int> States(const std::string& cid) {
    std::vector<int> out;
    for (C::eChannelState s : states_[cid])
      out.push_back(s);
    return out;
  }

  UDTLibrary udt_;
  talk_base::PhysicalSocketServer ss_;
  talk_base::AutoThread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  std::map<std::string, std::vector<C::eChannelState>> states_;
  std::vector<std::string> timeouts_;
  std::map<std::string, std::string> reads_;
};

// A local pair: the listener reports 1 (with its address), the connector 5
// at once; both reach 6, bytes flow, and neither times out afterwards.
TEST_F(RKP2PChannelTest, LocalPairStates) {
  talk_base::ScopedFakeClock clock(100000);
  std::unique_ptr<RKP2PChannel> listener = Make("listener00000000");
  listener->ListenLocalChannel();
  EXPECT_EQ(-202, listener->Write("x", 1));
  cricket::testing::RunDue(&thread_);
  ASSERT_EQ((std::vector<int>{1}), States("listener00000000"));
  EXPECT_EQ("127.0.0.1", listener->ChannelIP());
  ASSERT_NE(0, listener->ChannelPort());

  std::unique_ptr<RKP2PChannel> connector = Make("connector0000000");
  connector->ConnectLocalChannel("127.0.0.1", listener->ChannelPort());
  cricket::testing::RunDue(&thread_);
  EXPECT_EQ((std::vector<int>{5}), States("connector0000000"));
  EXPECT_EQ(-202, connector->Write("x", 1));
  ASSERT_TRUE(Serve([&] {
    return listener->GetChannelState() == C::E_CHANNEL_STATE_PEER_ESTABISH &&
           connector->GetChannelState() == C::E_CHANNEL_STATE_PEER_ESTABISH;
  }));
  EXPECT_EQ((std::vector<int>{1, 6}), States("listener00000000"));
  EXPECT_EQ((std::vector<int>{5, 6}), States("connector0000000"));
  EXPECT_EQ(5, connector->Write("hello", 5));
  ASSERT_TRUE(Serve([&] { return reads_["listener00000000"] == "hello"; }));
  // The time-out was withdrawn when each became established.
  cricket::testing::AdvanceAndRun(&thread_, &clock, 20000);
  EXPECT_TRUE(timeouts_.empty());
  // The far end going away: 9; teardown: 10, and announcements are ignored.
  connector->UninitChannel();
  EXPECT_EQ(10, States("connector0000000").back());
  ASSERT_TRUE(Serve([&] {
    return listener->GetChannelState() == C::E_CHANNEL_STATE_CLOSE;
  }));
  connector->OnPeerChannelReady("127.0.0.1", 1);
  EXPECT_EQ(10, States("connector0000000").back());
}

// A stun channel: 2 and 3 at its start, 4 with the mapped address; without a
// peer it times out into 8 at 10 s exactly. A silent server leaves it in 3.
TEST_F(RKP2PChannelTest, StunStatesAndTimeout) {
  talk_base::ScopedFakeClock clock(100000);
  ScriptedStunServer server(&factory_, ScriptedStunServer::kBoth);
  ScriptedStunServer silent(&factory_, ScriptedStunServer::kSilent);
  std::unique_ptr<RKP2PChannel> stun = Make("stun000000000000");
  std::unique_ptr<RKP2PChannel> quiet = Make("quiet00000000000");
  stun->InitStunChannel(server.address().ToString());
  quiet->InitStunChannel(silent.address().ToString());
  cricket::testing::RunDue(&thread_);
  ASSERT_TRUE(Serve([&] {
    return stun->GetChannelState() == C::E_CHANNEL_STATE_STUN_READY &&
           silent.arrivals.size() == 1;
  }));
  EXPECT_EQ((std::vector<int>{2, 3, 4}), States("stun000000000000"));
  EXPECT_EQ("127.0.0.1", stun->ChannelIP());
  EXPECT_NE(0, stun->ChannelPort());
  cricket::testing::AdvanceAndRun(&thread_, &clock, 9999);
  EXPECT_TRUE(timeouts_.empty());
  cricket::testing::AdvanceAndRun(&thread_, &clock, 1);
  EXPECT_EQ((std::vector<int>{2, 3, 4, 8}), States("stun000000000000"));
  EXPECT_EQ((std::vector<int>{2, 3, 8}), States("quiet00000000000"));
  EXPECT_EQ(2u, timeouts_.size());
  stun->UninitChannel();
  quiet->UninitChannel();
  EXPECT_EQ(10, States("stun000000000000").back());
}

// A stun channel and its mirror on the other side punch through each other
// over loopback and carry frames.
TEST_F(RKP2PChannelTest, StunPairPunchesAndCarries) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kBoth);
  std::unique_ptr<RKP2PChannel> own = Make("pair000000000000");
  own->InitStunChannel(server.address().ToString());
  ASSERT_TRUE(Serve([&] {
    return own->GetChannelState() == C::E_CHANNEL_STATE_STUN_READY;
  }));
  // The peer mirrors it and knows its address from the start, so only the
  // peer punches: this side answers its shake with hello and listens, the
  // peer connects. (When both sides' shakes cross, both listen and the
  // attempt ends at the connect time-out, by design; that coin toss has no
  // place in this test.)
  std::unique_ptr<RKP2PChannel> mirror = Make("pair000000000000");
  std::string own_cid = "pair000000000000";
  mirror->InitStunChannel(server.address().ToString(), own->ChannelIP(),
                          own->ChannelPort());
  ASSERT_TRUE(Serve([&] {
    return own->GetChannelState() == C::E_CHANNEL_STATE_PEER_ESTABISH &&
           mirror->GetChannelState() == C::E_CHANNEL_STATE_PEER_ESTABISH;
  }));
  std::string big(300000, 'q');
  EXPECT_EQ(300000, own->Write(big.data(), 300000));
  ASSERT_TRUE(Serve([&] { return reads_[own_cid].size() == 300000; }));
  own->UninitChannel();
  mirror->UninitChannel();
}

// Channels torn down while their ports raise events: a writer thread keeps
// a stun pair and a local pair busy, the receiving channel is uninitialised
// while its port's run thread delivers reads and the channel thread's queue
// holds more, then the writing side sees the close and goes too. Writes
// racing the teardown fail cleanly; the run is quiet under ThreadSanitizer.
TEST_F(RKP2PChannelTest, TeardownWhileReadsFlow) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kBoth);
  std::string chunk(100000, 'r');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    const bool stun = round % 2 == 0;
    const std::string cid = "flood" + std::to_string(round) + "0000000000";
    std::unique_ptr<RKP2PChannel> sender = Make(cid.substr(0, 16));
    std::unique_ptr<RKP2PChannel> receiver;
    if (stun) {
      sender->InitStunChannel(server.address().ToString());
      ASSERT_TRUE(Serve([&] {
        return sender->GetChannelState() == C::E_CHANNEL_STATE_STUN_READY;
      }));
      receiver = Make(cid.substr(0, 16));
      receiver->InitStunChannel(server.address().ToString(),
                                sender->ChannelIP(), sender->ChannelPort());
    } else {
      receiver = Make(cid.substr(0, 16));
      receiver->ListenLocalChannel();
      ASSERT_TRUE(Serve([&] { return receiver->ChannelPort() != 0; }));
      sender->ConnectLocalChannel("127.0.0.1", receiver->ChannelPort());
    }
    ASSERT_TRUE(Serve([&] {
      return sender->GetChannelState() == C::E_CHANNEL_STATE_PEER_ESTABISH &&
             receiver->GetChannelState() == C::E_CHANNEL_STATE_PEER_ESTABISH;
    }));
    std::atomic<bool> stop(false);
    std::thread writer([&] {
      for (int i = 0; i < 100000 && !stop; ++i) {
        if (sender->Write(chunk.data(), static_cast<int>(chunk.size())) < 0)
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    // Some reads handled, more queued and in flight.
    ASSERT_TRUE(Serve([&] { return reads_[cid.substr(0, 16)].size() > 1000000; }));
    receiver->UninitChannel();
    EXPECT_EQ(10, States(cid.substr(0, 16)).back());
    ASSERT_TRUE(Serve([&] {
      return sender->GetChannelState() == C::E_CHANNEL_STATE_CLOSE;
    }));
    stop = true;
    writer.join();
    sender->UninitChannel();
    receiver.reset();
    sender.reset();
    reads_.clear();
  }
}

}  // namespace
}  // namespace RKP2P
