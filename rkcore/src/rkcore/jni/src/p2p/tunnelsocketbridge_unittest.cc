// ctest-labels: remote
// The tunnel-to-socket bridge on its own: a full buffer holds read events and
// serves them once the socket took the bytes; a socket that takes part keeps
// the rest in front; a socket that takes nothing is tried as often as the
// owner allows; a released bridge moves nothing.

#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"

namespace {

using sessionpipe::testing::TestTunnelStream;

std::string Held(const TunnelSocketBridge& bridge) {
  return std::string(bridge.to_socket_data(), bridge.to_socket_length());
}

TEST(TunnelSocketBridge, AFullBufferHoldsReadsUntilTheSocketTakesTheBytes) {
  TestTunnelStream stream;
  stream.SetOpen();
  const std::string big(TunnelSocketBridge::kBufferSize + 100, 'x');
  stream.Feed(big);
  TunnelSocketBridge bridge(1);
  bool held = true;
  EXPECT_EQ(talk_base::SR_SUCCESS, bridge.ReadStream(&stream, &held));
  EXPECT_FALSE(held);
  EXPECT_EQ(TunnelSocketBridge::kBufferSize, bridge.to_socket_length());
  // Full: nothing read, the event held, twice.
  EXPECT_EQ(talk_base::SR_BLOCK, bridge.ReadStream(&stream, &held));
  EXPECT_TRUE(held);
  EXPECT_EQ(talk_base::SR_BLOCK, bridge.ReadStream(&stream, &held));
  EXPECT_TRUE(bridge.HasHeldReads());
  EXPECT_EQ(100u, stream.readable());

  size_t taken_total = 0;
  EXPECT_TRUE(bridge.SendToSocket(
      [](const char*, size_t length) { return static_cast<int>(length); },
      [&](size_t n) { taken_total += n; }));
  EXPECT_EQ(TunnelSocketBridge::kBufferSize, taken_total);
  // Each later read serves one held event.
  EXPECT_EQ(talk_base::SR_SUCCESS, bridge.ReadStream(&stream, &held));
  EXPECT_TRUE(bridge.HasHeldReads());
  EXPECT_EQ(100u, bridge.to_socket_length());
  EXPECT_EQ(talk_base::SR_BLOCK, bridge.ReadStream(&stream, &held));
  EXPECT_FALSE(held);
  EXPECT_FALSE(bridge.HasHeldReads());
}

// What a socket answers, send by send, and what the bridge keeps.
TEST(TunnelSocketBridge, RefusedAndZeroSendsKeepTheRestInFront) {
  struct Case {
    const char* name;
    int zero_retries;
    std::vector<int> answers;  // per send; past the end: all taken
    bool all;
    std::string left;
    int sends;
  } cases[] = {
      {"all at once", 1, {}, true, "", 1},
      {"in two parts", 1, {4}, true, "", 2},
      {"part then refusal", 1, {4, -1}, false, "456789", 2},
      {"a zero refuses at once", 1, {3, 0}, false, "3456789", 2},
      {"zeros tried up to the limit", 3, {0, 0, 5}, true, "", 4},
      {"too many zeros", 3, {0, 0, 0}, false, "0123456789", 3},
      {"a taken part resets the zeros", 2, {0, 2, 0, 3}, true, "", 5},
  };
  for (const Case& c : cases) {
    TestTunnelStream stream;
    stream.SetOpen();
    stream.Feed("0123456789");
    TunnelSocketBridge bridge(c.zero_retries);
    ASSERT_EQ(talk_base::SR_SUCCESS, bridge.ReadStream(&stream)) << c.name;
    int sends = 0;
    std::string delivered;
    bool all = bridge.SendToSocket(
        [&](const char* data, size_t length) {
          int answer = sends < static_cast<int>(c.answers.size())
                           ? c.answers[sends]
                           : static_cast<int>(length);
          ++sends;
          if (answer > 0)
            delivered.append(data, static_cast<size_t>(answer));
          return answer;
        },
        [](size_t) {});
    EXPECT_EQ(c.all, all) << c.name;
    EXPECT_EQ(c.left, Held(bridge)) << c.name;
    EXPECT_EQ(c.sends, sends) << c.name;
    EXPECT_EQ("0123456789", delivered + Held(bridge)) << c.name;
  }
}

TEST(TunnelSocketBridge, ToStreamTakesWhatFitsAndAReleasedBridgeMovesNothing) {
  TestTunnelStream stream;
  stream.SetOpen();
  stream.write_room = 3;
  TunnelSocketBridge bridge(8);
  const std::string big(TunnelSocketBridge::kBufferSize + 1, 'y');
  EXPECT_EQ(TunnelSocketBridge::kBufferSize,
            bridge.AppendToStream(big.data(), big.size()));
  size_t written = 0;
  int error = 0;
  EXPECT_EQ(talk_base::SR_BLOCK,
            bridge.FlushToStream(&stream, &written, &error));
  EXPECT_EQ(3u, written);
  EXPECT_EQ(TunnelSocketBridge::kBufferSize - 3, bridge.to_stream_length());

  bridge.Reset();
  EXPECT_TRUE(bridge.to_stream_empty());
  bridge.Release();
  EXPECT_TRUE(bridge.released());
  EXPECT_EQ(0u, bridge.AppendToStream("abc", 3));
  EXPECT_EQ(talk_base::SR_SUCCESS,
            bridge.FlushToStream(&stream, &written, &error));
  EXPECT_EQ(0u, written);
  stream.Feed("abc");
  EXPECT_EQ(talk_base::SR_ERROR, bridge.ReadStream(&stream));
  EXPECT_EQ(0u, bridge.to_socket_free());
  EXPECT_TRUE(bridge.SendToSocket(
      [](const char*, size_t) -> int {
        ADD_FAILURE() << "a released bridge sent";
        return 0;
      },
      [](size_t) {}));
}

}  // namespace
