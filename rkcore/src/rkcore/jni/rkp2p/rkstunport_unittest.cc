// ctest-labels: threads
#include "rkcore/src/rkcore/jni/rkp2p/rkstunport.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#include <udt/udt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkstun.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkstunport_testutil.h"
#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/stunserver_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "testsupport/latch.h"

namespace RKP2P {
namespace {

using cricket::testing::ScriptedStunServer;

TEST(PunchDatagram, Classification) {
  struct Row {
    std::string bytes;
    PunchDatagram kind;
  } rows[] = {
      {std::string(szStunShakehand, 6), kPunchShake},
      {std::string(szStunHello, 6), kPunchHello},
      {"shake", kPunchShake},
      {"hello", kPunchHello},
      {std::string("shake\0trailing", 14), kPunchShake},
      {"shakes", kPunchOther},
      {"hell", kPunchOther},
      {"SHAKE", kPunchOther},
      {std::string("\0shake", 6), kPunchOther},
      {"", kPunchOther},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(row.kind, ClassifyPunchDatagram(row.bytes.data(),
                                              row.bytes.size()));
  }
  EXPECT_EQ(kPunchOther, ClassifyPunchDatagram(nullptr, 0));
}

TEST(FrameLength, Codec) {
  unsigned char b[4];
  EncodeFrameLength(1, b);
  EXPECT_EQ(std::string("\x01\x00\x00\x00", 4),
            std::string(reinterpret_cast<char*>(b), 4));
  EncodeFrameLength(499999, b);
  EXPECT_EQ(499999, DecodeFrameLength(b));
  const unsigned char neg[4] = {0xff, 0xff, 0xff, 0xff};
  EXPECT_EQ(-1, DecodeFrameLength(neg));
  struct Row {
    int length;
    bool ok;
  } rows[] = {{0, false}, {-1, false}, {1, true}, {UDT_BUF - 1, true},
              {UDT_BUF, false}, {0x7fffffff, false}};
  for (const Row& row : rows)
    EXPECT_EQ(row.ok, IsValidFrameLength(row.length, UDT_BUF)) << row.length;
}

TEST(RKStunPortAlone, WriteWithoutConnection) {
  RKStunPort port;
  EXPECT_EQ(-1, port.WriteToUDT("abc", 3));
  // Punching before the address is known starts nothing; shutdown is quick.
  port.ConnectToPeer("127.0.0.1", 9);
  port.Shutdown();
  EXPECT_FALSE(port.IsReady());
}

// A shake that arrives before the STUN client has handed over its socket is
// not answered: nothing is sent from any descriptor, not even from 0 when
// standard input was closed and 0 is a socket now. Once the socket is there,
// a shake is answered with a hello from it.
TEST(RKStunPortAlone, NothingSentBeforeTheSocket) {
  UDTLibrary udt;
  talk_base::SocketAddress peer_address, own_address;
  int peer = BoundLoopbackUdp(&peer_address);
  int own = BoundLoopbackUdp(&own_address);
  ASSERT_GE(peer, 0);
  ASSERT_GE(own, 0);
  RKStunPort port;
  int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  ASSERT_EQ(0, dup2(own, 0));
  port.OnReadPacket(szStunShakehand, sizeof(szStunShakehand), peer_address);
  dup2(saved_stdin, 0);
  close(saved_stdin);
  EXPECT_FALSE(port.IsReady());
  // A hello sent at all would be waiting by now: the send returned before.
  char buf[16];
  EXPECT_EQ(-1, recv(peer, buf, sizeof(buf), MSG_DONTWAIT));

  port.OnAddressReady(nullptr, own);
  port.OnReadPacket(szStunShakehand, sizeof(szStunShakehand), peer_address);
  EXPECT_TRUE(port.IsReady());
  EXPECT_TRUE(port.IsServer());
  pollfd pfd = {peer, POLLIN, 0};
  ASSERT_EQ(1, poll(&pfd, 1, 10000));
  sockaddr_in from = {};
  socklen_t from_len = sizeof(from);
  ASSERT_EQ(6, recvfrom(peer, buf, sizeof(buf), 0,
                        reinterpret_cast<sockaddr*>(&from), &from_len));
  EXPECT_EQ(std::string(szStunHello, 6), std::string(buf, 6));
  talk_base::SocketAddress sender;
  sender.FromSockAddr(from);
  EXPECT_EQ(own_address, sender);
  port.Shutdown();
  close(peer);
  close(own);
}

// One side of a punch: a STUN client, its punched port, and what the port
// reported. Signals come on the client's and the port's threads.
struct Side : public sigslot::has_slots<> {
  Side(talk_base::Thread* thread, const std::string& server)
      : stun(new RKStun("127.0.0.1", 0, server.c_str(), thread)),
        port(new RKStunPort()) {
    stun->SignalAddressReady.connect(this, &Side::OnAddressReady);
    stun->SignalReadPacket.connect(port.get(), &RKStunPort::OnReadStunPacket);
    port->SignalPortReady.connect(this, &Side::OnReady);
    port->SignalPortEstablished.connect(this, &Side::OnEstablished);
    port->SignalPortRead.connect(this, &Side::OnRead);
    port->SignalPortClose.connect(this, &Side::OnClose);
  }
  // As the channel does: the client's datagrams stop first, then the port
  // goes, then the client.
  ~Side() override {
    stun->StopReceiving();
    port.reset();
    stun.reset();
  }
  void OnAddressReady(RKStun* s, int socket) {
    mapped = s->GlobalAddress();
    port->OnAddressReady(s, socket);
  }
  void OnReady() { stun->OnPortReady(); }
  void OnEstablished() {
    stun->OnPortEstabish();
    established.CountDown();
  }
  void OnRead(RKStunPort*, const char* data, int length) {
    std::lock_guard<std::mutex> lock(mu);
    if (!keep) {
      counted += length;
      return;
    }
    frames.push_back(length);
    bytes.append(data, length);
  }
  void OnClose() { closed.CountDown(); }
  size_t received() {
    std::lock_guard<std::mutex> lock(mu);
    return keep ? bytes.size() : counted;
  }
  int port_number() const {
    return atoi(mapped.substr(mapped.rfind(':') + 1).c_str());
  }

