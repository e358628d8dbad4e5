// ctest-labels: remote realpeer
// The controlled-side remote-control item against a real VNC server (Xvnc on
// 127.0.0.1): the test plays the far viewer through a scriptable tunnel
// stream and must see exactly what a direct connection to the same server
// sees, from the protocol version to the first full framebuffer update.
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

#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/base/socketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "testsupport/peerprocess.h"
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

// A plain blocking TCP connection to the server.
class DirectLink : public RfbLink {
 public:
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
      if (poll(&p, 1, 20000) != 1) return false;
      size_t left = want - out->size();
      ssize_t got = recv(fd_, buf, left < sizeof(buf) ? left : sizeof(buf), 0);
      if (got <= 0) return false;
      out->append(buf, static_cast<size_t>(got));
    }
    return out->size() == want;
  }

 private:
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
      talk_base::Thread::Current()->ProcessMessages(0);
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

TEST(RemoteControlXvnc, ControlledItemRelaysTheHandshakeByteForByte) {
  RK_REQUIRE_PROGRAM("Xvnc");
  rktest::PeerProcess xvnc;
  int port = 0;
  bool up = false;
  for (int attempt = 0; attempt < 3 && !up; ++attempt) {
    port = rktest::FreeLoopbackPort();
    ASSERT_TRUE(xvnc.Start({"Xvnc", "-displayfd", "1", "-geometry", "200x160",
                            "-depth", "24", "-rfbport", std::to_string(port),
                            "-localhost", "-interface", "127.0.0.1",
                            "-SecurityTypes", "None", "-nolisten", "tcp",
                            "-AlwaysShared", "-noreset"}));
    up = !xvnc.ReadLine(20000).empty() && xvnc.WaitForPort(port);
    if (!up) xvnc.Stop();
  }
  ASSERT_TRUE(up) << xvnc.Errors();

  std::string direct, why;
  {
    DirectLink link;
    ASSERT_TRUE(link.Open(port));
    ASSERT_TRUE(Converse(&link, &direct, &why)) << why;
  }
  // More than the item's 64 KB buffer: the update crosses it in pieces.
  ASSERT_GT(direct.size(), RemoteControlItem::kBufferSize);

  talk_base::ScopedFakeClock clock;
  JNIXmppClient client;
  JNIXmppClient* previous = g_lpJNIXmppClient;
  g_lpJNIXmppClient = &client;
  client.SetVNCSrvPort(port);
  TestTunnelStream stream;
  std::string relayed;
  {
    RemoteControlItem item(nullptr);
    item.InitRemoteControlServer(9, "viewer@x.test/rk_v", "code");
    stream.SetOpen();
    ASSERT_EQ(0, item.ProcessStream(&stream));
    TunnelLink link(&stream, &clock);
    EXPECT_TRUE(Converse(&link, &relayed, &why)) << why;
    EXPECT_EQ(RemoteControlItem::E_STATE_CONNECTING, item.GetState());
  }
  g_lpJNIXmppClient = previous;
  EXPECT_EQ(direct.size(), relayed.size());
  EXPECT_TRUE(direct == relayed) << "the relayed conversation differs";
  EXPECT_EQ(talk_base::SS_CLOSED, stream.GetState());
}

}  // namespace
