/*
 * Tests for the stream library: the StreamInterface helpers and defaults, the memory, null,
 * string, tap, segment, reference and adapter streams, Flow, file and process streams, and the
 * logging adapter. Small hand-written streams (ChunkStream, LimitedSink, BurstSource,
 * FailingStream) fix exactly how many bytes each call moves, when a call blocks and which error
 * comes back, so a test can trace a result byte by byte. The file tests share a fixture that gives
 * each test its own temporary folder.
 */
#include "talk/base/stream.h"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/filestream.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/loggingadapter.h"
#include "testsupport/tempfolder.h"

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
    // Once the text is used up, each read returns end_result_ with error 5, so tests can check
    // that ReadAll and ReadLine pass on the final result and its error.
    if (pos_ >= text_.size()) {
      if (error)
        *error = 5;
      return end_result_;
    }
    // Each read is capped by both the caller's length and chunk_. For example, with chunk 3 and a
    // request for 8, only 3 bytes come back, so ReadAll must loop.
    size_t n = std::min(std::min(len, chunk_), text_.size() - pos_);
    memcpy(buffer, text_.data() + pos_, n);
    pos_ += n;
    if (read)
      *read = n;
    return SR_SUCCESS;
  }
  StreamResult Write(const void* data, size_t len, size_t* written,
                     int*) override {
    // Writes block once written_ holds limit_ bytes. With limit_ 10 and 8 bytes already written,
    // the next write takes at most 2.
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
  // With chunk 3, WriteAll needs three Write calls (3, 3, 2) to place all 8 bytes.
  EXPECT_EQ(SR_SUCCESS, s.WriteAll("abcdefgh", 8, &n, &error));
  EXPECT_EQ(8u, n);
  EXPECT_EQ("abcdefgh", s.written_);
  s.limit_ = 10;
  // 8 bytes are already stored and the limit is now 10. The first Write takes min(4, 3, 2) = 2,
  // the next blocks, and n reports only the 2 that went out.
  EXPECT_EQ(SR_BLOCK, s.WriteAll("wxyz", 4, &n, &error));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(SR_SUCCESS, s.WriteAll("", 0, &n, nullptr));
  EXPECT_EQ(0u, n);

  char buf[8];
  // The 8 bytes arrive in three reads of 3, 3 and 2.
  EXPECT_EQ(SR_SUCCESS, s.ReadAll(buf, 8, &n, nullptr));
  EXPECT_EQ("01234567", std::string(buf, n));
  // Only "89" is left. ReadAll gets those 2, then the end result SR_EOS and error 5, and returns
  // that result with the partial count.
  EXPECT_EQ(SR_EOS, s.ReadAll(buf, 8, &n, &error));
  EXPECT_EQ(2u, n);
  EXPECT_EQ(5, error);
}

TEST(StreamInterface, ReadLine) {
  ChunkStream s("one\n\ntwo", 100, SR_ERROR);
  // The stale "old" shows that ReadLine replaces the line rather than appending to it.
  std::string line = "old";
  EXPECT_EQ(SR_SUCCESS, s.ReadLine(&line));
  EXPECT_EQ("one", line);
  EXPECT_EQ(SR_SUCCESS, s.ReadLine(&line));  // an empty line: the newline read
  EXPECT_EQ("", line);
  EXPECT_EQ(SR_SUCCESS, s.ReadLine(&line));  // ended by the error
  EXPECT_EQ("two", line);
  // Nothing is left to read, so the stream's own SR_ERROR comes back and the line is empty.
  EXPECT_EQ(SR_ERROR, s.ReadLine(&line));
  EXPECT_EQ("", line);
}

TEST(StreamInterface, Defaults) {
  // ChunkStream overrides none of the optional methods, so these calls see the StreamInterface
  // defaults.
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


// A sink that accepts a set number of bytes, then blocks.
class LimitedSink : public StreamInterface {
 public:
  // Bytes the sink will still accept. Each write uses some of it, and at zero every write blocks.
  size_t room = 0;
  std::string data;

  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void*, size_t, size_t*, int*) override { return SR_EOS; }
  StreamResult Write(const void* buffer, size_t len, size_t* written,
                     int*) override {
    if (room == 0)
      return SR_BLOCK;
    size_t n = std::min(len, room);
    data.append(static_cast<const char*>(buffer), n);
    room -= n;
    if (written)
      *written = n;
    return SR_SUCCESS;
  }
  void Close() override {}
};

