// ctest-labels: threads
#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannelmanager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/rk_extend/rk_extend_vars.h"

namespace RKP2P {
namespace {

using cricket::testing::ScriptedStunServer;
// C abbreviates RKP2PChannel so the channel state constants below stay short.
typedef RKP2PChannel C;

// Tokens without '=', with an empty key or with an empty value are dropped, and keys and values
// are trimmed. The second call overwrites "a" with 2 and strips the tab and CR/LF from " y".
TEST(ParseMap2, Tokens) {
  std::map<std::string, std::string> m;
  ParseMap2(" a = 1 ,b= ,=c,,d", m);
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "1"}}), m);
  ParseMap2("a=2,x=\t y \r\n", m);
  EXPECT_EQ((std::map<std::string, std::string>{{"a", "2"}, {"x", "y"}}), m);
  EXPECT_EQ("", trim(" \t\r\n"));
  std::string t = "  k v  ";
  Trim2(t);
  EXPECT_EQ("k v", t);
}

TEST(ChannelManager, IgnoredInterfaces) {
  struct Row {
    const char* name;
    const char* address;
    bool ignored;
  } rows[] = {
      {"lo0", "10.0.0.1", true},      {"lo", "127.0.0.1", true},
      {"vmnet8", "10.0.0.2", true},   {"vnic0", "10.0.0.3", true},
      {"eth0", "111.111.111.5", true}, {"eth0", "10.0.0.4", false},
      {"en1", "192.168.1.9", false},
  };
  // Each failing row prints its name and address, so one bad row doesn't hide the others.
  for (const Row& row : rows)
    EXPECT_EQ(row.ignored, RKP2PChannelManager::IsIgnoredIP(row.name,
                                                            row.address))
        << row.name << " " << row.address;
}

// A valid address is a dotted IPv4 address, a colon and a decimal port from 1 to 65535. Refused:
// the unspecified address, broadcast, multicast from 224 to 239, bracketed IPv6, host names, a
// missing or overflowing port, and the empty string.
TEST(ChannelManager, AnnouncedAddresses) {
  struct Row {
    const char* addr;
    bool ok;
  } rows[] = {
      {"10.1.2.3:4000", true},      {"192.0.2.1:1", true},
      {"192.0.2.1:65535", true},    {"192.0.2.1:0", false},
      {"192.0.2.1:65536", false},   {"192.0.2.1:-1", false},
      {"192.0.2.1:", false},        {"192.0.2.1", false},
      {"0.0.0.0:80", false},        {"255.255.255.255:80", false},
      {"224.0.0.1:80", false},      {"239.1.1.1:80", false},
      {"[::1]:80", false},          {"host.example:80", false},
      {"1.2.3.4:99999999999", false}, {"", false},
  };
  // Only the return value is checked here; ip and port are fresh for each row.
  for (const Row& row : rows) {
    std::string ip;
    int port = 0;
    EXPECT_EQ(row.ok, ParseAnnouncedAddress(row.addr, &ip, &port)) << row.addr;
  }
}

// The STUN server: the first complete pair of the service's port
// information, else the service's host at its port.
TEST(ChannelManager, StunServerChoice) {
  // With no port in the environment, the host gets port 53.
  setenv("RK_CORE_STUN_HOST", "stun.test.invalid", 1);
  unsetenv("RK_CORE_STUN_PORT");
  EXPECT_EQ("stun.test.invalid:53", RKP2PChannelManager::ChooseStunServer());
  // Port info without stun keys leaves the choice as it was. A stun pair with an empty port is not
  // complete either, so it is passed over.
  g_rk_extend_vars.AddPortInfo("relay.ip=192.0.2.9,relay.udp=3478");
  g_rk_extend_vars.AddPortInfo("stun.ip=192.0.2.7,stun.port=");
  EXPECT_EQ("stun.test.invalid:53", RKP2PChannelManager::ChooseStunServer());
  // Spaces around keys and values are trimmed, and a complete stun pair wins over the environment
  // host. g_rk_extend_vars is global, so these entries outlive this test.
  g_rk_extend_vars.AddPortInfo("stun.ip = 192.0.2.8 , stun.port=3478");
  EXPECT_EQ("192.0.2.8:3478", RKP2PChannelManager::ChooseStunServer());
  // The port is still unset from above, so the fixed server also ends in :53.
  setenv("RK_CORE_STUN_IP", "192.0.2.1", 1);
  EXPECT_EQ("192.0.2.1:53", RKP2PChannelManager::FixedStunServer());
}

