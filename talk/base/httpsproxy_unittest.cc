// ctest-labels: realpeer
// AsyncHttpsProxySocket against real proxies (tinyproxy, squid) and a
// hostile python3 proxy, all on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "talk/base/cryptstring_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/socketadapters.h"

namespace talk_base {
namespace {

class HttpsProxyTest : public testing::Test {
 protected:
  // A proxy client to proxy_port whose tunnel leads to dest.
  std::unique_ptr<AsyncHttpsProxySocket> NewClient(int proxy_port,
                                                   const std::string& user,
                                                   const std::string& pass) {
    return std::unique_ptr<AsyncHttpsProxySocket>(new AsyncHttpsProxySocket(
        ss_.CreateAsyncSocket(SOCK_STREAM), "rokva-test",
        SocketAddress("127.0.0.1", proxy_port), user, Secret(pass)));
  }

  static constexpr int kTunnelled = 1000;

  // Connects through the proxy to the echo server and checks one round
  // trip (kTunnelled); returns the close error when the attempt fails.
  int Tunnel(AsyncHttpsProxySocket* client, const SocketAddress& dest) {
    SocketRecorder events(client);
    EXPECT_EQ(0, client->Connect(dest));
    EXPECT_EQ(Socket::CS_CONNECTING, client->GetState());
    EXPECT_EQ(-1, client->Send("x", 1));  // not before the tunnel is open
    EXPECT_TRUE(WaitFor(&ss_, [&] {
      return events.connected() || events.closed();
    }, 10000));
    if (!events.connected())
      return events.close_error;
    EXPECT_EQ(Socket::CS_CONNECTED, client->GetState());
    EXPECT_EQ(dest, client->GetRemoteAddress());
    EXPECT_EQ(11, client->Send("round trip!", 11));
    EXPECT_TRUE(WaitFor(&ss_, [&] { return events.received == "round trip!"; }));
    return kTunnelled;
  }

  void StartProxy(PeerProcess* peer, int* port, const std::string& kind,
                  const std::vector<std::string>& extra) {
    RK_REQUIRE_PROGRAM(kind);
    *port = StartProxyPeer(peer, kind, extra);
    ASSERT_NE(0, *port) << peer->Errors();
  }

  PhysicalSocketServer ss_;
};

// Plain CONNECT through tinyproxy and squid without authentication.
TEST_F(HttpsProxyTest, ConnectWithoutAuthentication) {
  for (const char* kind : {"tinyproxy", "squid"}) {
    SCOPED_TRACE(kind);
    PeerProcess proxy;
    int port = 0;
    StartProxy(&proxy, &port, kind, {});
    if (IsSkipped() || HasFatalFailure())
      return;
    LoopbackServer echo(&ss_, true);
    auto client = NewClient(port, "", "");
    EXPECT_EQ(kTunnelled, Tunnel(client.get(), echo.address()));
  }
}

// Basic on tinyproxy (which closes after its 407: the client reconnects),
// basic and digest on squid (a 3 kB 407 body on a connection it keeps, but
// without announcing Proxy-Connection: the client drains it and reconnects).
TEST_F(HttpsProxyTest, AuthenticatesOn407) {
  struct Row {
    const char* kind;
    std::vector<std::string> extra;
    int wrong_password_error;
  } rows[] = {
      {"tinyproxy", {"alice", "s3cret-pass"}, 0},
      {"squid", {"alice", "s3cret", "basic"}, EACCES},
      {"squid", {"alice", "s3cret", "digest"}, EACCES},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.kind) + " " + row.extra.back());
    PeerProcess proxy;
    int port = 0;
    StartProxy(&proxy, &port, row.kind, row.extra);
    if (IsSkipped() || HasFatalFailure())
      return;
    LoopbackServer echo(&ss_, true);

    auto good = NewClient(port, row.extra[0], row.extra[1]);
    EXPECT_EQ(kTunnelled, Tunnel(good.get(), echo.address()));

    // Wrong password: squid challenges again and the credentials are not
    // sent twice (EACCES); tinyproxy answers 401, a plain failure (0).
    auto wrong = NewClient(port, row.extra[0], "not-it");
    EXPECT_EQ(row.wrong_password_error, Tunnel(wrong.get(), echo.address()));
    EXPECT_EQ(Socket::CS_CLOSED, wrong->GetState());

    // No user name at all.
    auto none = NewClient(port, "", "");
    EXPECT_EQ(EACCES, Tunnel(none.get(), echo.address()));
  }
}

// Port 80 is not tunnelled: the proxy connection is the connection, and
// nothing is sent on it.
TEST_F(HttpsProxyTest, Port80PassesThrough) {
  LoopbackServer proxy(&ss_, false);
  auto client = NewClient(proxy.address().port(), "", "");
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(SocketAddress("192.0.2.1", 80)));
  ASSERT_TRUE(WaitFor(&ss_, [&] { return events.connected(); }));
  ss_.Wait(50, true);
  ASSERT_EQ(1u, proxy.count());
  EXPECT_EQ("", proxy.recorder(0)->received);
  EXPECT_EQ(Socket::CS_CONNECTED, client->GetState());
  ASSERT_EQ(18, client->Send("GET / HTTP/1.0\r\n\r\n", 18));
  ASSERT_TRUE(WaitFor(&ss_, [&] {
    return proxy.recorder(0)->received == "GET / HTTP/1.0\r\n\r\n";
  }));
}

