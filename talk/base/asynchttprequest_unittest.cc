// ctest-labels: threads realpeer
// AsyncHttpRequest to nginx through tinyproxy, TLS to openssl s_server
// through a CONNECT tunnel, redirects and the time-out; and the SSL socket
// factory's chains.
#include "talk/base/asynchttprequest.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include "talk/base/autodetectproxy.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/proxydetect_testutil.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/socketadapters.h"
#include "talk/base/ssladapter.h"
#include "talk/base/sslsocketfactory.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "testsupport/realpeer.h"

namespace talk_base {
namespace {

// The cast is unchecked: the tests rely on the current thread's socket server being a
// PhysicalSocketServer, whose Wait pumps the socket events that the requests and servers below
// need.
PhysicalSocketServer* Server() {
  return static_cast<PhysicalSocketServer*>(Thread::Current()->socketserver());
}

// Records a finished job's outcome. OnDone runs from SignalWorkDone on the test thread, so every
// field keeps its default, and done stays false, until the job has reported.
class Watcher : public sigslot::has_slots<> {
 public:
  void OnDone(SignalThread* job) {
    done = true;
    AsyncHttpRequest* request = static_cast<AsyncHttpRequest*>(job);
    scode = request->response().scode;
    error = request->error();
    redirect = request->response_redirect();
    // The document is read as a MemoryStream because NewRequest installs one; with no document, or
    // when GetSize fails, body stays empty.
    MemoryStream* doc =
        static_cast<MemoryStream*>(request->response().document());
    size_t size = 0;
    if (doc && doc->GetSize(&size))
      body.assign(doc->GetBuffer(), size);
  }
  bool done = false;
  unsigned scode = 0;
  // HE_DEFAULT rather than HE_NONE, so a test that expects HE_NONE cannot pass unless OnDone
  // actually ran.
  HttpError error = HE_DEFAULT;
  std::string redirect;
  std::string body;
};

// Serves the test thread until the job reports (or poll's turn count ends:
// a turn waits 5 ms or more, so at least a minute, which only a hung job
// reaches; the job's own thread is slow under a sanitizer on a loaded
// machine).
bool Await(Watcher* watcher, const std::function<void()>& poll = nullptr,
           int turns = 12000) {
  // The request's transaction runs on this thread, so each turn must both run pending messages and
  // wait on the socket server. The poll hook then lets a test act as the peer between turns.
  for (int i = 0; i < turns && !watcher->done; ++i) {
    talk_base::RunPending();
    Server()->Wait(5, true);
    if (poll)
      poll();
  }
  return watcher->done;
}

// The watcher is connected and the MemoryStream installed before the caller's Start, so neither
// the completion nor the body can be missed.
AsyncHttpRequest* NewRequest(Watcher* watcher, const std::string& host,
                             int port, const std::string& path) {
  AsyncHttpRequest* request = new AsyncHttpRequest("rokva-test");
  request->SignalWorkDone.connect(watcher, &Watcher::OnDone);
  request->response().set_document(new MemoryStream());
  request->request().verb = VERB_GET;
  request->request().path = path;
  request->set_host(host);
  request->set_port(port);
  return request;
}

// LaunchRequest hands the proxy to the HTTP client only for port 80. Requests to the test servers'
// own ports therefore reach this proxy through the factory's socket, the tunnel the tests below
// rely on.
ProxyInfo HttpProxy(int port) {
  ProxyInfo proxy;
  proxy.type = PROXY_HTTPS;
  proxy.address = SocketAddress("127.0.0.1", port);
  return proxy;
}

TEST(AsyncHttpRequest, NginxThroughTinyproxy) {
  RK_REQUIRE_PROGRAM("nginx");
  RK_REQUIRE_PROGRAM("tinyproxy");
  NginxPeer nginx;
  nginx.WriteFile("hello.txt", "hello, world\n");
  ASSERT_TRUE(nginx.Start()) << nginx.Errors();
  PeerProcess tinyproxy;
  int proxy_port = StartProxyPeer(&tinyproxy, "tinyproxy", {});
  ASSERT_NE(0, proxy_port) << tinyproxy.Errors();

  // Each row runs a whole request with a fresh Watcher, all through the one nginx and tinyproxy
  // pair.
  struct Row {
    const char* path;
    unsigned scode;
    const char* body;
    const char* redirect;
  } rows[] = {
      {"/hello.txt", 200, "hello, world\n", ""},
      // Redirects are not followed: the 302 is the answer.
      {"/redirect/1", 302, nullptr, "/redirect/0"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    Watcher watcher;
    AsyncHttpRequest* request =
        NewRequest(&watcher, "127.0.0.1", nginx.port(), row.path);
    request->set_proxy(HttpProxy(proxy_port));
    request->Start();
    // The job is given up right after Start; afterwards only the Watcher's copies of the outcome
    // are read.
    request->Release();
    ASSERT_TRUE(Await(&watcher));
    EXPECT_EQ(HE_NONE, watcher.error);
    EXPECT_EQ(row.scode, watcher.scode);
    // A null body, as in the 302 row, leaves the body unchecked.
    if (row.body) {
      EXPECT_EQ(row.body, watcher.body);
    }
    // OnComplete stores the Location only when the transaction ended without error, so this check
    // also depends on the HE_NONE above.
    EXPECT_NE(std::string::npos, watcher.redirect.find(row.redirect));
  }
}

// A body that ends with the connection, through a CONNECT tunnel: the
// proxy's close reaches the exchange.
TEST(AsyncHttpRequest, CloseDelimitedBodyThroughTunnel) {
  RK_REQUIRE_PROGRAM("tinyproxy");
  PeerProcess tinyproxy;
  int proxy_port = StartProxyPeer(&tinyproxy, "tinyproxy", {});
  ASSERT_NE(0, proxy_port) << tinyproxy.Errors();
  LoopbackServer server(Server(), false);
  Watcher watcher;
  AsyncHttpRequest* request = NewRequest(
      &watcher, "127.0.0.1", server.address().port(), "/stream");
  request->set_proxy(HttpProxy(proxy_port));
  request->Start();
  request->Release();
  bool answered = false;
  // The poll answers once, only after the whole request head (ending in a blank line) has arrived,
  // and then closes. The reply is HTTP/1.0 without Content-Length, so the body is whatever came
  // before the close.
  ASSERT_TRUE(Await(&watcher, [&] {
    if (!answered && server.count() == 1 &&
        server.recorder(0)->received.find("\r\n\r\n") != std::string::npos) {
      std::string reply = "HTTP/1.0 200 OK\r\n\r\nuntil the end";
      server.socket(0)->Send(reply.data(), reply.size());
      server.socket(0)->Close();
      answered = true;
    }
  }));
  EXPECT_EQ(HE_NONE, watcher.error);
  EXPECT_EQ(200u, watcher.scode);
  EXPECT_EQ("until the end", watcher.body);
  // Offset 0 means the server saw the request line first, in origin form with just the path, so
  // the proxy consumed the CONNECT and passed the rest through.
  EXPECT_EQ(0u, server.recorder(0)->received.find("GET /stream HTTP/1.1\r\n"));
}

// The application's trust policy in these tests: a certificate signed by
// the test CA.
X509* g_test_ca = nullptr;
// Accepts a certificate only when its signature verifies (X509_verify returns 1) against the test
// CA's public key. It is false while g_test_ca is null.
bool TrustTestCa(void* cert) {
  return g_test_ca &&
         X509_verify(static_cast<X509*>(cert), X509_get0_pubkey(g_test_ca)) == 1;
}

TEST(AsyncHttpRequest, TlsThroughConnectTunnel) {
  RK_REQUIRE_PROGRAM("openssl");
  RK_REQUIRE_PROGRAM("tinyproxy");
  PeerProcess certs;
  ASSERT_TRUE(certs.Start({"bash", SourceDir() + "/scripts/tls-test-certs.sh",
                           "@FOLDER@"}));
  ASSERT_EQ(0, certs.Wait(60000));
  // ca.pem is read from this run directory, and s_server is started in it to load ip.pem and
  // ip.key.
  std::string dir = certs.folder() + "/run/";
  FILE* f = fopen((dir + "ca.pem").c_str(), "r");
  ASSERT_TRUE(f);
  g_test_ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_TRUE(InitializeSSL(TrustTestCa));

  // s_server answers with the file named by the path, a whole response.
  {
    FILE* page = fopen((dir + "page").c_str(), "w");
    ASSERT_TRUE(page);
    // 12 is the length of "over the tls", the body the test expects back.
    fputs("HTTP/1.1 200 OK\r\nContent-Length: 12\r\n\r\nover the tls", page);
    fclose(page);
  }
  PeerProcess server;
  // Port 0 lets the system pick the port. The test learns it only from the ACCEPT line that
  // s_server prints.
  ASSERT_TRUE(server.Start({"bash", "-c",
                            "cd '" + dir + "' && exec openssl s_server "
                            "-accept 127.0.0.1:0 -cert ip.pem -key ip.key "
                            "-HTTP"}));
  const std::string kAccept = "ACCEPT 127.0.0.1:";
  int line = server.WaitForLine(
      [&](const std::string& text) { return text.compare(0, kAccept.size(), kAccept) == 0; },
      120000);  // bounds only a hung start
  ASSERT_GE(line, 0) << server.Errors();
  // atoi yields 0 when no number follows the prefix, which the next check catches.
  int tls_port = atoi(server.Line(line).c_str() + kAccept.size());
  ASSERT_NE(0, tls_port) << server.Line(line);
  PeerProcess proxy;
  int proxy_port = StartProxyPeer(&proxy, "tinyproxy", {});
  ASSERT_NE(0, proxy_port) << proxy.Errors();

  Watcher watcher;
  AsyncHttpRequest* request =
      NewRequest(&watcher, "127.0.0.1", tls_port, "/page");
  // With secure set, LaunchRequest calls UseSSL with the host, so TLS runs inside the proxy tunnel
  // to s_server.
  request->set_secure(true);
  request->set_proxy(HttpProxy(proxy_port));
  request->Start();
  request->Release();
  ASSERT_TRUE(Await(&watcher));
  EXPECT_EQ(HE_NONE, watcher.error);
  EXPECT_EQ(200u, watcher.scode);
  EXPECT_EQ("over the tls", watcher.body);
  X509_free(g_test_ca);
  g_test_ca = nullptr;
}

// A server that accepts and never answers: after 30 s on the test clock the
// request ends cancelled, with the fresh response's status 500.
TEST(AsyncHttpRequest, TimeOutOnTheTestClock) {
  // With the fake clock, only AdvanceTime moves the time that the delayed MSG_TIMEOUT waits on;
  // real waiting in Await does not.
  ScopedFakeClock clock;
  LoopbackServer server(Server(), false);
  Watcher watcher;
  AsyncHttpRequest* request = NewRequest(
      &watcher, "127.0.0.1", server.address().port(), "/never");
  request->Start();
  request->Release();
  bool advanced = false;
  ASSERT_TRUE(Await(&watcher, [&] {
    // Bytes at the server show that LaunchRequest ran and posted the 30000 ms time-out. 29999 ms
    // must not fire it, and 2 ms more (30001 in all) must.
    if (!advanced && server.count() == 1 &&
        !server.recorder(0)->received.empty()) {
      clock.AdvanceTime(29999);
      talk_base::RunPending();
      EXPECT_FALSE(watcher.done);
      clock.AdvanceTime(2);
      advanced = true;
    }
  }));
  EXPECT_EQ(HE_OPERATION_CANCELLED, watcher.error);
  EXPECT_EQ(500u, watcher.scode);
}

TEST(AsyncHttpRequest, StartDelayAndFailureAtOnce) {
  ScopedFakeClock clock;
  // Nothing listens there: the pool fails, possibly inside the launch.
  const RefusingLoopbackPort refusing;
  int port = refusing.port();
  Watcher watcher;
  AsyncHttpRequest* request = NewRequest(&watcher, "127.0.0.1", port, "/");
  // A positive start delay makes OnWorkStart post MSG_LAUNCH_REQUEST 500 ms ahead instead of
  // launching, so nothing happens until the fake clock moves.
  request->set_start_delay(500);
  request->Start();
  request->Release();
  // These 20 short real waits leave the fake clock where it was, so the launch must still be
  // pending.
  for (int i = 0; i < 20; ++i) {
    talk_base::RunPending();
    Server()->Wait(2, true);
  }
  EXPECT_FALSE(watcher.done);  // not launched yet
  // Advancing exactly the delay makes the launch due. The connection is refused, and DoWork's
  // completed_ check covers a failure reported within the launch itself.
  clock.AdvanceTime(500);
  ASSERT_TRUE(Await(&watcher));
  EXPECT_EQ(HE_CONNECT_FAILED, watcher.error);
  EXPECT_EQ(500u, watcher.scode);
}

// The factory's chains.
class SslSocketFactoryTest : public testing::Test {
 protected:
  void SetUp() override { AutoDetectProxy::set_probe_host("127.0.0.1"); }
  ScopedProxyEnvironment environment_;
};

// Only the proxy kind picks the layer: HTTPS and UNKNOWN both give an HTTPS proxy socket, SOCKS
// gives a SOCKS socket, and NONE gives neither. No Connect is made, so port 9 is never contacted.
TEST_F(SslSocketFactoryTest, ChainsByProxyKind) {
  struct Row {
    ProxyType type;
    bool http;
    bool socks;
  } rows[] = {{PROXY_NONE, false, false},
              {PROXY_HTTPS, true, false},
              {PROXY_UNKNOWN, true, false},
              {PROXY_SOCKS, false, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.type);
    SslSocketFactory factory(Server(), "rokva-test");
    ProxyInfo proxy;
    proxy.type = row.type;
    proxy.address = SocketAddress("127.0.0.1", 9);
    factory.SetProxy(proxy);
    std::unique_ptr<AsyncSocket> socket(factory.CreateAsyncSocket(SOCK_STREAM));
    ASSERT_TRUE(socket);
    EXPECT_EQ(row.http,
              dynamic_cast<AsyncHttpsProxySocket*>(socket.get()) != nullptr);
    EXPECT_EQ(row.socks,
              dynamic_cast<AsyncSocksProxySocket*>(socket.get()) != nullptr);
    // After UseSSL the outermost layer is an SSLAdapter, and it must keep checking certificates.
    factory.UseSSL("h.test");
    socket.reset(factory.CreateAsyncSocket(SOCK_STREAM));
    SSLAdapter* ssl = dynamic_cast<SSLAdapter*>(socket.get());
    ASSERT_NE(nullptr, ssl);
    EXPECT_FALSE(ssl->ignore_bad_cert());
  }
}

// TLS through an HTTP proxy tunnels even to port 80.
TEST_F(SslSocketFactoryTest, TlsThroughHttpProxyAlwaysConnects) {
  LoopbackServer proxy_server(Server(), false);
  SslSocketFactory factory(Server(), "rokva-test");
  factory.SetProxy(HttpProxy(proxy_server.address().port()));
  factory.UseSSL("h.test");
  std::unique_ptr<AsyncSocket> socket(factory.CreateAsyncSocket(SOCK_STREAM));
  // For plain HTTP on port 80, LaunchRequest lets the client use the proxy itself. With TLS the
  // factory must still send CONNECT, checked as the first line the proxy receives. The proxy never
  // answers, so only the request is examined.
  socket->Connect(SocketAddress("127.0.0.1", 80));
  ASSERT_TRUE(WaitFor(Server(), [&] {
    return proxy_server.count() == 1 &&
           !proxy_server.recorder(0)->received.empty();
  }));
  EXPECT_EQ(0u, proxy_server.recorder(0)->received.find(
                    "CONNECT 127.0.0.1:80 HTTP/1.0\r\n"));
}

// In auto-detect mode the socket finds and classifies the proxy first: a
// SOCKS5 proxy found by probing carries the connection.
TEST_F(SslSocketFactoryTest, AutoDetectedSocksCarriesTheConnection) {
  RK_REQUIRE_PROGRAM("microsocks");
  PeerProcess microsocks;
  int port = StartProxyPeer(&microsocks, "microsocks", {});
  ASSERT_NE(0, port) << microsocks.Errors();
  // The factory gets no SetProxy call: all_proxy, given without a scheme, leaves the socket to
  // find the proxy kind by probing.
  setenv("all_proxy", ("127.0.0.1:" + std::to_string(port)).c_str(), 1);
  LoopbackServer echo(Server(), true);
  SslSocketFactory factory(Server(), "rokva-test");
  std::unique_ptr<AsyncSocket> socket(factory.CreateAsyncSocket(SOCK_STREAM));
  SocketRecorder events(socket.get());
  EXPECT_EQ(-1, socket->Connect(echo.address()));
  EXPECT_EQ(EWOULDBLOCK, socket->GetError());
  EXPECT_EQ(Socket::CS_CONNECTING, socket->GetState());
  // The loop allows at least 15 s of 5 ms turns. A close also ends the wait, so a failed detection
  // shows in the assertion below rather than as a hang.
  for (int i = 0; i < 3000 && !events.connected() && !events.closed(); ++i) {
    talk_base::RunPending();
    Server()->Wait(5, true);
  }
  ASSERT_TRUE(events.connected());
  // The echoing server sends the 5 bytes back through the SOCKS proxy, which shows that data flows
  // both ways.
  EXPECT_EQ(5, socket->Send("hello", 5));
  for (int i = 0; i < 1000 && events.received != "hello"; ++i)
    Server()->Wait(5, true);
  EXPECT_EQ("hello", events.received);
}

TEST_F(SslSocketFactoryTest, CloseWhileDetectingAndEmptyAddress) {
  LoopbackServer silent(Server(), false);
  // A proxy that accepts and never answers keeps the probe unfinished, so the Close below lands
  // mid-detection.
  setenv("all_proxy", ("127.0.0.1:" + std::to_string(silent.address().port()))
                          .c_str(), 1);
  SslSocketFactory factory(Server(), "rokva-test");
  std::unique_ptr<AsyncSocket> socket(factory.CreateAsyncSocket(SOCK_STREAM));
  EXPECT_EQ(-1, socket->Connect(SocketAddress("127.0.0.1", 9)));
  EXPECT_EQ(Socket::CS_CONNECTING, socket->GetState());
  // Close once the probe is connected.
  ASSERT_TRUE(WaitFor(Server(), [&] { return silent.count() == 1; }));
  EXPECT_EQ(0, socket->Close());
  EXPECT_EQ(Socket::CS_CLOSED, socket->GetState());
  EXPECT_EQ(EADDRNOTAVAIL, socket->GetError());
  // The stopped job drops its probe connection and then reports to this
  // thread, which joins its worker.
  ASSERT_TRUE(WaitFor(Server(), [&] { return silent.recorder(0)->closed(); }));
  // These turns let the stopped job's report reach this thread before the factory and socket go
  // out of scope.
  for (int i = 0; i < 100; ++i) {
    talk_base::RunPending();
    Server()->Wait(2, true);
  }

  std::unique_ptr<AsyncSocket> empty(factory.CreateAsyncSocket(SOCK_STREAM));
  // An empty address fails with EADDRNOTAVAIL rather than would-block.
  EXPECT_EQ(-1, empty->Connect(SocketAddress()));
  EXPECT_EQ(EADDRNOTAVAIL, empty->GetError());
}

}  // namespace
}  // namespace talk_base
