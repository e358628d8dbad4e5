// ctest-labels: remote realpeer
// Remote-control items against a real VNC server (Xvnc on 127.0.0.1): a
// viewer talking through the items must see exactly what a direct
// connection to the same server sees, from the protocol version to the first
// full framebuffer update (more than an item's 64 KB buffer).
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrolitem.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/socketserver.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/stanzabus_testutil.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "testsupport/peerprocess.h"
#include "testsupport/ownnetwork.h"
#include "testsupport/privatex.h"
#include "testsupport/realpeer.h"

namespace {

using sessionpipe::testing::TestTunnelStream;

// One side of an RFB conversation as the viewer sees it.
class RfbLink {
 public:
  virtual ~RfbLink() {}
  virtual bool Write(const std::string& bytes) = 0;
  // Exactly n more bytes from the server; false when they do not come.
  virtual bool Read(size_t n, std::string* out) = 0;
};

// A plain TCP connection. With `between`, reads wait in 10 ms slices and
// run it in between (to serve the test thread's sockets and clock).
class DirectLink : public RfbLink {
 public:
  explicit DirectLink(std::function<void()> between = nullptr)
      : between_(between) {}
  ~DirectLink() override {
    if (fd_ >= 0) close(fd_);
  }
  bool Open(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return fd_ >= 0 &&
           connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  bool Write(const std::string& bytes) override {
    return send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  bool Read(size_t n, std::string* out) override {
    size_t want = out->size() + n;
    char buf[65536];
    for (int i = 0; i < 10000 && out->size() < want; ++i) {
      pollfd p = {fd_, POLLIN, 0};
      if (between_) {
        if (poll(&p, 1, 0) != 1) {
          between_();
          continue;
        }
      } else if (poll(&p, 1, 20000) != 1) {
        return false;
      }
      size_t left = want - out->size();
      ssize_t got = recv(fd_, buf, left < sizeof(buf) ? left : sizeof(buf), 0);
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
    }
    return out->size() == want;
  }

 private:
  std::function<void()> between_;
  int fd_ = -1;
};

// The far end of the item's tunnel: writes become stream bytes for the item,
// reads take what the item wrote into the stream. The test thread serves the
// item's sockets while it waits; the test clock moves 10 ms per round so a
// retry of the item is never stuck.
class TunnelLink : public RfbLink {
 public:
  TunnelLink(TestTunnelStream* stream, talk_base::FakeClock* clock)
      : stream_(stream), clock_(clock) {}
  bool Write(const std::string& bytes) override {
    stream_->Feed(bytes);
    return true;
  }
  bool Read(size_t n, std::string* out) override {
    for (int i = 0; i < 2000 && stream_->written.size() < taken_ + n; ++i) {
      talk_base::Thread::Current()->socketserver()->Wait(10, true);
      clock_->AdvanceTime(10);
      talk_base::RunPending();
    }
    if (stream_->written.size() < taken_ + n) return false;
    out->append(stream_->written, taken_, n);
    taken_ += n;
    return true;
  }

 private:
  TestTunnelStream* stream_;
  talk_base::FakeClock* clock_;
  size_t taken_ = 0;
};

uint32_t Be32(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}
uint16_t Be16(const std::string& s, size_t at) {
  return static_cast<uint16_t>((uint8_t(s[at]) << 8) | uint8_t(s[at + 1]));
}

// RFB 3.8 without security up to the first full raw update; everything the
// server sent, in order, goes to *transcript. False (with a reason) when the
// server does not answer as expected.
bool Converse(RfbLink* link, std::string* transcript, std::string* why) {
  std::string& t = *transcript;
  if (!link->Read(12, &t)) return *why = "no version", false;
  if (t.compare(0, 4, "RFB ") != 0) return *why = "version " + t, false;
  if (!link->Write("RFB 003.008\n")) return *why = "write", false;
  if (!link->Read(1, &t)) return *why = "no security types", false;
  size_t count = uint8_t(t.back());
  if (count == 0 || !link->Read(count, &t))
    return *why = "security types", false;
  if (t.substr(t.size() - count).find('\x01') == std::string::npos)
    return *why = "no security type None", false;
  link->Write(std::string(1, '\x01'));
  if (!link->Read(4, &t) || Be32(t, t.size() - 4) != 0)
    return *why = "security result", false;
  link->Write(std::string(1, '\x01'));  // shared
  size_t init = t.size();
  if (!link->Read(24, &t)) return *why = "server init", false;
  uint16_t width = Be16(t, init), height = Be16(t, init + 2);
  int bpp = uint8_t(t[init + 4]);
  uint32_t name = Be32(t, init + 20);
  if (name > 4096 || !link->Read(name, &t)) return *why = "desktop name", false;
  // A full update in the server's own pixel format (raw: no encodings set).
  std::string request("\x03\x00\x00\x00\x00\x00", 6);
  request += char(width >> 8);
  request += char(width & 0xff);
  request += char(height >> 8);
  request += char(height & 0xff);
  link->Write(request);
  size_t head = t.size();
  if (!link->Read(4, &t) || t[head] != 0) return *why = "update header", false;
  uint16_t rects = Be16(t, head + 2);
  for (uint16_t r = 0; r < rects; ++r) {
    size_t at = t.size();
    if (!link->Read(12, &t)) return *why = "rectangle header", false;
    uint16_t w = Be16(t, at + 4), h = Be16(t, at + 6);
    if (Be32(t, at + 8) != 0) return *why = "not raw", false;
    if (!link->Read(size_t(w) * h * size_t(bpp / 8), &t))
      return *why = "rectangle pixels", false;
  }
  return true;
}

// Xvnc on 127.0.0.1 without security; its RFB port, or 0.
int StartXvnc(rktest::PeerProcess* xvnc) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int port = rktest::FreeLoopbackPort();
    if (!xvnc->Start(rktest::PrivateX(
            {"Xvnc", "-displayfd", "1", "-geometry", "200x160", "-depth", "24", "-rfbport",
             std::to_string(port), "-localhost", "-interface", "127.0.0.1", "-SecurityTypes",
             "None", "-nolisten", "tcp", "-AlwaysShared", "-noreset"})))
      return 0;
    // Only a hung start meets the bound: Xvnc starts slowly on a loaded machine.
    if (!xvnc->ReadLine(60000).empty() && xvnc->WaitForPort(port)) return port;
    xvnc->Stop();
  }
  return 0;
}

// Xvnc started, what a direct viewer sees recorded, and the client object
// pointing the controlled items at Xvnc.
class RemoteControlXvnc : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_PROGRAM("Xvnc");
    // Before Xvnc starts, so it listens beside the items: the viewer item
    // takes a random port from a range the machine's other connections
    // share, and every peer here is one this test starts.
    rktest::EnterOwnNetwork();
    ASSERT_FALSE(HasFailure());
    port_ = StartXvnc(&xvnc_);
    ASSERT_NE(0, port_) << xvnc_.Errors();
    DirectLink link;
    ASSERT_TRUE(link.Open(port_));
    std::string why;
    ASSERT_TRUE(Converse(&link, &direct_, &why)) << why;
    // More than an item's 64 KB buffer: the update crosses it in pieces.
    ASSERT_GT(direct_.size(), RemoteControlItem::kBufferSize);
    client_.SetVNCSrvPort(port_);
  }

  rktest::PeerProcess xvnc_;
  int port_ = 0;
  std::string direct_;
  vnctest::FakeClientServices client_;
};