// A source whose bytes arrive in bursts; between bursts it blocks.
class BurstSource : public StreamInterface {
 public:
  std::string pending;
  bool ended = false;

  StreamState GetState() const override { return SS_OPEN; }
  StreamResult Read(void* buffer, size_t len, size_t* read, int*) override {
    // An empty pending blocks until ended is set; after that it gives SR_EOS.
    if (pending.empty())
      return ended ? SR_EOS : SR_BLOCK;
    size_t n = std::min(len, pending.size());
    memcpy(buffer, pending.data(), n);
    pending.erase(0, n);
    if (read)
      *read = n;
    return SR_SUCCESS;
  }
  StreamResult Write(const void*, size_t, size_t*, int*) override {
    return SR_ERROR;
  }
  void Close() override {}
};

// A stream whose writes always fail with an error code.
class FailingStream : public NullStream {
 public:
  StreamResult Write(const void*, size_t, size_t*, int* error) override {
    // A distinct error code lets the tap test check that the tap's own error is the one kept.
    if (error)
      *error = 28;
    return SR_ERROR;
  }
};

TEST(MemoryStream, GrowthAndAlignment) {
  // Each case writes the listed sizes in order to an empty MemoryStream and names the block size
  // it must end with. For example, {1, 255, 1}: the 1 byte gets a 256-byte block, 256 bytes still
  // fit, and 257 bytes double it to 512.
  struct Case {
    std::vector<size_t> writes;  // sizes written one after the other
    size_t expected_buffer;
  } const kCases[] = {
      {{10}, 256},
      {{300}, 512},
      {{300, 212, 1}, 1024},  // full at 512: twice 512 beats 768
      {{512}, 768},           // the next multiple of 256 above the end
      {{256, 1}, 512},
      {{1, 255, 1}, 512},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.expected_buffer);
    MemoryStream stream;
    std::string data;
    for (size_t n : c.writes) {
      // The fill letter depends on how many bytes came before, so the chunks differ and the final
      // memcmp catches data lost or shifted when the block moves.
      std::string chunk(n, static_cast<char>('a' + data.size() % 26));
      size_t written = 0;
      EXPECT_EQ(SR_SUCCESS, stream.WriteAll(chunk.data(), n, &written,
                                            nullptr));
      EXPECT_EQ(n, written);
      data += chunk;
    }
    size_t size = 0, position = 0;
    EXPECT_TRUE(stream.GetSize(&size));
    EXPECT_TRUE(stream.GetPosition(&position));
    EXPECT_EQ(data.size(), size);
    EXPECT_EQ(data.size(), position);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(stream.GetBuffer()) % 16);
    // The buffer holds exactly the expected length: reserving that much
    // keeps the block, one byte more moves it (with the data).
    const char* block = stream.GetBuffer();
    EXPECT_TRUE(stream.ReserveSize(c.expected_buffer));
    EXPECT_EQ(block, stream.GetBuffer());
    EXPECT_TRUE(stream.ReserveSize(c.expected_buffer + 1));
    EXPECT_NE(block, stream.GetBuffer());
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(stream.GetBuffer()) % 16);
    EXPECT_EQ(0, memcmp(stream.GetBuffer(), data.data(), data.size()));
  }
}

