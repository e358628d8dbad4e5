// ctest-labels: realpeer
// The XMPP client socket through the proxies its settings name: tinyproxy
// (HTTPS CONNECT) and microsocks (SOCKS5), both with a login, on loopback.
#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"

#include <gtest/gtest.h>

#include <string>

#include "talk/base/cryptstring_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"

namespace {

using talk_base::LoopbackServer;
using talk_base::PeerProcess;
using talk_base::PhysicalSocketServer;

// -1000 is a sentinel that no reported close error is expected to take, so the wait can tell any
// close from none.
struct Events : sigslot::has_slots<> {
  bool connected = false;
  int close_error = -1000;
  void OnConnected() { connected = true; }
  void OnCloseEvent(int error) { close_error = error; }
};

TEST(XmppSocketProxy, ConnectsThroughConfiguredProxy) {
  struct Row {
    const char* program;
    talk_base::ProxyType type;
  } rows[] = {
      {"tinyproxy", talk_base::PROXY_HTTPS},
      {"microsocks", talk_base::PROXY_SOCKS},
  };
  // The socket takes its server from the current thread.
  talk_base::Thread* current =
      talk_base::ThreadManager::Instance()->WrapCurrentThread();
  // WaitFor pumps this server, the one the socket registers with.
  PhysicalSocketServer& ss =
      *static_cast<PhysicalSocketServer*>(current->socketserver());
  // The connect target: the proxy is asked to reach this loopback echo server, while the proxy's
  // own address comes from the settings.
  LoopbackServer echo(&ss, true);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    RK_REQUIRE_PROGRAM(row.program);
    PeerProcess proxy;
    // Each row starts its own proxy with login carol/pw; a port of 0 means it did not come up.
    int port = talk_base::StartProxyPeer(&proxy, row.program, {"carol", "pw"});
    ASSERT_NE(0, port) << proxy.Errors();

    buzz::XmppClientSettings settings;
    settings.set_proxy(row.type);
    settings.set_proxy_host("127.0.0.1");
    settings.set_proxy_port(port);
    settings.set_use_proxy_auth(true);
    settings.set_proxy_user("carol");
    settings.set_proxy_pass(talk_base::Secret("pw"));

    // The proxy settings are read here, and the TCP socket is wrapped in the HTTPS or SOCKS
    // adapter for the row's type.
    XmppSocket socket(&settings, buzz::TLS_OPTION_NEVER);
    Events events;
    socket.SignalConnected.connect(&events, &Events::OnConnected);
    socket.SignalCloseEvent.connect(&events, &Events::OnCloseEvent);
    ASSERT_TRUE(socket.Connect(echo.address()));
    // Up to 10 s for either the connect event or a close event.
    ASSERT_TRUE(talk_base::WaitFor(&ss, [&] {
      return events.connected || events.close_error != -1000;
    }, 10000));
    ASSERT_TRUE(events.connected) << events.close_error;

    ASSERT_TRUE(socket.Write("<stream/>", 9));
    std::string got;
    // Read answers false while nothing waits and may hand over part of the echo, so pieces are
    // appended until the whole stream tag is back.
    ASSERT_TRUE(talk_base::WaitFor(&ss, [&] {
      char buffer[64];
      size_t n = 0;
      if (socket.Read(buffer, sizeof(buffer), &n))
        got.append(buffer, n);
      return got == "<stream/>";
    }));
    // True only because the connect event set the state to open.
    EXPECT_TRUE(socket.Close());
  }
}

}  // namespace
