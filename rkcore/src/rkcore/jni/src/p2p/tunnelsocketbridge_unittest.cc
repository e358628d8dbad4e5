// ctest-labels: remote
// The tunnel-to-socket bridge on its own: a full buffer holds read events and
// serves them once the socket took the bytes; a socket that takes part keeps
// the rest in front; a socket that takes nothing is tried as often as the
// owner allows; a released bridge moves nothing. And the tunnels a bridge
// carries, as SetTunnelNoDelay sets them.

#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/session/tunnel/tunneltest_testutil.h"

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

// Both ends set by SetTunnelNoDelay: a data segment is acknowledged as it
// arrives, so by the time its reader sees the bytes the acknowledgement has
// left. By default it waits up to 100 ms for a second segment, which holds a
// one-way transfer whenever it carries the reader's reopened window.
TEST(TunnelNoDelay, EachDataSegmentIsAcknowledgedAsItArrives) {
  sessionpipe::testing::PseudoTcpLink link;
  link.no_delay = true;
  link.report_route = true;
  ASSERT_TRUE(link.Open());
  ASSERT_TRUE(link.Join());
  talk_base::StreamInterface* ends[2] = {link.requesting_stream(),
                                         link.serving_stream()};
  ASSERT_TRUE(sessionpipe::testing::PumpUntil([&] {
    return ends[0]->GetState() == talk_base::SS_OPEN &&
           ends[1]->GetState() == talk_base::SS_OPEN;
  }));
  cricket::testing::LinkedChannel* channel =
      cricket::testing::TunnelChannelOf(link.requesting_session());
  ASSERT_NE(nullptr, channel);
  // Whatever the opening still owes goes out first.
  sessionpipe::testing::ServeFor(300);
  const std::string bytes(10, 'x');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    talk_base::StreamInterface* writer = ends[round % 2];
    talk_base::StreamInterface* reader = ends[1 - round % 2];
    const int before = channel->link()->carried();
    size_t written = 0;
    int error = 0;
    ASSERT_EQ(talk_base::SR_SUCCESS,
              writer->Write(bytes.data(), bytes.size(), &written, &error));
    ASSERT_EQ(bytes.size(), written);
    std::string got;
    ASSERT_TRUE(sessionpipe::testing::PumpUntil([&] {
      char buffer[64];
      size_t n = 0;
      if (reader->Read(buffer, sizeof(buffer), &n, &error) ==
          talk_base::SR_SUCCESS)
        got.append(buffer, n);
      return got.size() >= bytes.size();
    }));
    EXPECT_EQ(bytes, got);
    EXPECT_EQ(before + 2, channel->link()->carried())
        << "the segment and its acknowledgement";
  }
}

}  // namespace
