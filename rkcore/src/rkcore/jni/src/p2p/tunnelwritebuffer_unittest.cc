// ctest-labels: remote
#include "rkcore/src/rkcore/jni/src/p2p/tunnelwritebuffer.h"

#include <string>

#include <gtest/gtest.h>

#include "talk/base/fifobuffer.h"
#include "talk/base/logcapture_testutil.h"

namespace {

std::string Drain(talk_base::FifoBuffer* f) {
  std::string out;
  char buf[4096];
  size_t n = 0;
  while (f->Read(buf, sizeof(buf), &n, nullptr) == talk_base::SR_SUCCESS)
    out.append(buf, n);
  return out;
}

// The buffer never takes more than its free space; a blocked stream keeps
// the rest at the front in order; once the stream takes bytes again the rest
// follows and nothing is lost or repeated.
TEST(TunnelWriteBuffer, NeverOverrunsAndKeepsOrderAcrossBlocks) {
  talk_base::FifoBuffer tunnel(1000);
  TunnelWriteBuffer b;
  std::string local(70000, '\0');
  for (size_t i = 0; i < local.size(); ++i)
    local[i] = static_cast<char>(i * 13);
  size_t taken = b.Append(local.data(), local.size());
  EXPECT_EQ(TunnelWriteBuffer::kCapacity, taken);
  EXPECT_EQ(0u, b.free());
  EXPECT_EQ(0u, b.Append("more", 4));

  std::string arrived;
  size_t fed = taken;
  for (int round = 0; round < 200 && arrived.size() < local.size(); ++round) {
    size_t written = 0;
    int error = 0;
    talk_base::StreamResult r = b.Flush(&tunnel, &written, &error);
    EXPECT_TRUE(r == talk_base::SR_SUCCESS || r == talk_base::SR_BLOCK);
    EXPECT_EQ(r == talk_base::SR_SUCCESS, b.empty());
    arrived += Drain(&tunnel);
    if (fed < local.size())
      fed += b.Append(local.data() + fed, local.size() - fed);
  }
  EXPECT_EQ(local.size(), arrived.size());
  EXPECT_TRUE(local == arrived) << "bytes lost, repeated or reordered";
}

// End of stream or an error on write closes the buffer: later local bytes
// are dropped with a log, until a new connection resets it.
TEST(TunnelWriteBuffer, DropsLocalBytesAfterTheTunnelIsGone) {
  talk_base::FifoBuffer tunnel(10);
  TunnelWriteBuffer b;
  ASSERT_EQ(20u, b.Append("0123456789abcdefghij", 20));
  tunnel.Close();
  size_t written = 0;
  int error = 0;
  EXPECT_NE(talk_base::SR_SUCCESS, b.Flush(&tunnel, &written, &error));
  EXPECT_EQ(0u, written);
  EXPECT_TRUE(b.closed());
  EXPECT_EQ(20u, b.length());
  talk_base::LogCapture log;
  EXPECT_EQ(0u, b.Append("late", 4));
  EXPECT_NE(std::string::npos, log.text().find("dropping 4 local bytes"));
  b.Reset();
  EXPECT_FALSE(b.closed());
  EXPECT_TRUE(b.empty());
  EXPECT_EQ(4u, b.Append("next", 4));
}

// A stream that answers success but takes nothing counts as blocked: the
// flush returns instead of spinning, and the bytes stay.
class TakesNothingStream : public talk_base::StreamInterface {
 public:
  talk_base::StreamState GetState() const override { return talk_base::SS_OPEN; }
  talk_base::StreamResult Read(void*, size_t, size_t* read, int*) override {
    if (read) *read = 0;
    return talk_base::SR_BLOCK;
  }
  talk_base::StreamResult Write(const void*, size_t, size_t* written,
                                int*) override {
    ++writes;
    if (written) *written = 0;
    return talk_base::SR_SUCCESS;
  }
  void Close() override {}
  int writes = 0;
};

TEST(TunnelWriteBuffer, AStreamTakingNothingCountsAsBlocked) {
  TakesNothingStream tunnel;
  TunnelWriteBuffer b;
  ASSERT_EQ(5u, b.Append("hello", 5));
  size_t written = 1;
  int error = 0;
  EXPECT_EQ(talk_base::SR_BLOCK, b.Flush(&tunnel, &written, &error));
  EXPECT_EQ(0u, written);
  EXPECT_EQ(1, tunnel.writes);
  EXPECT_EQ(5u, b.length());
  EXPECT_FALSE(b.closed());
}

}  // namespace
