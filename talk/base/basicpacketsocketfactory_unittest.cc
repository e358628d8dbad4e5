#include "talk/base/basicpacketsocketfactory.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/scoped_ptr.h"
#include "talk/base/socketadapters.h"
#include "talk/base/stringencode.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

// Binds a plain UDP socket to 127.0.0.1:port; -1 when the port is taken.
int Occupy(int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(s);
    return -1;
  }
  return s;
}

// Three consecutive free ports, the first two occupied by |held|.
int FindRange(std::vector<int>* held) {
  for (int base = 20000 + (getpid() % 1000) * 30; base < 60000; base += 7) {
    int a = Occupy(base);
    int b = Occupy(base + 1);
    int c = Occupy(base + 2);
    if (a >= 0 && b >= 0 && c >= 0) {
      close(c);
      held->push_back(a);
      held->push_back(b);
      return base;
    }
    if (a >= 0) close(a);
    if (b >= 0) close(b);
    if (c >= 0) close(c);
  }
  return -1;
}

// Ports are tried upwards from the minimum; the first free one wins; a
// full range, or one whose minimum is above its maximum, gives NULL.
TEST(BasicPacketSocketFactory, UdpPortRange) {
  BasicPacketSocketFactory factory;
  std::vector<int> held;
  int base = FindRange(&held);
  ASSERT_GT(base, 0);
  SocketAddress local("127.0.0.1", 0);
  scoped_ptr<AsyncPacketSocket> s(
      factory.CreateUdpSocket(local, base, base + 2));
  ASSERT_TRUE(s.get() != NULL);
  EXPECT_EQ(base + 2, s->GetLocalAddress().port());
  EXPECT_TRUE(factory.CreateUdpSocket(local, base, base + 2) == NULL);
  EXPECT_TRUE(factory.CreateUdpSocket(local, 6000, 5999) == NULL);
  for (size_t i = 0; i < held.size(); ++i) close(held[i]);

  // Both 0: the address is bound as given.
  scoped_ptr<AsyncPacketSocket> any(factory.CreateUdpSocket(local, 0, 0));
  ASSERT_TRUE(any.get() != NULL);
  EXPECT_NE(0, any->GetLocalAddress().port());
  EXPECT_EQ(AsyncPacketSocket::PS_BOUND, any->GetState());
}

// A listening socket and a client whose connect is under way.
TEST(BasicPacketSocketFactory, TcpServerAndClient) {
  BasicPacketSocketFactory factory(Thread::Current());
  scoped_ptr<AsyncPacketSocket> server(factory.CreateServerTcpSocket(
      SocketAddress("127.0.0.1", 0), 0, 0, false));
  ASSERT_TRUE(server.get() != NULL);
  EXPECT_EQ(AsyncPacketSocket::PS_BOUND, server->GetState());
  ProxyInfo direct;
  direct.type = PROXY_UNKNOWN;  // connects directly
  scoped_ptr<AsyncPacketSocket> client(factory.CreateClientTcpSocket(
      SocketAddress("127.0.0.1", 0), server->GetLocalAddress(), direct, "",
      false));
  ASSERT_TRUE(client.get() != NULL);
  int nodelay = 0;
  EXPECT_EQ(0, client->GetOption(Socket::OPT_NODELAY, &nodelay));
  EXPECT_EQ(1, nodelay);
}

// A SOCKS5 proxy that checks the SSL-TCP client hello comes through the
// tunnel (so the SSL-TCP layer sits over the proxy layer), answers with the
// server hello and then sends one framed packet.
std::string SocksThenSslPeer() {
  std::string client_hello = hex_encode(
      reinterpret_cast<const char*>(kSslClientHello), sizeof(kSslClientHello));
  std::string server_hello = hex_encode(
      reinterpret_cast<const char*>(kSslServerHello), sizeof(kSslServerHello));
  return std::string(R"(
import socket, sys
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
print(l.getsockname()[1]); sys.stdout.flush()
l.settimeout(10)
c, _ = l.accept()
c.settimeout(10)
def need(n):
    b = b''
    while len(b) < n:
        x = c.recv(n - len(b))
        if not x: sys.exit(2)
        b += x
    return b
g = need(2); need(g[1])
c.sendall(b'\x05\x00')
req = need(4)
if req[3] == 1: need(6)
else: need(need(1)[0] + 2)
c.sendall(b'\x05\x00\x00\x01' + b'\x00' * 6)
if need(72) != bytes.fromhex(')") + client_hello + R"('): sys.exit(3)
c.sendall(bytes.fromhex(')" + server_hello + R"(') + b'\x00\x02hi')
c.recv(10)
)";
}

class Sink : public sigslot::has_slots<> {
 public:
  void OnConnect(AsyncPacketSocket*) { connected = true; }
  void OnPacket(AsyncPacketSocket*, const char* data, size_t len,
                const SocketAddress&) {
    packets.push_back(std::string(data, len));
  }
  bool connected = false;
  std::vector<std::string> packets;
};

TEST(BasicPacketSocketFactory, ClientThroughSocksWithSslTcpFraming) {
  PythonPeer proxy;
  ASSERT_TRUE(proxy.Start(SocksThenSslPeer()));
  BasicPacketSocketFactory factory;
  ProxyInfo info;
  info.type = PROXY_SOCKS;
  info.address = SocketAddress("127.0.0.1", proxy.port());
  scoped_ptr<AsyncPacketSocket> client(factory.CreateClientTcpSocket(
      SocketAddress("127.0.0.1", 0), SocketAddress("10.1.2.3", 443), info,
      "", true));
  ASSERT_TRUE(client.get() != NULL);
  Sink sink;
  client->SignalConnect.connect(&sink, &Sink::OnConnect);
  client->SignalReadPacket.connect(&sink, &Sink::OnPacket);
  for (int i = 0; i < 500 && sink.packets.empty(); ++i) {
    Thread::Current()->ProcessMessages(10);
  }
  EXPECT_TRUE(sink.connected);
  ASSERT_EQ(1u, sink.packets.size());
  EXPECT_EQ("hi", sink.packets[0]);
}

}  // namespace
}  // namespace talk_base
