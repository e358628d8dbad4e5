// ctest-labels: remote
#include "rkcore/src/rkcore/jni/src/p2p/streambuffer.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace {

// Chunks come out oldest first, whole and unchanged; empty pushes keep
// nothing; popping an empty queue leaves the length alone; chunks still held
// at destruction are freed (ASan's leak check guards that).
TEST(StreamBuffer, KeepsChunksInOrder) {
  streambuffer q;
  const std::string chunks[] = {"first", std::string(65536, 'x'),
                                std::string("a\0b", 3)};
  EXPECT_EQ(-1, q.PushBuffer(nullptr, 5));
  EXPECT_EQ(-1, q.PushBuffer("abc", 0));
  EXPECT_TRUE(q.Empty());
  int n = 0;
  for (const std::string& c : chunks)
    EXPECT_EQ(++n, q.PushBuffer(c.data(), c.size()));
  EXPECT_EQ(5u, q.FrontLength());
  for (const std::string& c : chunks) {
    size_t len = 0;
    std::unique_ptr<char[]> got(q.PopBuffer(len));
    ASSERT_TRUE(got != nullptr);
    EXPECT_TRUE(std::string(got.get(), len) == c);
  }
  size_t len = 77;
  EXPECT_EQ(nullptr, q.PopBuffer(len));
  EXPECT_EQ(77u, len);
  EXPECT_EQ(0u, q.FrontLength());

  streambuffer held;
  held.PushBuffer("kept", 4);
  held.PushBuffer("too", 3);
  held.Clear();
  EXPECT_TRUE(held.Empty());
  held.PushBuffer("freed by the destructor", 23);
}

}  // namespace
