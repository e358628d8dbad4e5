// ctest-labels: realpeer
#include "talk/base/socketadapters.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"

namespace talk_base {
namespace {

// sizeof takes the whole byte table, so the string keeps every byte, zero bytes included; a const
// char* constructor would stop at the first zero.
const std::string kClientHello(reinterpret_cast<const char*>(kSslClientHello),
                               sizeof(kSslClientHello));
// Built the same way as kClientHello; the tests below treat its length as 79 and compare it byte
// for byte.
const std::string kServerHello(reinterpret_cast<const char*>(kSslServerHello),
                               sizeof(kSslServerHello));

// Each int is cut to one char, so rows can mix small numbers such as 187 with character literals
// such as 'u'.
std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list)
    s.push_back(static_cast<char>(b));
  return s;
}

class SocketAdapterTest : public testing::Test {
 protected:
  // Every socket the tests make comes from ss_, so the waits below pump all of them on this
  // thread.
  AsyncSocket* NewSocket() { return ss_.CreateAsyncSocket(SOCK_STREAM); }
  // Returns what WaitFor reports, so callers can ASSERT that the condition came true before the
  // wait ended.
  bool WaitUntil(const std::function<bool()>& done) { return WaitFor(&ss_, done); }
  // Sends on a raw accepted socket and lets the loop deliver it.
  void PeerSend(AsyncSocket* peer, const std::string& bytes) {
    ASSERT_EQ(static_cast<int>(bytes.size()),
              peer->Send(bytes.data(), bytes.size()));
    // One pass of up to 50 ms lets the loop carry the bytes to the other end before the test looks
    // at the result.
    ss_.Wait(50, true);
  }

  PhysicalSocketServer ss_;
};

// The exact 72 hello bytes leave at connect; nothing reaches the owner
// before the 79-byte answer is complete; bytes behind it come after connect.
TEST_F(SocketAdapterTest, SslTcpClientHelloSplitReplyAndTrailingBytes) {
  // With false, nothing answers on the server side by itself; each reply is written by PeerSend.
  LoopbackServer raw(&ss_, false);
  std::unique_ptr<AsyncSSLSocket> client(new AsyncSSLSocket(NewSocket()));
  SocketRecorder events(client.get());
  // With 2-byte reads, the trailing "abc" needs at least two Recv calls, and the first must return
  // 2, not 3.
  events.recv_size = 2;  // smaller than the trailing bytes
  ASSERT_EQ(0, client->Connect(raw.address()));

  // Waiting for at least 72 bytes covers the hello arriving in more than one TCP read.
  ASSERT_TRUE(WaitUntil([&] {
    return raw.count() == 1 && raw.recorder(0)->received.size() >= 72;
  }));
  EXPECT_EQ(kClientHello, raw.recorder(0)->received);

  // The owner may not send before the hello exchange is over.
  EXPECT_EQ(-1, client->Send("x", 1));
  // The -1 from Send is reported as blocking, not as a hard failure.
  EXPECT_TRUE(client->IsBlocking());
  char buf[8];
  EXPECT_EQ(-1, client->Recv(buf, sizeof(buf)));

  // Only 40 of the 79 bytes arrive, so the adapter has to hold them and signal nothing yet.
  PeerSend(raw.socket(0), kServerHello.substr(0, 40));
  EXPECT_TRUE(events.events.empty());
  // The other 39 bytes and "abc" go in one send; the adapter must strip the 39 and keep "abc" for
  // the owner.
  PeerSend(raw.socket(0), kServerHello.substr(40) + "abc");
  ASSERT_TRUE(WaitUntil([&] { return events.received == "abc"; }));
  // At least two events, because "abc" read 2 bytes at a time can raise more than one read event.
  ASSERT_GE(events.events.size(), 2u);
  EXPECT_EQ("connect", events.events[0]);
  EXPECT_EQ("read", events.events[1]);
  EXPECT_EQ(2, events.recv_results[0]);  // exactly the caller's size

  // From here bytes pass unchanged both ways.
  ASSERT_EQ(4, client->Send("ping", 4));
  // The peer must see the hello directly followed by "ping", with nothing added by the adapter.
  ASSERT_TRUE(
      WaitUntil([&] { return raw.recorder(0)->received == kClientHello + "ping"; }));
}

