// ctest-labels: remote
#include "rkcore/src/rkcore/jni/src/p2p/mypktsocket.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/logcapture_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"

namespace {

using talk_base::AsyncSocket;
using talk_base::RunUntil;
using talk_base::SocketAddress;
using talk_base::Thread;


// Records every chunk; can throttle its packet socket from inside the handler
// after a given number of chunks.
class Sink : public sigslot::has_slots<> {
 public:
  void OnPacket(const char* data, size_t len, const SocketAddress& from,
                talk_base::RKAsyncPacketSocket* socket) {
    chunks.push_back(std::string(data, len));
    sources.push_back(from);
    if (throttle_after > 0 && chunks.size() == throttle_after)
      static_cast<MyPktSocket*>(socket)->Throttle();
  }
  void OnClose(AsyncSocket* socket) { closed.push_back(socket); }
  size_t Bytes() const {
    size_t n = 0;
    for (const std::string& c : chunks) n += c.size();
    return n;
  }
  std::string All() const {
    std::string s;
    for (const std::string& c : chunks) s += c;
    return s;
  }
  std::vector<std::string> chunks;
  std::vector<SocketAddress> sources;
  std::vector<AsyncSocket*> closed;
  size_t throttle_after = 0;
};

// The accepted socket, counted while it lives, so that a test sees who
// deletes it.
class CountedSocket : public talk_base::AsyncSocketAdapter {
 public:
  CountedSocket(AsyncSocket* socket, int* live)
      : AsyncSocketAdapter(socket), live_(live) {
    ++*live_;
  }
  ~CountedSocket() override { --*live_; }

 private:
  int* live_;
};

// A real loopback TCP connection: the accepted side is wrapped in a
// MyPktSocket, the connecting side is the test's raw writer.
class LoopbackPair : public sigslot::has_slots<> {
 public:
  // Accepted sockets alive; declared first, so it outlives pkt.
  int live_sockets = 0;

  bool Open() {
    talk_base::SocketServer* ss = Thread::Current()->socketserver();
    listener_.reset(ss->CreateAsyncSocket(SOCK_STREAM));
    if (listener_->Bind(SocketAddress("127.0.0.1", 0)) != 0) return false;
    if (listener_->Listen(1) != 0) return false;
    writer.reset(ss->CreateAsyncSocket(SOCK_STREAM));
    writer->Connect(listener_->GetLocalAddress());
    AsyncSocket* accepted = nullptr;
    listener_->SignalReadEvent.connect(this, &LoopbackPair::OnAccept);
    if (!RunUntil([&] { return accepted_ != nullptr; })) return false;
    accepted = accepted_;
    pkt.reset(new MyPktSocket(accepted, true));
    pkt->SignalReadPacket.connect(&sink, &Sink::OnPacket);
    pkt->SignalClose.connect(&sink, &Sink::OnClose);
    return RunUntil([&] {
      return writer->GetState() == talk_base::Socket::CS_CONNECTED;
    });
  }

  // Writes all of data, pumping while the kernel buffers are full.
  bool WriteAll(const std::string& data) {
    size_t done = 0;
    for (int i = 0; i < 1000 && done < data.size(); ++i) {
      int n = writer->Send(data.data() + done, data.size() - done);
      if (n > 0) done += n;
      else Thread::Current()->ProcessMessages(5);
    }
    return done == data.size();
  }

  AsyncSocket* wrapped() { return accepted_; }

  Sink sink;
  std::unique_ptr<AsyncSocket> writer;
  std::unique_ptr<MyPktSocket> pkt;

 private:
  void OnAccept(AsyncSocket* listener) {
    AsyncSocket* accepted = listener->Accept(nullptr);
    if (accepted != nullptr)
      accepted_ = new CountedSocket(accepted, &live_sockets);
  }
  std::unique_ptr<AsyncSocket> listener_;
  AsyncSocket* accepted_ = nullptr;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7) % 26);
  return s;
}