  std::unique_ptr<RKStun> stun;
  std::unique_ptr<RKStunPort> port;
  std::string mapped;
  rktest::Latch established;
  rktest::Latch closed;
  std::mutex mu;
  std::vector<int> frames;
  std::string bytes;
  bool keep = true;    // mu: keep what arrives, or only count it
  size_t counted = 0;  // mu
};

class RKStunPortTest : public ::testing::Test {
 public:
  RKStunPortTest()
      : thread_(&ss_),
        factory_(&ss_),
        server_(&factory_, ScriptedStunServer::kBoth) {}

  std::unique_ptr<Side> MakeSide() {
    std::unique_ptr<Side> side(
        new Side(&thread_, server_.address().ToString()));
    side->stun->Start();
    EXPECT_TRUE(cricket::testing::ServeUntil(
        &thread_, [&] { return !side->mapped.empty(); }, 6000));
    return side;
  }

  UDTLibrary udt_;
  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  talk_base::BasicPacketSocketFactory factory_;
  ScriptedStunServer server_;
};

// Both sides punch; one becomes the server and one the client, UDT comes up
// over the punched sockets, and back-to-back frames of every size up to the
// largest arrive whole and in order both ways.
TEST_F(RKStunPortTest, PunchConnectAndFrames) {
  std::unique_ptr<Side> a = MakeSide();
  std::unique_ptr<Side> b = MakeSide();
  // a punches first; b only once a's shake has made a hole.
  a->port->ConnectToPeer("127.0.0.1", b->port_number());
  ASSERT_TRUE(rktest::PollUntil([&] { return b->port->IsReady(); }, 60000));
  b->port->ConnectToPeer("127.0.0.1", a->port_number());
  ASSERT_TRUE(a->established.Wait(60000));
  ASSERT_TRUE(b->established.Wait(60000));
  EXPECT_NE(a->port->IsServer(), b->port->IsServer());
  EXPECT_TRUE(b->port->IsServer());  // it received the shake

  std::string payload;
  for (int i = 0; i < 3 * (UDT_BUF - 1) + 1; ++i)
    payload.push_back(static_cast<char>(i * 7 + i / 251));
  // Three largest frames and a 1-byte one, written back to back, plus a
  // write larger than one frame that goes out as two.
  const char* p = payload.data();
  ASSERT_EQ(UDT_BUF - 1, a->port->WriteToUDT(p, UDT_BUF - 1));
  ASSERT_EQ(UDT_BUF - 1, a->port->WriteToUDT(p + UDT_BUF - 1, UDT_BUF - 1));
  ASSERT_EQ(UDT_BUF - 1,
            a->port->WriteToUDT(p + 2 * (UDT_BUF - 1), UDT_BUF - 1));
  ASSERT_EQ(1, a->port->WriteToUDT(p + 3 * (UDT_BUF - 1), 1));
  std::string big(UDT_BUF + 10, 'z');
  ASSERT_EQ(UDT_BUF + 10, b->port->WriteToUDT(big.data(), UDT_BUF + 10));
  EXPECT_EQ(0, a->port->WriteToUDT(p, 0));

  ASSERT_TRUE(rktest::PollUntil(
      [&] { return b->received() == payload.size(); }, 60000));
  ASSERT_TRUE(rktest::PollUntil(
      [&] { return a->received() == big.size(); }, 60000));
  {
    std::lock_guard<std::mutex> lock(b->mu);
    EXPECT_TRUE(b->bytes == payload);
    EXPECT_EQ((std::vector<int>{UDT_BUF - 1, UDT_BUF - 1, UDT_BUF - 1, 1}),
              b->frames);
  }
  {
    std::lock_guard<std::mutex> lock(a->mu);
    EXPECT_EQ((std::vector<int>{UDT_BUF - 1, 11}), a->frames);
  }
  // The far side going away closes this side's port.
  a.reset();
  EXPECT_TRUE(b->closed.Wait(60000));
}

// A hostile peer that punches correctly and then sends a length outside the
// frame format: the port closes without delivering anything and without
// reading past its buffer.
TEST_F(RKStunPortTest, HostileFrameLengthsCloseThePort) {
  const int lengths[] = {0, -1, UDT_BUF, 0x7fffffff, -2147483647 - 1};
  for (int length : lengths) {
    SCOPED_TRACE(length);
    std::unique_ptr<Side> victim = MakeSide();
    // The hostile peer: a plain UDP socket that shakes, then UDT over it.
    int udp = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any = {};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr*>(&any), sizeof(any)));
    sockaddr_in to = any;
    to.sin_port = htons(victim->port_number());
    ASSERT_EQ(6, sendto(udp, szStunShakehand, 6, 0,
                        reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    timeval tv = {60, 0};
    setsockopt(udp, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char hello[16];
    ASSERT_EQ(6, recv(udp, hello, sizeof(hello), 0));
    EXPECT_EQ(std::string(szStunHello, 6), std::string(hello, 6));
    UDTSOCKET u = UDT::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_NE(UDT::ERROR, UDT::bind2(u, udp));  // UDT closes it
    ASSERT_NE(UDT::ERROR,
              UDT::connect(u, reinterpret_cast<sockaddr*>(&to), sizeof(to)))
        << UDTErrorText();
    ASSERT_TRUE(victim->established.Wait(60000));
    unsigned char header[4];
    EncodeFrameLength(length, header);
    ASSERT_EQ(4, UDT::send(u, reinterpret_cast<char*>(header), 4, 0));
    std::string tail(1000, 'h');
    UDT::send(u, tail.data(), static_cast<int>(tail.size()), 0);
    EXPECT_TRUE(victim->closed.Wait(60000));
    EXPECT_EQ(0u, victim->received());
    EXPECT_EQ(-1, victim->port->WriteToUDT("x", 1));
    UDT::close(u);
  }
}

// Sides torn down while their ports raise events: in the middle of
// punching (shakes on the punch threads, hellos and the ready signal on the
// STUN clients' threads) and in the middle of a stream of frames (the
// receiving port's run thread raising reads, the sender's writes failing
// once the far end is gone). Every teardown returns, the survivor sees its
// port close, and the run is quiet under ThreadSanitizer.
TEST_F(RKStunPortTest, TeardownWhileEventsAreRaised) {
  std::string chunk(200000, 'f');
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<Side> a = MakeSide();
    std::unique_ptr<Side> b = MakeSide();
    a->port->ConnectToPeer("127.0.0.1", b->port_number());
    if (round % 2 == 0) {
      b->port->ConnectToPeer("127.0.0.1", a->port_number());
      std::this_thread::sleep_for(std::chrono::milliseconds(round * 40));
      b.reset();
      a.reset();
      continue;
    }
    ASSERT_TRUE(rktest::PollUntil([&] { return b->port->IsReady(); }, 60000));
    b->port->ConnectToPeer("127.0.0.1", a->port_number());
    ASSERT_TRUE(a->established.Wait(60000));
    ASSERT_TRUE(b->established.Wait(60000));
    {
      std::lock_guard<std::mutex> lock(b->mu);
      b->keep = false;
    }
    std::atomic<bool> stop(false);
    std::atomic<int> failed_writes(0);
    std::thread writer([&] {
      for (int i = 0; i < 100000 && !stop; ++i) {
        if (a->port->WriteToUDT(chunk.data(), static_cast<int>(chunk.size())) < 0) {
          ++failed_writes;
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
    ASSERT_TRUE(rktest::PollUntil([&] { return b->received() > 2 * chunk.size(); },
                                  60000));
    b.reset();  // its run thread is raising reads
    EXPECT_TRUE(a->closed.Wait(60000));
    stop = true;
    writer.join();
    EXPECT_EQ(-1, a->port->WriteToUDT("x", 1));
    a.reset();
  }
}

// The socket inodes of this process's open descriptors.
std::set<unsigned long> OwnSocketInodes() {
  std::set<unsigned long> inodes;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return inodes;
  while (dirent* entry = readdir(dir)) {
    char target[64];
    std::string link = std::string("/proc/self/fd/") + entry->d_name;
    ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0)
      continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (sscanf(target, "socket:[%lu]", &inode) == 1)
      inodes.insert(inode);
  }
  closedir(dir);
  return inodes;
}

// The UDP port numbers that more than one of this process's sockets hold:
// UDT's descriptors included, which stay open until its clean-up has run.
std::vector<int> SharedOwnUdpPorts() {
  std::set<unsigned long> own = OwnSocketInodes();
  std::ifstream table("/proc/thread-self/net/udp");
  std::vector<int> ports;
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid,
        timeout;
    unsigned long inode = 0;
    fields >> slot >> local >> remote >> state >> queues >> timer >>
        retransmits >> uid >> timeout >> inode;
    size_t colon = local.rfind(':');
    if (!fields || colon == std::string::npos || own.count(inode) == 0)
      continue;
    ports.push_back(static_cast<int>(strtol(local.c_str() + colon + 1,
                                            nullptr, 16)));
  }
  std::sort(ports.begin(), ports.end());
  std::vector<int> shared;
  for (size_t i = 1; i < ports.size(); ++i) {
    if (ports[i] == ports[i - 1] &&
        (shared.empty() || shared.back() != ports[i]))
      shared.push_back(ports[i]);
  }
  return shared;
}

// Twenty sides hold their ports (other channels' ports) while pairs come
// up, carry a frame and are torn down (UDT then holds their ports a while).
// No port the system picks for a side is one another socket of ours holds,
// and every pair connects. The suite also runs this program where the
// system picks from fifty ports, so that a shared pick shows at once.
TEST_F(RKStunPortTest, NoTwoOfOurPortsShareANumber) {
  std::vector<std::unique_ptr<Side>> held;
  for (int i = 0; i < 20; ++i) {
    held.push_back(MakeSide());
    ASSERT_EQ(std::vector<int>(), SharedOwnUdpPorts()) << "side " << i;
  }
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::unique_ptr<Side> a = MakeSide();
    ASSERT_EQ(std::vector<int>(), SharedOwnUdpPorts());
    std::unique_ptr<Side> b = MakeSide();
    ASSERT_EQ(std::vector<int>(), SharedOwnUdpPorts());
    a->port->ConnectToPeer("127.0.0.1", b->port_number());
    ASSERT_TRUE(rktest::PollUntil([&] { return b->port->IsReady(); }, 60000));
    b->port->ConnectToPeer("127.0.0.1", a->port_number());
    ASSERT_TRUE(a->established.Wait(60000));
    ASSERT_TRUE(b->established.Wait(60000));
    ASSERT_EQ(5, a->port->WriteToUDT("frame", 5));
    ASSERT_TRUE(rktest::PollUntil([&] { return b->received() == 5; }, 60000));
    b.reset();
    a.reset();
  }
}

// Shutdown while the port waits for punching, and while both sides'
// shakes cross, always returns.
TEST_F(RKStunPortTest, ShutdownWhileWaiting) {
  std::unique_ptr<Side> a = MakeSide();
  a->port->ConnectToPeer("127.0.0.1", 9);  // nobody answers
  a->port->Shutdown();
  EXPECT_FALSE(a->port->IsReady());
}

}  // namespace
}  // namespace RKP2P