TEST(MemoryStream, ReadsWritesAndSeeks) {
  MemoryStream stream("hello world");
  char buf[32];
  size_t read = 0;
  EXPECT_EQ(SR_SUCCESS, stream.Read(buf, 5, &read, nullptr));
  EXPECT_EQ("hello", std::string(buf, read));
  size_t available = 0;
  EXPECT_TRUE(stream.GetAvailable(&available));
  // 5 of the 11 bytes have been read, so 6 remain.
  EXPECT_EQ(6u, available);
  // Beyond the data: refused, position kept.
  EXPECT_FALSE(stream.SetPosition(12));
  size_t position = 0;
  stream.GetPosition(&position);
  EXPECT_EQ(5u, position);
  // The position may equal the data length, 11; a read there gives SR_EOS.
  EXPECT_TRUE(stream.SetPosition(11));
  EXPECT_EQ(SR_EOS, stream.Read(buf, 1, &read, nullptr));
  // Overwrite in the middle, then append past the end.
  EXPECT_TRUE(stream.SetPosition(6));
  // Writing 13 bytes from position 6 overwrites "world" and carries the data to 19 bytes, which
  // grows the block.
  EXPECT_EQ(SR_SUCCESS, stream.WriteAll("there, friend", 13, nullptr, nullptr));
  EXPECT_TRUE(stream.Rewind());
  EXPECT_EQ(SR_SUCCESS, stream.ReadAll(buf, 19, &read, nullptr));
  EXPECT_EQ("hello there, friend", std::string(buf, read));

  // SetData puts the position back at 0, so the next read starts at "abc".
  stream.SetData("abc", 3);
  EXPECT_EQ(SR_SUCCESS, stream.Read(buf, sizeof(buf), &read, nullptr));
  EXPECT_EQ("abc", std::string(buf, read));
}

TEST(ExternalMemoryStream, NeverGrows) {
  char block[8];
  ExternalMemoryStream stream(block, sizeof(block));
  stream.SetPosition(0);
  size_t written = 0;
  // Write takes what fits: 8 of the 10 bytes, reported as SR_SUCCESS with the shorter count.
  EXPECT_EQ(SR_SUCCESS, stream.Write("0123456789", 10, &written, nullptr));
  EXPECT_EQ(8u, written);
  // The block is full, so SR_EOS comes back instead of growth.
  EXPECT_EQ(SR_EOS, stream.Write("x", 1, &written, nullptr));
  EXPECT_FALSE(stream.ReserveSize(9));

  ExternalMemoryStream again(block, sizeof(block));
  // WriteAll writes 8 bytes, then meets SR_EOS, which it returns with the total of 8.
  EXPECT_EQ(SR_EOS, again.WriteAll("0123456789", 10, &written, nullptr));
  EXPECT_EQ(8u, written);
  EXPECT_EQ(0, memcmp(block, "01234567", 8));
}

TEST(StreamInterface, ReadLineOverMemory) {
  MemoryStream stream("ab\ncd");
  std::string line;
  EXPECT_EQ(SR_SUCCESS, stream.ReadLine(&line));
  EXPECT_EQ("ab", line);
  EXPECT_EQ(SR_SUCCESS, stream.ReadLine(&line));
  EXPECT_EQ("cd", line);
  EXPECT_EQ(SR_EOS, stream.ReadLine(&line));
  EXPECT_EQ("", line);

  MemoryStream crlf("x\r\n");
  // Only '\n' ends a line; a preceding '\r' stays in it.
  EXPECT_EQ(SR_SUCCESS, crlf.ReadLine(&line));
  EXPECT_EQ("x\r", line);
}

TEST(NullStream, SwallowsWritesRefusesReads) {
  NullStream stream;
  size_t written = 0;
  EXPECT_EQ(SR_SUCCESS, stream.Write("x", 100, &written, nullptr));
  EXPECT_EQ(100u, written);
  int error = 0;
  char c;
  EXPECT_EQ(SR_ERROR, stream.Read(&c, 1, nullptr, &error));
  EXPECT_EQ(-1, error);
  EXPECT_EQ(SS_OPEN, stream.GetState());
}

TEST(StringStream, ReadsAndAppends) {
  std::string text = "abc";
  StringStream stream(text);
  char buf[8];
  size_t read = 0;
  EXPECT_EQ(SR_SUCCESS, stream.Read(buf, 2, &read, nullptr));
  EXPECT_EQ("ab", std::string(buf, read));
  // The write appends to the caller's string, while the read position stays at 2, so the next read
  // returns "cde".
  EXPECT_EQ(SR_SUCCESS, stream.Write("de", 2, nullptr, nullptr));
  EXPECT_EQ("abcde", text);
  EXPECT_EQ(SR_SUCCESS, stream.Read(buf, 8, &read, nullptr));
  EXPECT_EQ("cde", std::string(buf, read));
  EXPECT_EQ(SR_EOS, stream.Read(buf, 8, &read, nullptr));
  // As with the memory stream, the position may equal the length, 5, but not go past it.
  EXPECT_FALSE(stream.SetPosition(6));
  EXPECT_TRUE(stream.SetPosition(5));

  const std::string fixed = "xyz";
  // A stream made from a const string is read-only: writes fail with -1 and ReserveSize refuses.
  StringStream read_only(fixed);
  int error = 0;
  EXPECT_EQ(SR_ERROR, read_only.Write("a", 1, nullptr, &error));
  EXPECT_EQ(-1, error);
  EXPECT_FALSE(read_only.ReserveSize(10));
  EXPECT_EQ(SR_EOS, read_only.Read(buf, 0, &read, nullptr));
}