// Readable events that arrive while throttled are counted, not read; after
// UndoThrottle they are replayed one read at a time, each chunk at most 64 KB,
// and a replayed event that finds nothing left to read ends the replay with a
// logged "recvfrom" and a count of 0. No byte is lost or reordered.
TEST(MyPktSocket, ThrottleCountsAndUndoReplays) {
  struct Row {
    const char* name;
    size_t bytes;        // written by the peer while throttled
    int extra_events;    // further readable events raised while throttled
    size_t replay_reads; // chunks delivered by UndoThrottle's replay
    bool failed_read;    // a replayed event found no data
  } rows[] = {
      {"one event, small write", 10, 0, 1, false},
      {"three events, three full reads", 3 * 65536, 2, 3, false},
      {"three events, data for one", 10, 2, 1, true},
      {"two events, data for a read and a half", 65536 + 100, 1, 2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackPair pair;
    ASSERT_TRUE(pair.Open());
    pair.pkt->Throttle();
    std::string data = Pattern(row.bytes);
    ASSERT_TRUE(pair.WriteAll(data));
    // The socket server reports the readable socket once; the test raises
    // the further events itself.
    ASSERT_TRUE(RunUntil([&] { return pair.pkt->pending_reads() == 1; }));
    for (int i = 0; i < row.extra_events; ++i)
      pair.wrapped()->SignalReadEvent(pair.wrapped());
    EXPECT_EQ(1 + row.extra_events, pair.pkt->pending_reads());
    EXPECT_TRUE(pair.sink.chunks.empty());

    talk_base::LogCapture log;
    pair.pkt->UndoThrottle();
    EXPECT_EQ(row.replay_reads, pair.sink.chunks.size());
    EXPECT_EQ(0, pair.pkt->pending_reads());
    EXPECT_EQ(row.failed_read,
              log.text().find("recvfrom") != std::string::npos);
    // Whatever the replay left behind arrives through ordinary events.
    ASSERT_TRUE(RunUntil([&] { return pair.sink.Bytes() >= data.size(); }));
    EXPECT_TRUE(data == pair.sink.All()) << "bytes lost or reordered";
    for (const std::string& c : pair.sink.chunks)
      EXPECT_LE(c.size(), MyPktSocket::kReadBufferSize);
    for (const SocketAddress& from : pair.sink.sources)
      EXPECT_EQ(SocketAddress("127.0.0.1", 0), from);
  }
}

// Throttling from inside the handler stops the replay where it is and keeps
// the count; the next UndoThrottle goes on from there. UndoThrottle with a
// count of 0 reads nothing. An event with a count above 0 while not
// throttled reads once and triggers the next read at once.
TEST(MyPktSocket, ReplayStopsWhenTheHandlerThrottles) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  std::string data = Pattern(4 * 65536);
  pair.pkt->Throttle();
  ASSERT_TRUE(pair.WriteAll(data));
  ASSERT_TRUE(RunUntil([&] { return pair.pkt->pending_reads() == 1; }));
  for (int i = 0; i < 3; ++i) pair.wrapped()->SignalReadEvent(pair.wrapped());
  ASSERT_EQ(4, pair.pkt->pending_reads());

  pair.sink.throttle_after = 2;
  pair.pkt->UndoThrottle();
  EXPECT_EQ(2u, pair.sink.chunks.size());
  EXPECT_TRUE(pair.pkt->throttled());
  EXPECT_EQ(2, pair.pkt->pending_reads());

  // Not throttled, count above 0: a readable event reads and replays on.
  pair.sink.throttle_after = 0;
  pair.pkt->UndoThrottle();  // replays the two held-back events
  EXPECT_EQ(4u, pair.sink.chunks.size());
  EXPECT_EQ(0, pair.pkt->pending_reads());
  ASSERT_TRUE(RunUntil([&] { return pair.sink.Bytes() >= data.size(); }));
  EXPECT_TRUE(data == pair.sink.All()) << "bytes lost or reordered";

  size_t chunks = pair.sink.chunks.size();
  pair.pkt->UndoThrottle();  // count 0: no read
  EXPECT_EQ(chunks, pair.sink.chunks.size());
}

// The peer closing the connection reaches the owner as the close signal with
// the wrapped socket; bytes sent before the close are read first. Deleting
// the packet socket deletes the wrapped socket, once.
TEST(MyPktSocket, CloseIsPassedOnAndDeleteOwnsTheSocket) {
  LoopbackPair pair;
  ASSERT_TRUE(pair.Open());
  int nodelay = 0;
  EXPECT_EQ(0, pair.wrapped()->GetOption(talk_base::Socket::OPT_NODELAY,
                                         &nodelay));
  EXPECT_EQ(1, nodelay);
  ASSERT_TRUE(pair.WriteAll("last words"));
  pair.writer->Close();
  ASSERT_TRUE(RunUntil([&] { return !pair.sink.closed.empty(); }));
  EXPECT_EQ("last words", pair.sink.All());
  ASSERT_EQ(1u, pair.sink.closed.size());
  EXPECT_EQ(pair.wrapped(), pair.sink.closed[0]);
  EXPECT_EQ(pair.wrapped()->GetRemoteAddress(),
            pair.pkt->GetRemoteAddress());
  EXPECT_EQ(1, pair.live_sockets);
  pair.pkt.reset();
  EXPECT_EQ(0, pair.live_sockets);
}

}  // namespace
