// ctest-labels: realpeer
// AsyncSocksProxySocket against microsocks on loopback, and against a raw
// server that sends what a good one never would.
#include <errno.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "talk/base/cryptstring_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/socketadapters.h"

namespace talk_base {
namespace {

std::string Bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list)
    s.push_back(static_cast<char>(b));
  return s;
}

class SocksProxyTest : public testing::Test {
 protected:
  std::unique_ptr<AsyncSocksProxySocket> NewClient(const SocketAddress& proxy,
                                                   const std::string& user,
                                                   const std::string& pass) {
    return std::unique_ptr<AsyncSocksProxySocket>(new AsyncSocksProxySocket(
        ss_.CreateAsyncSocket(SOCK_STREAM), proxy, user, Secret(pass)));
  }

  PhysicalSocketServer ss_;
};

// microsocks with and without a login, to an IPv4 address and to a host
// name the proxy resolves; a wrong password is refused with EACCES.
TEST_F(SocksProxyTest, ThroughMicrosocks) {
  RK_REQUIRE_PROGRAM("microsocks");
  // The proxy resolves "localhost" itself, and a standard /etc/hosts maps it
  // to ::1 as well as 127.0.0.1: the echo server answers on both, at one
  // port (another until one is free in both families; a host without IPv6
  // loopback gets only 127.0.0.1 from the name).
  std::unique_ptr<LoopbackServer> echo;
  for (int attempt = 0; attempt < 20 && !echo; ++attempt) {
    echo.reset(new LoopbackServer(&ss_, true));
    int error = echo->ListenOnIpv6LoopbackToo();
    if (error == EADDRINUSE)
      echo.reset();
    else
      ASSERT_TRUE(error == 0 || error == EADDRNOTAVAIL ||
                  error == EAFNOSUPPORT)
          << strerror(error);
  }
  ASSERT_TRUE(echo) << "no port free on both loopback addresses";
  const int echo_port = echo->address().port();

  struct Row {
    std::vector<std::string> proxy_login;
    const char* user;
    const char* pass;
    SocketAddress dest;
    int close_error;  // -1: the tunnel must work
  } rows[] = {
      {{}, "", "", SocketAddress("127.0.0.1", echo_port), -1},
      {{}, "", "", SocketAddress("localhost", echo_port), -1},
      {{"bob", "pw-1"}, "bob", "pw-1", SocketAddress("127.0.0.1", echo_port), -1},
      {{"bob", "pw-1"}, "bob", "pw-1", SocketAddress("localhost", echo_port), -1},
      {{"bob", "pw-1"}, "bob", "wrong", SocketAddress("127.0.0.1", echo_port),
       EACCES},
      // The proxy insists on a login the client cannot give.
      {{"bob", "pw-1"}, "", "", SocketAddress("127.0.0.1", echo_port), 0},
  };
  PeerProcess proxy;
  std::vector<std::string> running;
  int port = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.user) + " " + row.dest.ToString());
    if (port == 0 || running != row.proxy_login) {
      port = StartProxyPeer(&proxy, "microsocks", row.proxy_login);
      ASSERT_NE(0, port) << proxy.Errors();
      running = row.proxy_login;
    }
    auto client = NewClient(SocketAddress("127.0.0.1", port), row.user,
                            row.pass);
    SocketRecorder events(client.get());
    ASSERT_EQ(0, client->Connect(row.dest));
    EXPECT_EQ(-1, client->Send("x", 1));
    ASSERT_TRUE(WaitFor(&ss_, [&] {
      return events.connected() || events.closed();
    }, 10000));
    if (row.close_error >= 0) {
      EXPECT_FALSE(events.connected());
      EXPECT_EQ(row.close_error, events.close_error);
      EXPECT_EQ(EACCES, client->GetError());
      EXPECT_EQ(Socket::CS_CLOSED, client->GetState());
      continue;
    }
    ASSERT_TRUE(events.connected()) << events.close_error;
    EXPECT_EQ(Socket::CS_CONNECTED, client->GetState());
    EXPECT_EQ(row.dest, client->GetRemoteAddress());
    ASSERT_EQ(5, client->Send("socks", 5));
    EXPECT_TRUE(WaitFor(&ss_, [&] { return events.received == "socks"; }));
  }
}