// One side of two managers paired by hand-carried announcements.
struct PairSide : public sigslot::has_slots<> {
  RKP2PChannelManager manager;
  PairSide* peer = nullptr;
  std::string got;
  int established = 0;
  // Turns a ready channel's address into "ip:port" and gives it straight to the peer manager as an
  // incoming announcement of the same type. No signaling lies in between.
  void OnReady(const std::string& cid, const std::string& ip, int port,
               const char* type) {
    peer->manager.OnStunChannelIncomming(cid, ip + ":" + std::to_string(port),
                                         type);
  }
  void OnStun(const std::string& c, const std::string& i, int p) {
    OnReady(c, i, p, "stun");
  }
  void OnLocal(const std::string& c, const std::string& i, int p) {
    OnReady(c, i, p, "local");
  }
  // Collects every byte read so a test can compare the whole string at once.
  void OnRead(const char* d, int n) { got.append(d, n); }
  void OnEst() { ++established; }
  // Wires both sides' announcements and events.
  void Pair(PairSide* other) {
    // Both peer pointers are set before any signal is connected. This lets an announcement raised
    // during InitChannels find its peer.
    peer = other;
    other->peer = this;
    // Each side connects its own four signals to itself; only OnReady crosses to the other side.
    for (PairSide* side : {this, other}) {
      side->manager.SignalChannelStunReady.connect(side, &PairSide::OnStun);
      side->manager.SignalChannelLocalReady.connect(side, &PairSide::OnLocal);
      side->manager.SignalChannelRead.connect(side, &PairSide::OnRead);
      side->manager.SignalChannelEstabish.connect(side, &PairSide::OnEst);
    }
  }
};

// Points both kinds of STUN server choice at a server of the test.
void UseStunServer(const talk_base::SocketAddress& server) {
  // Sets host, IP and port, so ChooseStunServer and FixedStunServer both land on the test's
  // server.
  std::string ip = server.ipaddr().ToString();
  setenv("RK_CORE_STUN_HOST", ip.c_str(), 1);
  setenv("RK_CORE_STUN_IP", ip.c_str(), 1);
  setenv("RK_CORE_STUN_PORT", std::to_string(server.port()).c_str(), 1);
}

class ManagerTest : public ::testing::Test, public sigslot::has_slots<> {
 public:
  // Wraps the current thread, so channels made by InitChannels run on the thread the test drives
  // with RunDue and ServeUntil.
  ManagerTest()
      : thread_(*talk_base::ThreadManager::Instance()->WrapCurrentThread()),
        factory_(thread_.socketserver()),
        ips_{"127.0.0.1", "127.0.0.1"} {
    // Every manager sees ips_ as the local IPs for the fixture's life. With two loopback entries,
    // each manager gets two addresses.
    RKP2PChannelManager::SetLocalIPsForTesting(&ips_);
  }
  ~ManagerTest() override {
    // Cleared so no later test reaches this fixture's vector after it is destroyed.
    RKP2PChannelManager::SetLocalIPsForTesting(nullptr);
  }
  void Watch(RKP2PChannelManager* m) {
    m->SignalChannelStunReady.connect(this, &ManagerTest::OnStunReady);
    m->SignalChannelLocalReady.connect(this, &ManagerTest::OnLocalReady);
    m->SignalChannelEstabish.connect(this, &ManagerTest::OnEstablished);
    m->SignalChannelUnavailable.connect(this, &ManagerTest::OnUnavailable);
  }
  void OnStunReady(const std::string& cid, const std::string&, int) {
    stun_ready_.push_back(cid);
  }
  void OnLocalReady(const std::string& cid, const std::string&, int) {
    local_ready_.push_back(cid);
  }
  void OnEstablished() { ++established_; }
  void OnUnavailable() { ++unavailable_; }

  UDTLibrary udt_;
  // The channels' thread is the one that runs InitChannels: this one.
  talk_base::Thread& thread_;
  talk_base::BasicPacketSocketFactory factory_;
  std::vector<std::string> ips_;
  std::vector<std::string> stun_ready_;
  std::vector<std::string> local_ready_;
  int established_ = 0;
  int unavailable_ = 0;
};