// A reply far larger than the handshake buffer: the hello is taken off and
// every following byte reaches the owner in order.
TEST_F(SocketAdapterTest, SslTcpOversizedFirstReplyIsPassedOnWhole) {
  LoopbackServer raw(&ss_, false);
  std::unique_ptr<AsyncSSLSocket> client(new AsyncSSLSocket(NewSocket()));
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(raw.address()));
  ASSERT_TRUE(WaitUntil([&] {
    return raw.count() == 1 && raw.recorder(0)->received.size() >= 72;
  }));
  std::string payload;
  // The bytes cycle a..z, so any loss or reordering breaks the equality check below.
  for (int i = 0; i < 3000; ++i)
    payload.push_back(static_cast<char>('a' + i % 26));
  // The hello and all 3000 bytes go in one send, so the first read holds both.
  PeerSend(raw.socket(0), kServerHello + payload);
  ASSERT_TRUE(WaitUntil([&] { return events.received.size() == 3000; }));
  EXPECT_EQ(payload, events.received);
  EXPECT_TRUE(events.connected());
}

// 78 right bytes and a wrong 79th: closed with error 0, never connected.
TEST_F(SocketAdapterTest, SslTcpMismatchingServerHelloCloses) {
  LoopbackServer raw(&ss_, false);
  std::unique_ptr<AsyncSSLSocket> client(new AsyncSSLSocket(NewSocket()));
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(raw.address()));
  ASSERT_TRUE(WaitUntil([&] {
    return raw.count() == 1 && raw.recorder(0)->received.size() >= 72;
  }));
  std::string wrong = kServerHello;
  // Flipping the lowest bit of index 78, the last byte, makes only the final comparison fail.
  wrong[78] ^= 1;
  PeerSend(raw.socket(0), wrong);
  ASSERT_TRUE(WaitUntil([&] { return events.closed(); }));
  EXPECT_EQ(0, events.close_error);
  EXPECT_FALSE(events.connected());
  EXPECT_EQ(Socket::CS_CLOSED, client->GetState());
}

// Our client against our server adapter over real loopback sockets, with an
// echo behind the server side.
TEST_F(SocketAdapterTest, SslTcpClientAgainstServerAdapter) {
  // Here true puts an echo behind the server adapter, so whatever the client sends after the
  // handshake comes back.
  LoopbackServer server(&ss_, true);
  server.wrap = [](AsyncSocket* s) -> AsyncSocket* {
    return new AsyncSSLServerSocket(s);
  };
  std::unique_ptr<AsyncSSLSocket> client(new AsyncSSLSocket(NewSocket()));
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(server.address()));
  ASSERT_TRUE(WaitUntil([&] { return events.connected(); }));
  ASSERT_EQ(5, client->Send("hello", 5));
  ASSERT_TRUE(WaitUntil([&] { return events.received == "hello"; }));
}

// The server side answers a raw client's hello with the exact 79 bytes,
// and refuses a wrong hello with close error 0.
TEST_F(SocketAdapterTest, SslTcpServerAdapterExactBytesAndRefusal) {
  // The same setup runs twice: once with the correct hello and once with a one-bit change.
  for (bool good : {true, false}) {
    LoopbackServer server(&ss_, false);
    server.wrap = [](AsyncSocket* s) -> AsyncSocket* {
      return new AsyncSSLServerSocket(s);
    };
    // A plain socket, so the test plays the client side itself and sees the raw bytes.
    std::unique_ptr<AsyncSocket> client(NewSocket());
    SocketRecorder events(client.get());
    ASSERT_EQ(0, client->Connect(server.address()));
    ASSERT_TRUE(WaitUntil([&] { return events.connected(); }));
    std::string hello = kClientHello;
    if (!good)
      hello[10] ^= 0x40;
    ASSERT_EQ(72, client->Send(hello.data(), hello.size()));
    if (good) {
      // Waits for at least 79 bytes, then requires an exact match, so no extra byte may follow the
      // answer.
      ASSERT_TRUE(WaitUntil([&] { return events.received.size() >= 79; }));
      EXPECT_EQ(kServerHello, events.received);
      ASSERT_EQ(3, client->Send("abc", 3));
      ASSERT_TRUE(
          WaitUntil([&] { return server.recorder(0)->received == "abc"; }));
    } else {
      ASSERT_TRUE(WaitUntil([&] {
        return server.count() == 1 && server.recorder(0)->closed();
      }));
      EXPECT_EQ(0, server.recorder(0)->close_error);
      EXPECT_TRUE(events.received.empty());
    }
  }
}