TEST(StreamTap, CopiesUntilTapFails) {
  std::string log;
  StreamTap tap(new MemoryStream("0123456789"), new StringStream(log));
  char buf[4];
  size_t read = 0;
  EXPECT_EQ(SR_SUCCESS, tap.Read(buf, 4, &read, nullptr));
  EXPECT_EQ(SR_SUCCESS, tap.Write("ab", 2, nullptr, nullptr));
  // The tap receives the bytes read and then the bytes written, in call order.
  EXPECT_EQ("0123ab", log);

  // A failing tap: the caller still succeeds, the failure is kept and no
  // more bytes are copied.
  tap.AttachTap(new FailingStream);
  EXPECT_EQ(SR_SUCCESS, tap.Read(buf, 2, &read, nullptr));
  int error = 0;
  EXPECT_EQ(SR_ERROR, tap.GetTapResult(&error));
  EXPECT_EQ(28, error);
  std::string later;
  // DetachTap returns the failing tap for the caller to delete. Attaching a new tap does not clear
  // the kept failure, so nothing more is copied.
  delete tap.DetachTap();
  tap.AttachTap(new StringStream(later));
  EXPECT_EQ(SR_SUCCESS, tap.Read(buf, 2, &read, nullptr));
  EXPECT_EQ("", later);
}

TEST(StreamSegment, WindowOfStream) {
  MemoryStream* inner = new MemoryStream("0123456789abcdefghij");
  // The segment starts at the inner position 10 and spans 5 bytes, "abcde".
  inner->SetPosition(10);
  StreamSegment segment(inner, 5);
  size_t position = 99;
  EXPECT_TRUE(segment.GetPosition(&position));
  // Positions are relative to the segment's start.
  EXPECT_EQ(0u, position);
  size_t size = 0;
  EXPECT_TRUE(segment.GetSize(&size));
  EXPECT_EQ(5u, size);
  char buf[16];
  size_t read = 0;
  // Reads stop at the segment's end.
  EXPECT_EQ(SR_EOS, segment.ReadAll(buf, sizeof(buf), &read, nullptr));
  EXPECT_EQ("abcde", std::string(buf, read));
  EXPECT_EQ(SR_EOS, segment.Read(buf, 1, &read, nullptr));
  // 6 lies past the 5-byte length. Position 2 maps to inner position 12, which leaves 3 bytes.
  EXPECT_FALSE(segment.SetPosition(6));
  EXPECT_TRUE(segment.SetPosition(2));
  size_t available = 0;
  EXPECT_TRUE(segment.GetAvailable(&available));
  EXPECT_EQ(3u, available);
  EXPECT_EQ(SR_SUCCESS, segment.Read(buf, 16, &read, nullptr));
  EXPECT_EQ("cde", std::string(buf, read));
}

TEST(StreamReference, LastHandleDeletesStream) {
  struct Watched : public NullStream {
    bool* deleted;
    explicit Watched(bool* d) : deleted(d) {}
    ~Watched() override { *deleted = true; }
  };
  bool deleted = false;
  StreamReference* first = new StreamReference(new Watched(&deleted));
  // The second handle shares the first one's counter, which becomes 2.
  StreamReference* second = first->NewReference();
  size_t written = 0;
  EXPECT_EQ(SR_SUCCESS, second->Write("abc", 3, &written, nullptr));
  // The count drops to 1, so the stream survives.
  delete first;
  EXPECT_FALSE(deleted);
  EXPECT_EQ(second->GetStream(), second->stream());
  // The count reaches 0, and the shared stream is deleted.
  delete second;
  EXPECT_TRUE(deleted);
}

