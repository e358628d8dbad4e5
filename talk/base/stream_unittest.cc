#include "talk/base/stream.h"

#include <gtest/gtest.h>

#include <string>

namespace talk_base {
namespace {

// Reads from a text at most chunk bytes at a time, then gives end_result;
// writes at most chunk bytes at a time into a string until full.
class ChunkStream : public StreamInterface {
 public:
  ChunkStream(const std::string& text, size_t chunk, StreamResult end_result)
      : text_(text), chunk_(chunk), end_result_(end_result) {}
  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void* buffer, size_t len, size_t* read,
                    int* error) override {
    if (pos_ >= text_.size()) {
      if (error)
        *error = 5;
      return end_result_;
    }
    size_t n = std::min(std::min(len, chunk_), text_.size() - pos_);
    memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    if (read)
      *read = n;
    return SR_SUCCESS;
  }
  StreamResult Write(const void* data, size_t len, size_t* written,
                     int*) override {
    if (written_.size() >= limit_)
      return SR_BLOCK;
    size_t n = std::min(std::min(len, chunk_), limit_ - written_.size());
    written_.append(static_cast<const char*>(data), n);
    if (written)
      *written = n;
    return SR_SUCCESS;
  }
  void Close() override {}

  std::string written_;
  size_t limit_ = 1000;

 private:
  std::string text_;
  size_t chunk_;
  StreamResult end_result_;
  size_t pos_ = 0;
};

TEST(StreamInterface, WriteAllAndReadAll) {
  ChunkStream s("0123456789", 3, SR_EOS);
  size_t n = 0;
  int error = 0;
  EXPECT_EQ(SR_SUCCESS, s.WriteAll("abcdefgh", 8, &n, &error));
  EXPECT_EQ(8u, n);
  EXPECT_EQ("abcdefgh", s.written_);
  s.limit_ = 10;
  EXPECT_EQ(SR_BLOCK, s.WriteAll("wxyz", 4, &n, &error));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(SR_SUCCESS, s.WriteAll("", 0, &n, nullptr));
  EXPECT_EQ(0u, n);

  char buf[8];
  EXPECT_EQ(SR_SUCCESS, s.ReadAll(buf, 8, &n, nullptr));
  EXPECT_EQ("01234567", std::string(buf, n));
  EXPECT_EQ(SR_EOS, s.ReadAll(buf, 8, &n, &error));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(5, error);
}

TEST(StreamInterface, ReadLine) {
  ChunkStream s("one\n\ntwo", 100, SR_ERROR);
  std::string line = "old";
  EXPECT_EQ(SR_SUCCESS, s.ReadLine(&line));
  EXPECT_EQ("one", line);
  EXPECT_EQ(SR_SUCCESS, s.ReadLine(&line));  // an empty line: the newline read
  EXPECT_EQ("", line);
  EXPECT_EQ(SR_SUCCESS, s.ReadLine(&line));  // ended by the error
  EXPECT_EQ("two", line);
  EXPECT_EQ(SR_ERROR, s.ReadLine(&line));
  EXPECT_EQ("", line);
}

TEST(StreamInterface, Defaults) {
  ChunkStream s("", 1, SR_EOS);
  size_t n;
  EXPECT_EQ(nullptr, s.GetReadData(&n));
  EXPECT_EQ(nullptr, s.GetWriteBuffer(&n));
  EXPECT_FALSE(s.SetPosition(0));
  EXPECT_FALSE(s.Rewind());
  EXPECT_FALSE(s.GetPosition(&n));
  EXPECT_FALSE(s.GetSize(&n));
  EXPECT_FALSE(s.GetAvailable(&n));
  EXPECT_FALSE(s.GetWriteRemaining(&n));
  EXPECT_TRUE(s.ReserveSize(10));
}

}  // namespace
}  // namespace talk_base