// Two addresses: local, stun, local, stun with their own cids. When every
// channel times out, "No valid channel exists" is reported once.
TEST_F(ManagerTest, ChannelsTimeOutAndReportOnce) {
  // Under the fake clock, time moves only when the test advances it.
  talk_base::ScopedFakeClock clock(100000);
  // The silent server never answers, so no stun channel becomes ready. Only the local ones do.
  ScriptedStunServer silent(&factory_, ScriptedStunServer::kSilent);
  std::string server = silent.address().ToString();
  // The server's "ip:port" is split at the last colon into the host and port variables.
  setenv("RK_CORE_STUN_HOST", server.substr(0, server.rfind(':')).c_str(), 1);
  setenv("RK_CORE_STUN_PORT", server.substr(server.rfind(':') + 1).c_str(), 1);
  RKP2PChannelManager manager;
  Watch(&manager);
  talk_base::LogCapture log(talk_base::LS_WARNING);
  manager.InitChannels();
  const std::vector<RKP2PChannel*>& channels = manager.channels();
  ASSERT_EQ(4u, channels.size());
  EXPECT_EQ("local", channels[0]->type());
  EXPECT_EQ("stun", channels[1]->type());
  EXPECT_EQ("local", channels[2]->type());
  EXPECT_EQ("stun", channels[3]->type());
  for (RKP2PChannel* c : channels)
    EXPECT_EQ(16u, c->ChannelId().size());
  EXPECT_NE(channels[0]->ChannelId(), channels[1]->ChannelId());
  // No channel is established yet, so Write refuses with -201.
  EXPECT_EQ(-201, manager.Write("x", 1));
  // Running the due tasks brings both local channels to ready, one for each entry of ips_.
  cricket::testing::RunDue(&thread_);
  EXPECT_EQ(2u, local_ready_.size());
  // Advancing the clock by 10000 passes every channel's timeout. Each returns to UNINIT, and
  // SignalChannelUnavailable fires exactly once.
  cricket::testing::AdvanceAndRun(&thread_, &clock, 10000);
  cricket::testing::RunDue(&thread_);
  for (RKP2PChannel* c : channels)
    EXPECT_EQ(C::E_CHANNEL_STATE_UNINIT, c->GetChannelState());
  EXPECT_EQ(1, unavailable_);
  // The search restarts just after the first hit to show that the message is logged only once.
  size_t first = log.text().find("No valid channel exists, should switch to jingle");
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos,
            log.text().find("No valid channel exists", first + 1));
  // Hostile announcements: bad addresses change nothing; a flood of
  // unfamiliar cids mirrors only up to the cap.
  manager.OnStunChannelIncomming("x", "0.0.0.0:1", "stun");
  // Port 0, like the unspecified address above, is refused before any channel is made.
  manager.OnStunChannelIncomming("x", "127.0.0.1:0", "local");
  EXPECT_EQ(4u, channels.size());
  // There are 100 distinct cids, but only kMaxMirroredChannels per local IP are mirrored. With two
  // IPs the total is 4 + 2 × cap.
  for (int i = 0; i < 100; ++i)
    manager.OnStunChannelIncomming("cid" + std::to_string(i),
                                   "127.0.0.1:9", "local");
  EXPECT_EQ(4u + RKP2PChannelManager::kMaxMirroredChannels * ips_.size(),
            channels.size());
  manager.UninitChannels();
  EXPECT_TRUE(manager.channels().empty());
}

// Two managers paired by hand-carried announcements: the first established
// channel is selected, a read on another switches silently, writes go
// through the selection.
TEST_F(ManagerTest, PairSelectsAndFollowsReads) {
  ScriptedStunServer server(&factory_, ScriptedStunServer::kBoth);
  UseStunServer(server.address());
  // A single IP gives each manager one local and one stun channel before mirroring.
  ips_ = {"127.0.0.1"};
  PairSide a, b;
  a.Pair(&b);
  a.manager.InitChannels();
  b.manager.InitChannels();
  ASSERT_TRUE(cricket::testing::ServeUntil(
      &thread_,
      [&] {
        int up = 0;
        for (RKP2PChannel* c : a.manager.channels())
          up += c->GetChannelState() == C::E_CHANNEL_STATE_PEER_ESTABISH;
        // Done once a has at least two channels in PEER_ESTABISH and b has reported establishment
        // exactly once.
        return up >= 2 && b.established == 1;
      },
      6000));
  // Several channels came up, yet a reported establishment only once.
  EXPECT_EQ(1, a.established);
  RKP2PChannel* selected = a.manager.selected();
  ASSERT_NE(nullptr, selected);
  // Write answers the byte count it sent through the selected channel.
  EXPECT_EQ(3, a.manager.Write("abc", 3));
  ASSERT_TRUE(cricket::testing::ServeUntil(
      &thread_, [&] { return b.got == "abc"; }, 6000));
  // b answers on whichever channel it selected; a follows where data came
  // from when that differs.
  EXPECT_EQ(3, b.manager.Write("xyz", 3));
  ASSERT_TRUE(cricket::testing::ServeUntil(
      &thread_, [&] { return a.got == "xyz"; }, 6000));
  // Following b's reply to another channel, if that happens, raises no second establish event.
  EXPECT_EQ(1, a.established);
  a.manager.UninitChannels();
  b.manager.UninitChannels();
}

}  // namespace
}  // namespace RKP2P