TEST(StreamAdapterInterface, ReraisesEventsAsItself) {
  struct Listener : public sigslot::has_slots<> {
    StreamInterface* source = nullptr;
    int events = 0;
    void OnEvent(StreamInterface* s, int e, int) {
      source = s;
      events = e;
    }
  } listener;
  NullStream* inner = new NullStream;
  StreamAdapterInterface adapter(inner, true);
  adapter.SignalEvent.connect(&listener, &Listener::OnEvent);
  // The signal is raised directly on the inner stream. The listener sees it right away, with the
  // adapter as the source.
  inner->SignalEvent(inner, SE_READ, 0);
  EXPECT_EQ(&adapter, listener.source);
  EXPECT_EQ(SE_READ, listener.events);
  // No in-place access through an adapter.
  size_t len = 0;
  EXPECT_EQ(nullptr, adapter.GetReadData(&len));
  // Detached: events of the old stream no longer arrive.
  EXPECT_EQ(inner, adapter.Detach());
  listener.events = 0;
  inner->SignalEvent(inner, SE_WRITE, 0);
  EXPECT_EQ(0, listener.events);
  delete inner;
}

// Flow stops when the sink blocks and resumes without losing or repeating
// a byte.
TEST(Flow, ResumesAfterBlock) {
  MemoryStream source("0123456789");
  LimitedSink sink;
  sink.room = 3;
  char buffer[16];
  size_t data_len = 0;
  // Flow reads all 10 bytes into the 16-byte buffer and the sink takes 3, then blocks. The other 7
  // are moved to the buffer's start and counted in data_len.
  EXPECT_EQ(SR_BLOCK, Flow(&source, buffer, sizeof(buffer), &sink, &data_len));
  EXPECT_EQ(7u, data_len);
  EXPECT_EQ("3456789", std::string(buffer, 7));
  sink.room = 100;
  // Flow first writes the 7 kept bytes, then reads SR_EOS from the source. It ends with SR_SUCCESS
  // and nothing left over.
  EXPECT_EQ(SR_SUCCESS, Flow(&source, buffer, sizeof(buffer), &sink, &data_len));
  EXPECT_EQ(0u, data_len);
  EXPECT_EQ("0123456789", sink.data);

  // A small buffer: many rounds.
  MemoryStream long_source(std::string(1000, 'z').c_str());
  LimitedSink long_sink;
  long_sink.room = 5000;
  // At most 3 bytes go through per round, so the 1000 bytes need at least 334 rounds of read and
  // write.
  EXPECT_EQ(SR_SUCCESS, Flow(&long_source, buffer, 3, &long_sink, nullptr));
  EXPECT_EQ(std::string(1000, 'z'), long_sink.data);
}

// Bytes read before the source blocks go out at once instead of waiting
// for the source's next bytes.
TEST(Flow, DeliversBeforeSourceBlocks) {
  BurstSource source;
  LimitedSink sink;
  sink.room = 1000;
  char buffer[64];
  size_t data_len = 0;
  source.pending = "request";
  // "request" is written before the source blocks, so nothing is left in the buffer. SR_BLOCK
  // reports the source's state, not the sink's.
  EXPECT_EQ(SR_BLOCK, Flow(&source, buffer, sizeof(buffer), &sink, &data_len));
  EXPECT_EQ("request", sink.data);
  EXPECT_EQ(0u, data_len);
  source.pending = "-more";
  source.ended = true;
  // The second burst drains, then SR_EOS from the ended source makes Flow return SR_SUCCESS.
  EXPECT_EQ(SR_SUCCESS, Flow(&source, buffer, sizeof(buffer), &sink, &data_len));
  EXPECT_EQ("request-more", sink.data);
}

class FileStreamTest : public testing::Test {
 protected:
  // A fixture whose folder path is empty fails before any file is touched.
  void SetUp() override { ASSERT_FALSE(dir_.empty()); }
  rktest::TempFolder temp_{"rk_stream"};
  // dir_ is initialized after temp_ because members start in declaration order. The tests append
  // names straight onto it, so they rely on the path ending in a separator.
  const std::string dir_ = temp_.path();
};