TEST_F(RemoteControlXvnc, ControlledItemRelaysTheHandshakeByteForByte) {
  talk_base::ScopedFakeClock clock;
  TestTunnelStream stream;
  std::string relayed, why;
  {
    RemoteControlItem item(nullptr, &client_);
    item.InitRemoteControlServer(9, "viewer@x.test/rk_v", "code");
    stream.SetOpen();
    ASSERT_EQ(0, item.ProcessStream(&stream));
    TunnelLink link(&stream, &clock);
    EXPECT_TRUE(Converse(&link, &relayed, &why)) << why;
    EXPECT_EQ(RemoteControlItem::E_STATE_CONNECTING, item.GetState());
  }
  EXPECT_EQ(direct_.size(), relayed.size());
  EXPECT_TRUE(direct_ == relayed) << "the relayed conversation differs";
  EXPECT_EQ(talk_base::SS_CLOSED, stream.GetState());
}

// The whole bridge over a real tunnel: a viewer item on the initiator's
// tunnel stream, a controlled item on the accepted one, pseudo-TCP between
// them over a linked channel, Xvnc behind. A raw viewer on the viewer
// item's port must see exactly what it sees directly, and the viewer item
// sends its keep-alives on its session.
TEST_F(RemoteControlXvnc, BothRolesOverARealTunnel) {
  std::string why;
  const char kViewer[] = "viewer@x.test/rk_v";
  const char kServer[] = "server@x.test/rk_s";
  talk_base::ScopedFakeClock clock;
  cricket::testing::ScopedLinkedChannelFactory factory;
  buzz::testing::StanzaBus bus;
  talk_base::TestTaskPump pump;
  cricket::testing::TunnelSide viewer_side(&pump, &bus, kViewer);
  cricket::testing::TunnelSide server_side(&pump, &bus, kServer);
  talk_base::Thread* thread = talk_base::Thread::Current();
  auto round = [&] {
    thread->socketserver()->Wait(10, true);
    cricket::testing::AdvanceAndRun(thread, &clock, 10);
  };

  std::unique_ptr<talk_base::StreamInterface> viewer_stream, server_stream;
  std::string relayed;
  size_t ticks = 0;
  {
    RemoteControlItem viewer_item(nullptr, &client_), server_item(nullptr, &client_);
    viewer_item.InitRemoteControl(1, kServer, "code", false);
    server_item.InitRemoteControlServer(2, kViewer, "code");
    server_side.answer = [&](cricket::Session* session, const std::string&) {
      server_stream.reset(server_side.tunnels->AcceptTunnel(session));
      server_item.SetSession(session);
      server_item.ProcessStream(server_stream.get());
    };
    viewer_stream.reset(
        viewer_side.tunnels->CreateTunnel(buzz::Jid(kServer), "v"));
    ASSERT_NE(nullptr, viewer_stream);
    cricket::testing::RunDue(thread);
    ASSERT_EQ(1u, server_side.incoming.size());
    cricket::Session* sa =
        viewer_side.manager->GetSession(server_side.incoming[0].sid);
    cricket::Session* sb =
        server_side.manager->GetSession(server_side.incoming[0].sid);
    ASSERT_TRUE(sa && sb);
    viewer_item.SetSession(sa);
    ASSERT_EQ(0, viewer_item.ProcessStream(viewer_stream.get()));
    for (int i = 0; i < 500 && !cricket::testing::JoinTunnel(sa, sb); ++i)
      round();
    for (int i = 0; i < 1000 && viewer_item.GetListenPort() == 0; ++i)
      round();
    ASSERT_EQ(RemoteControlItem::E_STATE_INIT, viewer_item.GetState());

    DirectLink link(round);
    ASSERT_TRUE(link.Open(static_cast<int>(viewer_item.GetListenPort())));
    EXPECT_TRUE(Converse(&link, &relayed, &why)) << why;
    EXPECT_EQ(RemoteControlItem::E_STATE_ESTABISHED, viewer_item.GetState());
    EXPECT_EQ(RemoteControlItem::E_STATE_CONNECTING, server_item.GetState());
    for (const auto& stanza : bus.log)
      ticks += stanza->Str().find("viewerticks") != std::string::npos;
    viewer_item.OnSessionDestroy(sa);
    server_item.OnSessionDestroy(sb);
  }
  viewer_stream.reset();
  server_stream.reset();
  viewer_side.Shutdown();
  server_side.Shutdown();
  cricket::testing::AdvanceAndRun(thread, &clock, 100);
  EXPECT_GE(ticks, 2u);  // at the bind and at the viewer's connection
  EXPECT_EQ(direct_.size(), relayed.size());
  EXPECT_TRUE(direct_ == relayed) << "the relayed conversation differs";
}

}  // namespace