// The SOCKS5 server side, driven by a raw client, message by message.
TEST_F(SocketAdapterTest, SocksServerHandshakes) {
  struct Row {
    const char* name;
    std::vector<std::string> send;  // pieces, each followed by a loop pass
    std::string reply;              // everything the client reads
    bool request;                   // the owner hears a CONNECT request
    bool closed;                    // the server side closes (error 0)
  } rows[] = {
      {"no auth, second method byte eaten with the greeting",
       {Bytes({5, 2, 0, 2}), Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x1f, 0x90})},
       Bytes({5, 0}), true, false},
      {"login accepted whatever the credentials",
       {Bytes({5, 1, 2}), Bytes({1, 1, 'u', 1, 'p'}),
        Bytes({5, 1, 0, 1, 10, 0, 0, 1, 1, 187})},
       Bytes({5, 2, 1, 0}), true, false},
      {"no methods offered",
       {Bytes({5, 0}), Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0, 80})},
       Bytes({5, 0xFF}), false, false},
      {"host name destinations refused",
       {Bytes({5, 1, 0}), Bytes({5, 1, 0, 3, 1, 'h', 0, 80})},
       Bytes({5, 0}), false, true},
      {"request split over three reads",
       {Bytes({5, 1}), Bytes({0, 5, 1, 0, 1}), Bytes({127, 0, 0, 1, 0, 80})},
       Bytes({5, 0}), true, false},
      {"wrong version", {Bytes({4, 1, 0})}, "", false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server(&ss_, false);
    std::vector<SocketAddress> requests;
    // Local slot holder for sigslot; it collects each destination the server adapter reports.
    struct Listener : sigslot::has_slots<> {
      std::vector<SocketAddress>* requests;
      void On(AsyncProxyServerSocket*, const SocketAddress& a) {
        requests->push_back(a);
      }
    } listener;
    listener.requests = &requests;
    // Captured by reference: listener and requests outlive every connection made in this
    // iteration.
    server.wrap = [&](AsyncSocket* s) -> AsyncSocket* {
      AsyncSocksProxyServerSocket* socks = new AsyncSocksProxyServerSocket(s);
      socks->SignalConnectRequest.connect(&listener, &Listener::On);
      return socks;
    };
    std::unique_ptr<AsyncSocket> client(NewSocket());
    SocketRecorder events(client.get());
    ASSERT_EQ(0, client->Connect(server.address()));
    ASSERT_TRUE(WaitUntil([&] { return events.connected() && server.count(); }));
    for (const std::string& piece : row.send) {
      ASSERT_EQ(static_cast<int>(piece.size()),
                client->Send(piece.data(), piece.size()));
      // Two loop passes after each piece: one for the server side to read it, one for any reply to
      // reach the client.
      ss_.Wait(50, true);
      ss_.Wait(20, true);
    }
    // The result is not asserted; a row with an empty reply passes at once, and the EXPECT_EQ
    // below decides.
    WaitUntil([&] { return events.received.size() >= row.reply.size(); });
    EXPECT_EQ(row.reply, events.received);
    EXPECT_EQ(row.request ? 1u : 0u, requests.size());
    EXPECT_EQ(row.closed, server.recorder(0)->closed());
    if (row.closed) {
      EXPECT_EQ(0, server.recorder(0)->close_error);
    }
  }
}