TEST_F(FileStreamTest, ReadsWritesAndPositions) {
  FileStream stream;
  char buf[16];
  size_t count = 0;
  // Closed: end of stream, not an error.
  EXPECT_EQ(SS_CLOSED, stream.GetState());
  // A stream that was never opened answers both reads and writes with SR_EOS.
  EXPECT_EQ(SR_EOS, stream.Read(buf, 1, &count, nullptr));
  EXPECT_EQ(SR_EOS, stream.Write("x", 1, &count, nullptr));

  int error = 0;
  // The parent folder does not exist, so Open fails and error carries ENOENT.
  EXPECT_FALSE(stream.Open(dir_ + "missing/f", "rb", &error));
  EXPECT_EQ(ENOENT, error);

  const std::string name = dir_ + "f";
  ASSERT_TRUE(stream.Open(name, "w+b", nullptr));
  EXPECT_EQ(SS_OPEN, stream.GetState());
  EXPECT_EQ(SR_SUCCESS, stream.WriteAll("0123456789", 10, &count, nullptr));
  EXPECT_TRUE(stream.Flush());
  size_t size = 0, position = 0, available = 0;
  EXPECT_TRUE(stream.GetSize(&size));
  EXPECT_EQ(10u, size);
  EXPECT_TRUE(stream.SetPosition(4));
  EXPECT_TRUE(stream.GetPosition(&position));
  EXPECT_EQ(4u, position);
  EXPECT_TRUE(stream.GetAvailable(&available));
  EXPECT_EQ(6u, available);
  EXPECT_EQ(SR_SUCCESS, stream.Read(buf, 0, &count, nullptr));
  EXPECT_EQ(0u, count);
  EXPECT_EQ(SR_SUCCESS, stream.Read(buf, sizeof(buf), &count, nullptr));
  EXPECT_EQ("456789", std::string(buf, count));
  EXPECT_EQ(SR_EOS, stream.Read(buf, sizeof(buf), &count, nullptr));

  // Advisory locks: one holder at a time.
  EXPECT_TRUE(stream.TryLock());
  FileStream other;
  ASSERT_TRUE(other.Open(name, "rb", nullptr));
  // A second stream on the same file cannot take the lock while the first holds it; after Unlock
  // it can.
  EXPECT_FALSE(other.TryLock());
  EXPECT_TRUE(stream.Unlock());
  EXPECT_TRUE(other.TryLock());

  EXPECT_TRUE(stream.DisableBuffering());
  stream.Close();
  EXPECT_EQ(SS_CLOSED, stream.GetState());
  // The static GetSize works on a name without an open stream and returns false for a missing
  // file.
  EXPECT_TRUE(FileStream::GetSize(name, &size));
  EXPECT_EQ(10u, size);
  EXPECT_FALSE(FileStream::GetSize(dir_ + "none", &size));
}

