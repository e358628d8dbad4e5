// ctest-labels: realpeer
// Client TCP packet sockets through the proxy and SSL-TCP layers the factory
// puts under them: microsocks and tinyproxy on loopback, our SSL-TCP server
// adapter behind them.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "talk/base/asynctcpsocket.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/cryptstring_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/proxyinfo.h"
#include "talk/base/socketadapters.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

struct PacketEvents : sigslot::has_slots<> {
  bool connected = false;
  // -1000 marks that no close has arrived, so the wait below can tell a close with error 0 from no
  // close at all.
  int close_error = -1000;
  std::string packets;
  void OnConnect(AsyncPacketSocket*) { connected = true; }
  void OnClose(AsyncPacketSocket*, int error) { close_error = error; }
  void OnPacket(AsyncPacketSocket*, const char* data, size_t size,
                const SocketAddress&) {
    packets.append(data, size);
  }
};

TEST(BasicPacketSocketFactoryProxy, SslTcpThroughProxies) {
  // The last row has an empty program, so no proxy is started and the client connects directly
  // with only the SSL-TCP layer.
  struct Row {
    const char* program;
    ProxyType type;
    bool ssl;
  } rows[] = {
      {"microsocks", PROXY_SOCKS, true},
      {"tinyproxy", PROXY_HTTPS, true},
      {"microsocks", PROXY_SOCKS, false},
      {"", PROXY_NONE, true},
  };
  // The factory, the relay and WaitFor all use this thread's socket server, so a single loop
  // drives the client, the relay and the events.
  Thread* thread = ThreadManager::Instance()->WrapCurrentThread();
  PhysicalSocketServer* ss =
      static_cast<PhysicalSocketServer*>(thread->socketserver());
  BasicPacketSocketFactory factory(thread);

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.program) + (row.ssl ? " ssl" : ""));
    if (*row.program)
      RK_REQUIRE_PROGRAM(row.program);
    // The relay stand-in: SSL-TCP framing (when asked for), then an echo.
    LoopbackServer relay(ss, true);
    bool ssl = row.ssl;
    relay.wrap = [ssl](AsyncSocket* s) -> AsyncSocket* {
      return ssl ? new AsyncSSLServerSocket(s) : s;
    };

    PeerProcess proxy;
    ProxyInfo info;
    info.type = row.type;
    if (*row.program) {
      // Starts the named proxy with credentials and returns its port, or 0 on failure.
      int port = StartProxyPeer(&proxy, row.program, {"dave", "pw"});
      ASSERT_NE(0, port) << proxy.Errors();
      info.address = SocketAddress("127.0.0.1", port);
      info.username = "dave";
      info.password = Secret("pw");
    }

    std::unique_ptr<AsyncPacketSocket> socket(factory.CreateClientTcpSocket(
        SocketAddress("127.0.0.1", 0), relay.address(), info, "rokva-test",
        row.ssl));
    ASSERT_TRUE(socket);
    PacketEvents events;
    socket->SignalConnect.connect(&events, &PacketEvents::OnConnect);
    socket->SignalClose.connect(&events, &PacketEvents::OnClose);
    socket->SignalReadPacket.connect(&events, &PacketEvents::OnPacket);
    // Waits up to 10000 for either a connect or a close, then requires the connect and prints the
    // close error otherwise.
    ASSERT_TRUE(WaitFor(ss, [&] {
      return events.connected || events.close_error != -1000;
    }, 10000));
    ASSERT_TRUE(events.connected) << events.close_error;
    // Six bytes go out as one packet; the relay echoes them, and SignalReadPacket must deliver the
    // same six bytes.
    ASSERT_EQ(6, socket->Send("packet", 6));
    EXPECT_TRUE(WaitFor(ss, [&] { return events.packets == "packet"; }));
  }
}

}  // namespace
}  // namespace talk_base