// A refused destination is answered with reply code 1 and the address.
TEST_F(SocketAdapterTest, SocksServerRefusalReply) {
  LoopbackServer server(&ss_, false);
  server.wrap = [](AsyncSocket* s) -> AsyncSocket* {
    return new AsyncSocksProxyServerSocket(s);
  };
  std::unique_ptr<AsyncSocket> client(NewSocket());
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(server.address()));
  ASSERT_TRUE(WaitUntil([&] { return events.connected() && server.count(); }));
  // Greeting and request go out in one send.
  std::string request =
      Bytes({5, 1, 0}) + Bytes({5, 1, 0, 1, 127, 0, 0, 1, 0x12, 0x34});
  client->Send(request.data(), request.size());
  ss_.Wait(50, true);
  ss_.Wait(50, true);
  // The cast holds because wrap above returns an AsyncSocksProxyServerSocket for each accepted
  // socket.
  auto* socks = static_cast<AsyncSocksProxyServerSocket*>(server.socket(0));
  socks->SendConnectResult(61, SocketAddress("10.1.2.3", 443));
  ASSERT_TRUE(WaitUntil([&] { return events.received.size() >= 12; }));
  // 12 bytes: the 2-byte answer to the greeting, then the 10-byte connect reply.
  EXPECT_EQ(Bytes({5, 0, 5, 1, 0, 1, 10, 1, 2, 3, 1, 187}), events.received);
}

// Relays every SOCKS5 request of the server adapter to its destination.
class SocksRelay : public sigslot::has_slots<> {
 public:
  explicit SocksRelay(PhysicalSocketServer* ss) : ss_(ss) {}

  // The wrapped socket is returned to the server, which keeps it; the relay only listens to its
  // signals.
  AsyncSocket* Wrap(AsyncSocket* raw) {
    AsyncSocksProxyServerSocket* socks = new AsyncSocksProxyServerSocket(raw);
    socks->SignalConnectRequest.connect(this, &SocksRelay::OnRequest);
    socks->SignalReadEvent.connect(this, &SocksRelay::OnRead);
    return socks;
  }

  int requests = 0;

 private:
  // Links the client and its new outgoing socket in peers_ in both directions, so OnRead can
  // forward either way; outgoing_ owns the new socket.
  void OnRequest(AsyncProxyServerSocket* client, const SocketAddress& dest) {
    ++requests;
    AsyncSocket* out = ss_->CreateAsyncSocket(SOCK_STREAM);
    peers_[client] = out;
    peers_[out] = client;
    outgoing_.emplace_back(out);
    out->SignalConnectEvent.connect(this, &SocksRelay::OnConnected);
    out->SignalReadEvent.connect(this, &SocksRelay::OnRead);
    out->SignalCloseEvent.connect(this, &SocksRelay::OnClose);
    dest_[out] = dest;
    // If Connect fails at once, the client gets a failure result right away; otherwise OnConnected
    // answers later.
    if (out->Connect(dest) != 0)
      client->SendConnectResult(-1, dest);
  }
  // Reports success with the destination the client asked for, looked up in dest_.
  void OnConnected(AsyncSocket* out) {
    static_cast<AsyncProxyServerSocket*>(peers_[out])
        ->SendConnectResult(0, dest_[out]);
  }
  // operator[] adds a null entry for a socket with no partner yet; the null check then drops the
  // event.
  void OnRead(AsyncSocket* from) {
    AsyncSocket* to = peers_[from];
    if (!to)
      return;
    char buffer[4096];
    // Drains at most 100 reads of 4096 bytes per event, stopping on 0 or on -1 (nothing left or
    // blocking).
    for (int i = 0; i < 100; ++i) {
      int n = from->Recv(buffer, sizeof(buffer));
      if (n <= 0)
        break;
      to->Send(buffer, n);
    }
  }
  // Only outgoing sockets are connected to OnClose; closing the client side lets curl see the end
  // of the answer.
  void OnClose(AsyncSocket* out, int) {
    if (AsyncSocket* client = peers_[out])
      client->Close();
  }