// The request as it leaves: CONNECT line, headers, no credentials yet.
TEST_F(HttpsProxyTest, RequestText) {
  LoopbackServer proxy(&ss_, false);
  auto client = NewClient(proxy.address().port(), "u", "p");
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(SocketAddress("10.0.0.7", 443)));
  ASSERT_TRUE(WaitFor(&ss_, [&] {
    return proxy.count() && !proxy.recorder(0)->received.empty();
  }));
  EXPECT_EQ("CONNECT 10.0.0.7:443 HTTP/1.0\r\n"
            "User-Agent: rokva-test\r\n"
            "Host: 10.0.0.7\r\n"
            "Content-Length: 0\r\n"
            "Proxy-Connection: Keep-Alive\r\n"
            "\r\n",
            proxy.recorder(0)->received);
}

class HostileProxyTest : public HttpsProxyTest {
 protected:
  void SetUp() override {
    RK_REQUIRE_PROGRAM("python3");
  }

  // Starts the hostile proxy in scenario; returns its port.
  int StartHostile(const std::string& scenario) {
    std::vector<std::string> argv = {
        "env", "HOSTILE_LOG=@FOLDER@", "python3",
        SourceDir() + "/service/proxies/hostile_proxy.py", scenario};
    EXPECT_TRUE(proxy_.Start(argv));
    // Generous: python3 starts slowly on a loaded machine.
    int port = atoi(proxy_.ReadLine(60000).c_str());
    EXPECT_NE(0, port) << proxy_.Errors();
    return port;
  }
  // Every request the hostile proxy received.
  std::string Requests() {
    std::ifstream in(proxy_.folder() + "/run", std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + 1))
      ++n;
    return n;
  }

  PeerProcess proxy_;
};

// Malformed, refused and over-long replies end the attempt cleanly.
TEST_F(HostileProxyTest, BadRepliesFailCleanly) {
  struct Row {
    const char* scenario;
    int error;
  } rows[] = {
      {"garbage", 0},         // not a status line
      {"status201", 0},       // only exactly 200 opens the tunnel
      {"ntlm", 0},            // no scheme we can answer
      {"always407", EACCES},  // credentials refused: not sent twice
      {"longline", EMSGSIZE},    // a header line longer than the buffer
      {"longstatus", EMSGSIZE},  // a status line that never ends
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.scenario);
    int port = StartHostile(row.scenario);
    auto client = NewClient(port, "user", "pass");
    SocketRecorder events(client.get());
    ASSERT_EQ(0, client->Connect(SocketAddress("127.0.0.1", 4443)));
    ASSERT_TRUE(WaitFor(&ss_, [&] { return events.closed(); }, 10000));
    EXPECT_EQ(row.error, events.close_error);
    EXPECT_FALSE(events.connected());
    EXPECT_EQ(Socket::CS_CLOSED, client->GetState());
    EXPECT_EQ(row.error, client->GetError());
    proxy_.Stop();
  }
}

// A 407 on a kept-alive connection: its 10-byte body is skipped, the retry
// goes out on the same connection with the credentials, lines ending in a
// bare "\n" are read, and the tunnel's first bytes arrive in the 200's
// pieces.
TEST_F(HostileProxyTest, KeepAliveRetryOnSameConnection) {
  int port = StartHostile("keepalive");
  auto client = NewClient(port, "Aladdin", "open sesame");
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(SocketAddress("127.0.0.1", 4443)));
  ASSERT_TRUE(WaitFor(&ss_, [&] { return events.received == "hello"; }, 10000))
      << events.close_error;
  EXPECT_EQ("connect", events.events[0]);
  std::string requests = Requests();
  EXPECT_EQ(2, Count(requests, "CONNECT 127.0.0.1:4443 HTTP/1.0\r\n"));
  EXPECT_EQ(1, Count(requests,
                     "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"));
}

// A 407 without keep-alive: the body is drained, a new connection carries
// the digest answer.
TEST_F(HostileProxyTest, ClosedRetryOnNewConnectionWithDigest) {
  int port = StartHostile("close407");
  auto client = NewClient(port, "Mufasa", "Circle Of Life");
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(SocketAddress("127.0.0.1", 4443)));
  ASSERT_TRUE(WaitFor(&ss_, [&] {
    return events.connected() || events.closed();
  }, 10000));
  EXPECT_TRUE(events.connected()) << events.close_error;
  std::string requests = Requests();
  EXPECT_EQ(2, Count(requests, "CONNECT "));
  EXPECT_EQ(1, Count(requests, "Proxy-Authorization: Digest username=\"Mufasa\""
                               ", realm=\"hostile\", nonce=\"abc\", uri=\"/\""
                               ", qop=auth, nc=00000001"));
}

}  // namespace
}  // namespace talk_base