// A new file beside a chosen name: in the same folder, hidden, never the
// chosen file nor any existing one, with a plain "wb" file's permissions;
// a long name is cut within its folder entry's limit, never inside a UTF-8
// character.
TEST_F(FileStreamTest, NewSiblingIsAFreshFileBesideTheName) {
  const std::string chosen = dir_ + "chosen.bin";
  {
    std::ofstream(chosen) << "keep";
  }
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    FileStream stream;
    std::string temp;
    ASSERT_TRUE(stream.OpenNewSibling(chosen, &temp, nullptr));
    // The name starts with the folder, a dot, "chosen.bin" and another dot (12 characters after
    // the folder), followed by a part that differs between calls.
    EXPECT_EQ(dir_ + ".chosen.bin.", temp.substr(0, dir_.size() + 12));
    for (const std::string& earlier : made)
      EXPECT_NE(earlier, temp);
    made.push_back(temp);
    EXPECT_EQ(SR_SUCCESS, stream.WriteAll("new", 3, nullptr, nullptr));
  }
  std::ifstream in(chosen);
  // Creating siblings leaves the chosen file's contents untouched.
  EXPECT_EQ("keep", std::string((std::istreambuf_iterator<char>(in)), {}));
  // The permissions a plain "wb" gives under the same umask.
  FileStream plain;
  ASSERT_TRUE(plain.Open(dir_ + "plain", "wb", nullptr));
  struct stat plain_st, temp_st;
  ASSERT_EQ(0, stat((dir_ + "plain").c_str(), &plain_st));
  ASSERT_EQ(0, stat(made[0].c_str(), &temp_st));
  EXPECT_EQ(plain_st.st_mode, temp_st.st_mode);

  // 80 three-byte characters: 240 bytes, more than a name may keep; 200
  // bytes would end inside the 67th.
  std::string long_name;
  for (int i = 0; i < 80; ++i)
    long_name += "\xe4\xb8\xad";
  FileStream stream;
  std::string temp;
  ASSERT_TRUE(stream.OpenNewSibling(dir_ + long_name, &temp, nullptr));
  std::string entry = temp.substr(dir_.size());
  EXPECT_LE(entry.size(), 255u);
  // The kept part of the name is 198 bytes, which is 66 whole characters, between two dots; the
  // rest of the 255-byte entry holds the distinguishing suffix.
  EXPECT_EQ("." + long_name.substr(0, 198) + ".", entry.substr(0, 200));

  int error = 0;
  // As with Open, a missing parent folder fails with ENOENT.
  EXPECT_FALSE(stream.OpenNewSibling(dir_ + "missing/f", &temp, &error));
  EXPECT_EQ(ENOENT, error);
}

TEST_F(FileStreamTest, POpenRunsCommands) {
  POpenStream reader;
  // The shell command prints two lines, then exits with status 3.
  ASSERT_TRUE(reader.Open("printf 'one\\ntwo\\n'; exit 3", "r", nullptr));
  std::string line;
  EXPECT_EQ(SR_SUCCESS, reader.ReadLine(&line));
  EXPECT_EQ("one", line);
  EXPECT_EQ(SR_SUCCESS, reader.ReadLine(&line));
  EXPECT_EQ("two", line);
  // After the command's output ends, ReadLine gives SR_EOS.
  EXPECT_EQ(SR_EOS, reader.ReadLine(&line));
  reader.Close();
  // After Close, GetWaitStatus holds the command's exit status, 3.
  ASSERT_TRUE(WIFEXITED(reader.GetWaitStatus()));
  EXPECT_EQ(3, WEXITSTATUS(reader.GetWaitStatus()));

  // Writing into a command; the status is collected by the destructor too.
  const std::string out = dir_ + "out";
  {
    POpenStream writer;
    ASSERT_TRUE(writer.Open("cat > '" + out + "'", "w", nullptr));
    EXPECT_EQ(SR_SUCCESS, writer.WriteAll("piped", 5, nullptr, nullptr));
  }
  // Reading the file here relies on the writer's destructor having closed the pipe and waited for
  // cat.
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ("piped", text);
}

TEST(LoggingAdapter, LogsTrafficAndEvents) {
  // Capturing at LS_VERBOSE keeps every line the adapter logs at LS_INFO.
  LogCapture capture(LS_VERBOSE);
  {
    LoggingAdapter adapter(new MemoryStream("in-bytes\n"), LS_INFO, "x");
    char buf[32];
    size_t read = 0;
    adapter.Read(buf, sizeof(buf), &read, nullptr);
    adapter.Write("out-bytes\n", 10, nullptr, nullptr);
    // The events are raised on the inner stream and reach the adapter, which logs them under its
    // label "x".
    adapter.stream()->SignalEvent(adapter.stream(), SE_OPEN, 0);
    adapter.stream()->SignalEvent(adapter.stream(), SE_CLOSE, 54);
    adapter.Close();
  }
  const std::string log = capture.text();
  EXPECT_NE(std::string::npos, log.find("[x] << in-bytes"));
  EXPECT_NE(std::string::npos, log.find("[x] >> out-bytes"));
  EXPECT_NE(std::string::npos, log.find("[x] Open"));
  EXPECT_NE(std::string::npos, log.find("[x] Closed with error: 54"));
  // The local Close gives its own line, separate from the SE_CLOSE event carrying error 54.
  EXPECT_NE(std::string::npos, log.find("[x] Closed locally"));
}

}  // namespace
}  // namespace talk_base