  PhysicalSocketServer* ss_;
  std::map<AsyncSocket*, AsyncSocket*> peers_;
  std::map<AsyncSocket*, SocketAddress> dest_;
  std::vector<std::unique_ptr<AsyncSocket>> outgoing_;
};

// A tiny HTTP server: one fixed answer per connection, then close.
class HttpAnswer : public sigslot::has_slots<> {
 public:
  explicit HttpAnswer(PhysicalSocketServer* ss) : server_(ss, false) {
    // Returns the accepted socket unwrapped, only adding OnRead to it.
    server_.wrap = [this](AsyncSocket* s) {
      s->SignalReadEvent.connect(this, &HttpAnswer::OnRead);
      return s;
    };
  }
  SocketAddress address() const { return server_.address(); }

 private:
  void OnRead(AsyncSocket* s) {
    char buffer[4096];
    int n = s->Recv(buffer, sizeof(buffer));
    // Answers once a read holds the blank line that ends the headers; the answer goes out and the
    // socket is closed.
    if (n > 0 && std::string(buffer, n).find("\r\n\r\n") != std::string::npos) {
      // Content-Length 13 matches "through socks": 7 + 1 + 5 characters.
      const char answer[] =
          "HTTP/1.0 200 OK\r\nContent-Length: 13\r\n\r\nthrough socks";
      // sizeof counts the terminating NUL, hence the minus one.
      s->Send(answer, sizeof(answer) - 1);
      s->Close();
    }
  }
  LoopbackServer server_;
};

// curl speaks SOCKS5 to our server adapter, which the relay connects on.
TEST_F(SocketAdapterTest, CurlThroughSocksServerAdapter) {
  RK_REQUIRE_PROGRAM("curl");
  HttpAnswer http(&ss_);
  SocksRelay relay(&ss_);
  LoopbackServer socks(&ss_, false);
  socks.wrap = [&](AsyncSocket* s) { return relay.Wrap(s); };

  // Two runs: without credentials, and with --proxy-user so curl offers the login method.
  for (const char* user : {"", "someone:secret"}) {
    SCOPED_TRACE(user);
    PeerProcess curl;
    std::vector<std::string> argv = {
        "curl", "-sS", "--max-time", "10", "--socks5",
        socks.address().ToString(),
        "http://" + http.address().ToString() + "/file"};
    if (*user) {
      argv.push_back("--proxy-user");
      argv.push_back(user);
    }
    ASSERT_TRUE(curl.Start(argv));
    // While curl runs, the loop is pumped every 10 ms, since the relay and both servers live on
    // ss_; the 15 s limit is above curl's own 10 s.
    EXPECT_EQ(0, curl.Wait(15000, [this] { ss_.Wait(10, true); })) << curl.Errors();
    EXPECT_EQ("through socks", curl.Output());
  }
  // One CONNECT request per curl run.
  EXPECT_EQ(2, relay.requests);
}

// Everything passes unchanged; sent and received bytes are logged.
TEST_F(SocketAdapterTest, LoggingAdapterPassesThrough) {
  LoopbackServer server(&ss_, true);
  std::unique_ptr<LoggingSocketAdapter> client(
      new LoggingSocketAdapter(NewSocket(), LS_VERBOSE, "test", true));
  SocketRecorder events(client.get());
  ASSERT_EQ(0, client->Connect(server.address()));
  ASSERT_TRUE(WaitUntil([&] { return events.connected(); }));
  ASSERT_EQ(4, client->Send("echo", 4));
  ASSERT_TRUE(WaitUntil([&] { return events.received == "echo"; }));
  // Close goes through the adapter and must leave the socket closed.
  EXPECT_EQ(0, client->Close());
  EXPECT_EQ(Socket::CS_CLOSED, client->GetState());
}

}  // namespace
}  // namespace talk_base
