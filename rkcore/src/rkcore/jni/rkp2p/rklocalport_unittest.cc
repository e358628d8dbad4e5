// ctest-labels: threads
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkbaseport.h"
#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"
#include "testsupport/latch.h"

namespace RKP2P {
namespace {

// What one port reported, from whichever thread raised it.
struct Events : public sigslot::has_slots<> {
  explicit Events(RKBasePort* port) {
    port->SignalPortBind.connect(this, &Events::OnBind);
    port->SignalPortEstablished.connect(this, &Events::OnEstablished);
    port->SignalPortRead.connect(this, &Events::OnRead);
    port->SignalPortClose.connect(this, &Events::OnClose);
  }
  void OnBind(int port) { binds.push_back(port); }
  void OnEstablished() { established.CountDown(); }
  void OnRead(RKBasePort*, const char* data, int length) {
    std::lock_guard<std::mutex> lock(mu);
    largest = std::max(largest, length);
    bytes.append(data, length);
  }
  void OnClose() {
    std::lock_guard<std::mutex> lock(mu);
    ++closes;
  }
  size_t received() {
    std::lock_guard<std::mutex> lock(mu);
    return bytes.size();
  }
  std::vector<int> binds;
  rktest::Latch established;
  std::mutex mu;
  std::string bytes;
  int largest = 0;
  int closes = 0;
};

class RKLocalPortTest : public ::testing::Test {
  UDTLibrary udt_;
};

TEST_F(RKLocalPortTest, BindSignals) {
  RKLocalPort listener(true);
  Events l(&listener);
  ASSERT_TRUE(listener.StartPort("127.0.0.1", 0));
  ASSERT_EQ(1u, l.binds.size());
  EXPECT_NE(0, l.binds[0]);  // the port the system chose
  EXPECT_EQ(l.binds[0], listener.LocalPort());

  RKLocalPort connector(false);
  Events c(&connector);
  ASSERT_TRUE(connector.StartPort("127.0.0.1", 0));
  EXPECT_EQ(std::vector<int>{0}, c.binds);

  // An address this host does not have cannot be bound.
  RKLocalPort foreign(true);
  Events f(&foreign);
  EXPECT_FALSE(foreign.StartPort("192.0.2.1", 0));
  EXPECT_TRUE(f.binds.empty());
  EXPECT_EQ(0, foreign.WriteToPort("x", 0));
  EXPECT_EQ(-1, foreign.WriteToPort("x", 1));
}

// Bytes flow both ways without framing: small writes may merge, a large one
// arrives in pieces of at most 65536 bytes, in order.
TEST_F(RKLocalPortTest, StreamBothWays) {
  RKLocalPort listener(true);
  Events l(&listener);
  ASSERT_TRUE(listener.StartPort("127.0.0.1", 0));
  listener.AcceptPeer();
  RKLocalPort connector(false);
  Events c(&connector);
  ASSERT_TRUE(connector.StartPort("127.0.0.1", 0));
  connector.ConnectToPeer("127.0.0.1", l.binds[0]);
  ASSERT_TRUE(l.established.Wait(60000));
  ASSERT_TRUE(c.established.Wait(60000));

  std::string expected;
  for (int i = 0; i < 3; ++i) {
    std::string ten(10, static_cast<char>('a' + i));
    ASSERT_EQ(10, connector.WriteToPort(ten.data(), 10));
    expected += ten;
  }
  std::string big(100000 + 2000000, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>(i % 253);
  ASSERT_EQ(static_cast<int>(big.size()),
            connector.WriteToPort(big.data(), static_cast<int>(big.size())));
  expected += big;
  ASSERT_EQ(5, listener.WriteToPort("reply", 5));
  ASSERT_TRUE(rktest::PollUntil(
      [&] { return l.received() == expected.size(); }, 60000));
  ASSERT_TRUE(rktest::PollUntil([&] { return c.received() == 5; }, 60000));
  {
    std::lock_guard<std::mutex> lock(l.mu);
    EXPECT_TRUE(l.bytes == expected);
    EXPECT_LE(l.largest, 65536);
  }
  // Closing one end ends the other's receive loop.
  connector.ClosePort();
  ASSERT_TRUE(rktest::PollUntil(
      [&] {
        std::lock_guard<std::mutex> lock(l.mu);
        return l.closes == 1;
      },
      60000));
  listener.ClosePort();
}

// Closing a listener that still waits for its peer ends the accept without
// a close report; closing a connector whose connect never completes returns.
TEST_F(RKLocalPortTest, CloseWhileWaiting) {
  RKLocalPort listener(true);
  Events l(&listener);
  ASSERT_TRUE(listener.StartPort("127.0.0.1", 0));
  listener.AcceptPeer();
  listener.ClosePort();
  EXPECT_EQ(0, l.closes);

  RKLocalPort connector(false);
  Events c(&connector);
  connector.StartPort("127.0.0.1", 0);
  connector.ConnectToPeer("127.0.0.1", 9);  // nobody listens
  connector.ClosePort();
  EXPECT_FALSE(c.established.done());
}

}  // namespace
}  // namespace RKP2P
