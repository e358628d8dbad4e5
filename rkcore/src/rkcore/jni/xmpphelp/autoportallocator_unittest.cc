#include "rkcore/src/rkcore/jni/xmpphelp/autoportallocator.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/network.h"
#include "talk/xmpp/xmppclient_testutil.h"

namespace {

// Lets the test hand the allocator an answer the service never sends (one
// with a relay token).
class TestAllocator : public AutoPortAllocator {
 public:
  explicit TestAllocator(talk_base::NetworkManager* manager)
      : AutoPortAllocator(manager, "veridiza_zuroz") {}
  using AutoPortAllocator::OnJingleInfo;
};

// The service's hosts for one test, back to the built-in values after.
class ScopedHosts {
 public:
  ScopedHosts(const char* stun, const char* relay) {
    setenv("RK_CORE_STUN_HOST", stun, 1);
    setenv("RK_CORE_RELAY_HOST", relay, 1);
  }
  ~ScopedHosts() {
    unsetenv("RK_CORE_STUN_HOST");
    unsetenv("RK_CORE_RELAY_HOST");
  }
};

std::vector<std::string> Stun(const AutoPortAllocator& a) {
  std::vector<std::string> out;
  for (const talk_base::SocketAddress& address : a.stun_hosts())
    out.push_back(address.ToString());
  return out;
}

TEST(AutoPortAllocator, BuiltInHostsAreTheService) {
  EXPECT_EQ("stun.rokva.com", AutoPortAllocator::StunHost());
  EXPECT_EQ("relay.rokva.com", AutoPortAllocator::RelayHost());
  talk_base::BasicNetworkManager network;
  AutoPortAllocator allocator(&network, "veridiza_zuroz");
  ASSERT_EQ(1u, allocator.stun_hosts().size());
  // Unresolved: the name travels to the sessions' STUN ports.
  EXPECT_EQ("stun.rokva.com", allocator.stun_hosts()[0].hostname());
  EXPECT_EQ(53, allocator.stun_hosts()[0].port());
  EXPECT_TRUE(allocator.relay_hosts().empty());
  EXPECT_EQ("veridiza_zuroz", allocator.user_agent());
}

// Whatever the answer holds, the STUN list is the service's host at 53 and
// the relay list its relay host at 80; only a token that is not empty is
// kept.
TEST(AutoPortAllocator, AnswersOnlyRefreshTheFixedEndpointsAndKeepAToken) {
  ScopedHosts hosts("10.99.0.1", "relay.test");
  talk_base::BasicNetworkManager network;
  TestAllocator allocator(&network);
  const std::vector<std::string> stun = {"10.99.0.1:53"};
  EXPECT_EQ(stun, Stun(allocator));
  const struct {
    const char* token;
    std::vector<std::string> relays;
    std::vector<talk_base::SocketAddress> stun;
    const char* expected_token;
  } answers[] = {
      {"", {}, {}, ""},
      {"t1", {"other:1234"}, {talk_base::SocketAddress("10.0.0.9", 3478)}, "t1"},
      {"", {"x", "y"}, {talk_base::SocketAddress("10.0.0.8", 19302)}, "t1"},
      {"t2", {}, {}, "t2"},
  };
  for (const auto& a : answers) {
    allocator.OnJingleInfo(a.token, a.relays, a.stun);
    EXPECT_EQ(stun, Stun(allocator));
    EXPECT_EQ(std::vector<std::string>({"relay.test:80"}), allocator.relay_hosts());
    EXPECT_EQ(a.expected_token, allocator.relay_token());
  }
}

class AutoPortAllocatorQuery : public ::testing::Test,
                               public buzz::testing::FakeClientFixture {};

// SetXmppClient asks the server at once; its answer (STUN records and all)
// changes no endpoint but brings the relay entry.
TEST_F(AutoPortAllocatorQuery, AsksTheServerAndTakesTheFixedRelayEntry) {
  ScopedHosts hosts("stun.test", "relay.test");
  SignIn();
  talk_base::BasicNetworkManager network;
  AutoPortAllocator allocator(&network, "veridiza_zuroz");
  socket->TakeWritten();
  allocator.SetXmppClient(client);
  Pump();
  const std::string sent = socket->TakeWritten();
  ASSERT_NE(std::string::npos, sent.find("<query xmlns=\"classic:jingleinfo\"/>")) << sent;
  const size_t at = sent.find("id=\"");
  ASSERT_NE(std::string::npos, at);
  const std::string id = sent.substr(at + 4, sent.find('"', at + 4) - at - 4);
  socket->Receive("<iq type='result' id='" + id +
                  "'><query xmlns='classic:jingleinfo'><p2p><server>"
                  "stun.ip=10.0.0.1,stun.port=3478</server></p2p></query></iq>");
  Pump();
  EXPECT_EQ(std::vector<std::string>({"stun.test:53"}), Stun(allocator));
  EXPECT_EQ(std::vector<std::string>({"relay.test:80"}), allocator.relay_hosts());
  EXPECT_EQ("", allocator.relay_token());
}

}  // namespace