// What the client sends, and how it reads odd replies, against a raw
// server: each row is the server's answers in pieces after the client's
// greeting (and login or request).
TEST_F(SocksProxyTest, RawServerConversations) {
  struct Step {
    std::string expect;  // what the client must have sent before this reply
    std::string reply;   // sent in one piece
  };
  struct Row {
    const char* name;
    const char* user;
    SocketAddress dest;
    std::vector<Step> steps;
    int close_error;   // -1: connected
    std::string data;  // bytes the owner reads after connecting
  } rows[] = {
      {"host name request, reply split after four bytes, data behind it", "",
       SocketAddress("relay.example", 443),
       {{Bytes({5, 1, 0}), Bytes({5, 0})},
        {Bytes({5, 1, 0, 3, 13}) + "relay.example" + Bytes({1, 187}),
         Bytes({5, 0, 0, 1})},
        {"", Bytes({10, 0, 0, 1, 0, 80}) + "early"}},
       -1, "early"},
      {"bound address given as a name", "", SocketAddress("10.1.2.3", 80),
       {{Bytes({5, 1, 0}), Bytes({5, 0})},
        {Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
         Bytes({5, 0, 0, 3, 4}) + "host" + Bytes({0, 80})}},
       -1, ""},
      {"method 2 without a user name sends an empty login", "",
       SocketAddress("10.1.2.3", 80),
       {{Bytes({5, 1, 0}), Bytes({5, 2})},
        {Bytes({1, 0, 0}), Bytes({1, 1})}},
       EACCES, ""},
      {"login sent with user and password", "user",
       SocketAddress("10.1.2.3", 80),
       {{Bytes({5, 2, 0, 2}), Bytes({5, 2})},
        {Bytes({1, 4}) + "user" + Bytes({4}) + "pass", Bytes({1, 0})},
        {Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
         Bytes({5, 0, 0, 4}) + std::string(16, '\0') + Bytes({0, 80})}},
       -1, ""},
      {"no acceptable method", "", SocketAddress("10.1.2.3", 80),
       {{Bytes({5, 1, 0}), Bytes({5, 0xFF})}}, 0, ""},
      {"wrong version", "", SocketAddress("10.1.2.3", 80),
       {{Bytes({5, 1, 0}), Bytes({4, 0})}}, 0, ""},
      {"connection refused by the proxy", "", SocketAddress("10.1.2.3", 80),
       {{Bytes({5, 1, 0}), Bytes({5, 0})},
        {Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}),
         Bytes({5, 5, 0, 1, 0, 0, 0, 0, 0, 0})}},
       0, ""},
      {"unknown address type", "", SocketAddress("10.1.2.3", 80),
       {{Bytes({5, 1, 0}), Bytes({5, 0})},
        {Bytes({5, 1, 0, 1, 10, 1, 2, 3, 0, 80}), Bytes({5, 0, 0, 9, 0, 0})}},
       0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server(&ss_, false);
    auto client = NewClient(server.address(), row.user, *row.user ? "pass" : "");
    SocketRecorder events(client.get());
    ASSERT_EQ(0, client->Connect(row.dest));
    ASSERT_TRUE(WaitFor(&ss_, [&] { return server.count() == 1; }));
    std::string sent;
    for (const Step& step : row.steps) {
      sent += step.expect;
      ASSERT_TRUE(WaitFor(&ss_, [&] {
        return server.recorder(0)->received.size() >= sent.size();
      }));
      EXPECT_EQ(sent, server.recorder(0)->received);
      ASSERT_EQ(static_cast<int>(step.reply.size()),
                server.socket(0)->Send(step.reply.data(), step.reply.size()));
      ss_.Wait(30, true);
      ss_.Wait(30, true);
    }
    ASSERT_TRUE(WaitFor(&ss_, [&] {
      return events.connected() || events.closed();
    }));
    if (row.close_error >= 0) {
      EXPECT_FALSE(events.connected());
      EXPECT_EQ(row.close_error, events.close_error);
      continue;
    }
    EXPECT_TRUE(events.connected());
    EXPECT_TRUE(WaitFor(&ss_, [&] { return events.received == row.data; }));
  }
}

// Credentials and names that do not fit the one-byte lengths are refused
// before anything is sent for them.
TEST_F(SocksProxyTest, OverlongFieldsAreRefused) {
  struct Row {
    std::string user;
    SocketAddress dest;
    std::string method;  // the server's choice
    int close_error;
  } rows[] = {
      {std::string(256, 'u'), SocketAddress("10.0.0.1", 80), Bytes({5, 2}),
       EACCES},
      {"", SocketAddress(std::string(256, 'h'), 80), Bytes({5, 0}), 0},
  };
  for (const Row& row : rows) {
    LoopbackServer server(&ss_, false);
    auto client = NewClient(server.address(), row.user, "p");
    SocketRecorder events(client.get());
    ASSERT_EQ(0, client->Connect(row.dest));
    ASSERT_TRUE(WaitFor(&ss_, [&] {
      return server.count() == 1 && !server.recorder(0)->received.empty();
    }));
    size_t greeting = server.recorder(0)->received.size();
    server.socket(0)->Send(row.method.data(), row.method.size());
    ASSERT_TRUE(WaitFor(&ss_, [&] { return events.closed(); }));
    EXPECT_EQ(row.close_error, events.close_error);
    ss_.Wait(30, true);
    EXPECT_EQ(greeting, server.recorder(0)->received.size());
  }
}

}  // namespace
}  // namespace talk_base
