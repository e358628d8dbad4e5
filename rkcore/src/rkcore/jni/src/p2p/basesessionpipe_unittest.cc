// ctest-labels: remote
#include "rkcore/src/rkcore/jni/src/p2p/basesessionpipe.h"

#include <errno.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipemsg.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace sessionpipe {
namespace testing {
namespace {

// A serving pipe on a scripted tunnel and a session whose far side the test
// plays, connecting each announced connection to a real loopback server.
// Polls of the pipe run on the test clock: every pump round advances it
// by 10 ms.
class ServingPipeTest : public ::testing::Test {
 protected:
  ServingPipeTest()
      : server_(static_cast<talk_base::PhysicalSocketServer*>(
                    talk_base::Thread::Current()->socketserver()),
                false) {}

  void SetUp() override {
    ASSERT_NE(nullptr, session_.session());
    pipe_.reset(new TestServingPipe(session_.session(), &stream_,
                                    server_.address().port()));
    pipe_->ProcessStream();
    stream_.Open();
    Pump();
  }
  void TearDown() override { pipe_.reset(); }

  void Pump() { PumpOnce(1); clock_.AdvanceTime(10); PumpOnce(); }
  bool PumpUntil(const std::function<bool()>& done, int rounds = 500) {
    for (int i = 0; i < rounds && !done(); ++i) Pump();
    return done();
  }
  // Announces a connection and waits for the server to accept it.
  void Connect() {
    size_t before = server_.count();
    session_.Deliver("{\"msg\":\"viewerconnected\"}");
    ASSERT_TRUE(PumpUntil([&] { return server_.count() == before + 1; }));
  }
  talk_base::SocketRecorder* Server() {
    return server_.recorder(server_.count() - 1);
  }
  talk_base::AsyncSocket* ServerSocket() {
    return server_.socket(server_.count() - 1);
  }
  // The server sends bytes to the pipe; true when all were taken.
  bool ServerSends(const std::string& bytes) {
    size_t done = 0;
    for (int i = 0; i < 500 && done < bytes.size(); ++i) {
      int n = ServerSocket()->Send(bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      Pump();
    }
    return done == bytes.size();
  }
  std::vector<std::string> Bodies() { return session_.bodies; }

  talk_base::ScopedFakeClock clock_;
  talk_base::LoopbackServer server_;
  ScriptedPipeSession session_;
  TestTunnelStream stream_;
  std::unique_ptr<TestServingPipe> pipe_;
};

// One connection end to end: the announce, bytes both ways, the server's
// close, and the exact bodies the pipe sends ("serverconnected" in its
// literal form, "serverdisconnected" styled with 64-bit counts).
TEST_F(ServingPipeTest, CarriesAConnectionAndAnnouncesItsEnd) {
  EXPECT_EQ(1, pipe_->established);
  Connect();
  EXPECT_EQ(std::vector<std::string>({"{\"msg\":\"serverconnected\"}"}),
            Bodies());

  std::string request = PatternBytes(100000, 1);
  stream_.Feed(request);
  ASSERT_TRUE(PumpUntil([&] { return Server()->received.size() == request.size(); }));
  EXPECT_EQ(request, Server()->received);
  EXPECT_EQ(request.size(), pipe_->total_recv());

  std::string answer = PatternBytes(150000, 2);
  ASSERT_TRUE(ServerSends(answer));
  ASSERT_TRUE(PumpUntil([&] { return stream_.written.size() == answer.size(); }));
  EXPECT_EQ(answer, stream_.written);

  ServerSocket()->Close();
  ASSERT_TRUE(PumpUntil([&] { return Bodies().size() == 2; }));
  EXPECT_EQ(StyledCounts("serverdisconnected", request.size(), answer.size()),
            Bodies()[1]);
  ASSERT_TRUE(PumpUntil([&] { return !pipe_->has_server_socket(); }));

  // The tunnel outlives the connection: the next announce opens another.
  Connect();
  EXPECT_EQ("{\"msg\":\"serverconnected\"}", Bodies().back());
  EXPECT_EQ(2, pipe_->connects);
  EXPECT_EQ(0u, pipe_->total_recv());
}

// The peer's end ("viewerdisconnected") closes the server connection only
// once every announced byte was written to it, and exactly once; no answer
// is sent.
TEST_F(ServingPipeTest, ViewerDisconnectedDrainsBeforeClosing) {
  struct Row {
    const char* name;
    size_t before;  // bytes delivered before the announce
    size_t after;   // bytes still in flight at the announce
  } rows[] = {
      {"all delivered", 5000, 0},
      {"some still in the tunnel", 5000, 70000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Connect();
    talk_base::SocketRecorder* server = Server();
    std::string bytes = PatternBytes(row.before + row.after, 3);
    stream_.Feed(bytes.substr(0, row.before));
    ASSERT_TRUE(PumpUntil([&] { return server->received.size() == row.before; }));
    size_t sent_bodies = Bodies().size();
    session_.Deliver(StyledCounts("viewerdisconnected", 0, bytes.size()));
    for (int i = 0; i < 30; ++i) Pump();
    EXPECT_EQ(row.after > 0, !server->closed());
    if (row.after > 0) {
      stream_.Feed(bytes.substr(row.before));
      ASSERT_TRUE(PumpUntil([&] { return server->closed(); }));
    }
    EXPECT_EQ(bytes, server->received);
    EXPECT_FALSE(pipe_->has_server_socket());
    EXPECT_EQ(sent_bodies, Bodies().size());
  }
}

// The next connection announced while the last one is still draining
// opens once the last one is released, and what was queued for the last
// one (its drain polls) does not touch the new one.
TEST_F(ServingPipeTest, AnnounceDuringDrainOpensAfterIt) {
  Connect();
  talk_base::SocketRecorder* first = Server();
  std::string bytes = PatternBytes(9000, 8);
  stream_.Feed(bytes.substr(0, 4000));
  ASSERT_TRUE(PumpUntil([&] { return first->received.size() == 4000; }));
  session_.Deliver(StyledCounts("viewerdisconnected", 0, bytes.size()));
  session_.Deliver("{\"msg\":\"viewerconnected\"}");
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_EQ(1u, server_.count());
  EXPECT_FALSE(first->closed());

  stream_.Feed(bytes.substr(4000));
  ASSERT_TRUE(PumpUntil([&] { return server_.count() == 2; }));
  EXPECT_TRUE(PumpUntil([&] { return first->closed(); }));
  EXPECT_EQ(bytes, first->received);
  EXPECT_EQ("{\"msg\":\"serverconnected\"}", Bodies().back());
  for (int i = 0; i < 30; ++i) Pump();
  EXPECT_FALSE(Server()->closed());
  EXPECT_TRUE(pipe_->has_server_socket());
  stream_.Feed("next request");
  ASSERT_TRUE(PumpUntil([&] { return Server()->received == "next request"; }));
}

// "socketsync" after the server closed: the bytes still in the tunnel have
// no socket any more; they are read off, discarded but counted, and
// "socketsynced" follows with the counts, after which they reset.
TEST_F(ServingPipeTest, SocketSyncReadsOffDiscardedBytes) {
  Connect();
  std::string delivered = PatternBytes(3000, 4);
  stream_.Feed(delivered);
  ASSERT_TRUE(PumpUntil([&] { return Server()->received.size() == delivered.size(); }));
  ASSERT_TRUE(ServerSends("bye"));
  ServerSocket()->Close();
  ASSERT_TRUE(PumpUntil([&] { return Bodies().size() == 2; }));
  EXPECT_EQ(StyledCounts("serverdisconnected", 3000, 3), Bodies()[1]);

  // The peer had put 2000 more bytes into the tunnel.
  session_.Deliver(StyledCounts("socketsync", 3, 5000));
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_EQ(2u, Bodies().size());  // waits for the bytes
  stream_.Feed(PatternBytes(2000, 5));
  ASSERT_TRUE(PumpUntil([&] { return Bodies().size() == 3; }));
  EXPECT_EQ(StyledCounts("socketsynced", 5000, 3), Bodies()[2]);
  EXPECT_EQ(0u, pipe_->total_recv());
  EXPECT_EQ(0u, pipe_->total_need_recv());
  EXPECT_EQ(3000u, Server()->received.size());
}

// The terminate request drains the announced bytes, closes the server
// connection and answers "serverdisconnected"; requests that are not
// exactly the terminate request change nothing.
TEST_F(ServingPipeTest, TerminateRequestDrainsAndAnswers) {
  Connect();
  talk_base::SocketRecorder* server = Server();
  const char* ignored[] = {
      "{\"opt\":\"terminate\",\"param0\":\"1\",\"param1\":\"0\",\"send\":\"10\"}",
      "{\"opt\":\"terminate\",\"param0\":\"0\",\"param1\":0,\"send\":\"10\"}",
      "{\"msg\":\"x\",\"opt\":\"terminate\",\"param0\":\"0\",\"param1\":\"0\"}",
      "{\"opt\":\"terminated\",\"param0\":\"0\",\"param1\":\"0\"}",
  };
  for (const char* body : ignored) session_.Deliver(body);
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_FALSE(server->closed());
  EXPECT_EQ(1u, Bodies().size());

  std::string bytes = PatternBytes(9000, 6);
  stream_.Feed(bytes.substr(0, 4000));
  session_.Deliver(StyledTerminate(0, bytes.size()));
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_FALSE(server->closed());
  stream_.Feed(bytes.substr(4000));
  ASSERT_TRUE(PumpUntil([&] { return server->closed() && Bodies().size() == 2; }));
  EXPECT_EQ(bytes, server->received);
  EXPECT_EQ(StyledCounts("serverdisconnected", bytes.size(), 0), Bodies()[1]);
}

// Whatever the far side sends, nothing throws and nothing happens unless
// it is a well-formed message for this half; a second "viewerconnected"
// while a connection is open is ignored with a log.
TEST_F(ServingPipeTest, IgnoresWhatIsNotItsMessage) {
  talk_base::LogCapture log;
  const char* children[] = {
      "",
      "<other xmlns=\"rks:sessionpipe\">{\"msg\":\"viewerconnected\"}</other>",
      "<msg xmlns=\"rks:other\">{\"msg\":\"viewerconnected\"}</msg>",
      "<msg xmlns=\"rks:sessionpipe\"></msg>",
      "<msg xmlns=\"rks:sessionpipe\">not json</msg>",
      "<msg xmlns=\"rks:sessionpipe\">[\"viewerconnected\"]</msg>",
      "<msg xmlns=\"rks:sessionpipe\">{\"msg\":7}</msg>",
      "<msg xmlns=\"rks:sessionpipe\">{\"msg\":[\"viewerconnected\"]}</msg>",
      "<msg xmlns=\"rks:sessionpipe\">{\"msg\":{\"a\":1}}</msg>",
      "<msg xmlns=\"rks:sessionpipe\">{\"msg\":\"serverconnected\"}</msg>",
      "<msg xmlns=\"rks:sessionpipe\">{\"msg\":\"socketsynced\",\"send\":\"9\"}</msg>",
      "<msg xmlns=\"rks:sessionpipe\">{\"msg\":\"serverdisconnected\"}</msg>",
      "<msg xmlns=\"rks:sessionpipe\">{\"msg\":\"viewerdisconnected\","
      "\"send\":{\"x\":1},\"recv\":[1]}</msg>",
  };
  for (const char* c : children) session_.DeliverChildren(c);
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_EQ(0u, server_.count());
  EXPECT_TRUE(Bodies().empty());
  EXPECT_EQ(0, pipe_->connects);

  Connect();
  session_.Deliver("{\"msg\":\"viewerconnected\"}");
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_EQ(1u, server_.count());
  EXPECT_EQ(1, pipe_->connects);
  EXPECT_NE(std::string::npos,
            log.text().find("viewerconnected while a local connection is open"));
}

// A blocked tunnel write throttles the server connection and waits for the
// stream's SE_WRITE: no timer tries the stream meanwhile, and the held bytes
// move on the turn the stream takes bytes again, with the clock standing
// still; "serverdisconnected" waits until every byte from the server was
// accepted, and the order is kept.
TEST_F(ServingPipeTest, BlockedTunnelWaitsForWritable) {
  Connect();
  stream_.write_room = 10000;
  std::string answer = PatternBytes(200000, 7);
  ASSERT_TRUE(ServerSends(answer.substr(0, 60000)));
  ASSERT_TRUE(PumpUntil([&] { return stream_.blocked_writes > 0; }));
  size_t at_block = stream_.written.size();
  EXPECT_EQ(10000u, at_block);

  int writes_at_block = stream_.writes;
  clock_.AdvanceTime(1000);
  PumpOnce(1);
  PumpOnce(1);
  EXPECT_EQ(writes_at_block, stream_.writes);

  stream_.GrantWriteRoom(SIZE_MAX / 2);
  PumpOnce(1);
  EXPECT_GT(stream_.written.size(), at_block);

  ASSERT_TRUE(ServerSends(answer.substr(60000)));
  ServerSocket()->Close();
  ASSERT_TRUE(PumpUntil([&] { return Bodies().size() == 2; }));
  EXPECT_EQ(answer, stream_.written);
  EXPECT_EQ(StyledCounts("serverdisconnected", 0, answer.size()), Bodies()[1]);
}

// A closed tunnel tears the pipe down whatever its error: the server
// connection is closed and the session terminated.
TEST_F(ServingPipeTest, TunnelCloseTearsDown) {
  struct Row {
    int error;
    const char* log;
  } rows[] = {{0, "Tunnel closed normally"},
              {ECONNRESET, "Tunnel closed with error: "}};
  for (const Row& row : rows) {
    ScriptedPipeSession session;
    TestTunnelStream stream;
    TestServingPipe pipe(session.session(), &stream, server_.address().port());
    stream.Open();
    pipe.ProcessStream();
    Pump();
    session.Deliver("{\"msg\":\"viewerconnected\"}");
    ASSERT_TRUE(PumpUntil([&] { return pipe.has_server_socket(); }));
    talk_base::LogCapture log;
    stream.CloseWithError(row.error);
    ASSERT_TRUE(PumpUntil([&] { return pipe.session() == nullptr; }));
    EXPECT_NE(std::string::npos, log.text().find(row.log));
    EXPECT_FALSE(pipe.has_server_socket());
    EXPECT_EQ(nullptr, pipe.stream());
    EXPECT_EQ("terminate", session.actions.back());
    EXPECT_EQ(1, pipe.terminated);
  }
}

// How the server learns that a connection ended: the far program's close,
// announced with its counts, is a plain end of stream after every byte; a
// tunnel that fails under the connection resets it, so that the server
// cannot take the cut for the far program's close.
TEST_F(ServingPipeTest, OnlyTheFarProgramsCloseIsAPlainEnd) {
  Connect();
  talk_base::SocketRecorder* first = Server();
  stream_.Feed("last request");
  session_.Deliver(StyledCounts("viewerdisconnected", 0, 12));
  ASSERT_TRUE(PumpUntil([&] { return first->closed(); }));
  EXPECT_EQ("last request", first->received);
  EXPECT_EQ(0, first->close_error);

  Connect();
  talk_base::SocketRecorder* second = Server();
  stream_.Feed("half a req");
  ASSERT_TRUE(PumpUntil([&] { return second->received == "half a req"; }));
  stream_.CloseWithError(ECONNABORTED);
  ASSERT_TRUE(PumpUntil([&] { return second->closed(); }));
  EXPECT_EQ(ECONNRESET, second->close_error);
}

// A connection whose far end finished ("viewerdisconnected" came) ends like
// the far program's close when the pipe goes before the close ran
// (sign-out, the item deleted): the server reads every announced byte, also
// those still in the tunnel, and then a plain end of stream. Only a request
// that is not whole in this process is reset.
TEST_F(ServingPipeTest, FinishedConnectionEndsPlainlyWhenThePipeGoes) {
  enum Where { kDelivered, kInTunnel, kNotHere };
  struct Row {
    const char* name;
    Where rest;
  } rows[] = {{"close queued after the last byte", kDelivered},
              {"last bytes still in the tunnel", kInTunnel},
              {"announced bytes that never came", kNotHere}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPipeSession session;
    TestTunnelStream stream;
    std::unique_ptr<TestServingPipe> pipe(new TestServingPipe(
        session.session(), &stream, server_.address().port()));
    pipe->ProcessStream();
    stream.Open();
    Pump();
    size_t before = server_.count();
    session.Deliver("{\"msg\":\"viewerconnected\"}");
    ASSERT_TRUE(PumpUntil([&] { return server_.count() == before + 1; }));
    talk_base::SocketRecorder* server = Server();

    std::string request = PatternBytes(100000, 11);
    stream.Feed(request);
    ASSERT_TRUE(
        PumpUntil([&] { return pipe->total_recv() == request.size(); }));
    size_t announced = request.size();
    if (row.rest == kInTunnel) {
      std::string rest = PatternBytes(30000, 12);
      stream.Feed(rest);  // its read event is not handled yet
      request += rest;
      announced = request.size();
    } else if (row.rest == kNotHere) {
      announced = request.size() + 1000;
    }
    session.Deliver(StyledCounts("viewerdisconnected", 0, announced));
    ASSERT_TRUE(pipe->has_server_socket());
    pipe.reset();

    ASSERT_TRUE(PumpUntil([&] { return server->closed(); }));
    if (row.rest == kNotHere) {
      EXPECT_EQ(ECONNRESET, server->close_error);
    } else {
      EXPECT_EQ(0, server->close_error) << "a plain end of stream";
      EXPECT_EQ(request.size(), server->received.size());
      EXPECT_TRUE(request == server->received);
    }
  }
}

// A tunnel already open at hand-over counts as opened at once, and bytes
// already waiting in it are read.
TEST(ServingPipe, StreamOpenAtHandOverIsOpenedAtOnce) {
  talk_base::ScopedFakeClock clock;
  ScriptedPipeSession session;
  TestTunnelStream stream;
  stream.SetOpen();
  stream.Feed("early");
  TestServingPipe pipe(session.session(), &stream, 1);
  pipe.ProcessStream();
  EXPECT_EQ(1, pipe.established);
  EXPECT_EQ(1, stream.reads);
  // Without a server connection the bytes are discarded, counted.
  EXPECT_EQ(5u, pipe.total_recv());
}

}  // namespace
}  // namespace testing
}  // namespace sessionpipe
