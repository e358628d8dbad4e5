// ctest-labels: remote
#include "rkcore/src/rkcore/jni/src/p2p/p2psessionpipe.h"

#include <errno.h>
#include <sys/socket.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "testsupport/ownnetwork.h"

namespace sessionpipe {
namespace testing {
namespace {

// A local client of the pipe's listener: a real loopback TCP connection
// whose signals are recorded.
struct Client {
  explicit Client(int port)
      : socket(talk_base::Thread::Current()->socketserver()->CreateAsyncSocket(
            SOCK_STREAM)),
        recorder(socket.get()) {
    socket->Connect(talk_base::SocketAddress("127.0.0.1", port));
  }
  std::unique_ptr<talk_base::AsyncSocket> socket;
  talk_base::SocketRecorder recorder;
};

// A requesting pipe on a scripted tunnel and a session whose far side (the
// serving half) the test plays; the pipe's polls run on the test clock,
// 10 ms per pump round.
class RequestingPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(nullptr, session_.session());
    pipe_.reset(new TestRequestingPipe());
    EXPECT_EQ(0, pipe_->OnTunnelCreate(&stream_, session_.session()));
    stream_.Open();
    ASSERT_TRUE(PumpUntil([&] { return pipe_->ready == 1; }));
    EXPECT_EQ(std::vector<int>({P2PSessionPipe::E_STATE_CONNECTING,
                                P2PSessionPipe::E_STATE_ESTABISHED,
                                P2PSessionPipe::E_STATE_INIT}),
              pipe_->states);
    EXPECT_GE(pipe_->InnerPort(), 31900u);
    EXPECT_LT(pipe_->InnerPort(), 41900u);
  }
  void TearDown() override { pipe_.reset(); }

  void Pump() { PumpOnce(1); clock_.AdvanceTime(10); PumpOnce(); }
  bool PumpUntil(const std::function<bool()>& done, int rounds = 500) {
    for (int i = 0; i < rounds && !done(); ++i) Pump();
    return done();
  }
  std::unique_ptr<Client> Accepted(TestRequestingPipe* pipe = nullptr) {
    if (pipe == nullptr) pipe = pipe_.get();
    int before = pipe->viewers;
    std::unique_ptr<Client> c(new Client(static_cast<int>(pipe->InnerPort())));
    EXPECT_TRUE(PumpUntil([&] { return pipe->viewers == before + 1; }));
    return c;
  }
  bool Send(Client* c, const std::string& bytes) {
    size_t done = 0;
    for (int i = 0; i < 500 && done < bytes.size(); ++i) {
      int n = c->socket->Send(bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
      Pump();
    }
    return done == bytes.size();
  }
  std::vector<std::string> Bodies() { return session_.bodies; }

  // First, before the session and the pipe: the pipe's listener takes a
  // random port from a range the machine's other connections share, and
  // every peer here is this thread's.
  bool own_network_ = rktest::EnterOwnNetwork();
  talk_base::ScopedFakeClock clock_;
  ScriptedPipeSession session_;
  TestTunnelStream stream_;
  std::unique_ptr<TestRequestingPipe> pipe_;
};

// One connection: the announce in its literal form; bytes sent before the
// peer's server connected wait, uncounted, and go in order after
// "serverconnected"; tunnel bytes reach the client; the client's close is
// announced styled, with the counts of this half.
TEST_F(RequestingPipeTest, CarriesAConnectionAndAnnouncesItsEnd) {
  std::unique_ptr<Client> client = Accepted();
  ASSERT_EQ(std::vector<std::string>({"{\"msg\":\"viewerconnected\"}"}),
            Bodies());
  std::string request = PatternBytes(150000, 1);
  ASSERT_TRUE(Send(client.get(), request.substr(0, 1000)));
  for (int i = 0; i < 10; ++i) Pump();
  EXPECT_EQ("", stream_.written);
  EXPECT_EQ(0u, pipe_->total_socket_packet());

  session_.Deliver("{\"msg\":\"serverconnected\"}");
  ASSERT_TRUE(Send(client.get(), request.substr(1000)));
  ASSERT_TRUE(PumpUntil([&] { return stream_.written.size() == request.size(); }));
  EXPECT_EQ(request, stream_.written);
  EXPECT_EQ(request.size(), pipe_->total_send());

  std::string answer = PatternBytes(100000, 2);
  stream_.Feed(answer);
  ASSERT_TRUE(PumpUntil([&] { return client->recorder.received.size() == answer.size(); }));
  EXPECT_EQ(answer, client->recorder.received);

  client->socket->Close();
  ASSERT_TRUE(PumpUntil([&] { return Bodies().size() == 2; }));
  EXPECT_EQ(StyledCounts("viewerdisconnected", answer.size(), request.size()),
            Bodies()[1]);
  EXPECT_EQ(1, pipe_->viewers_gone);
  EXPECT_EQ(0u, pipe_->total_send());
}

// "serverdisconnected" closes the client once every announced byte was
// delivered to it; when the peer's server received fewer bytes than this
// side sent, "socketsync" is asked for and the close waits for
// "socketsynced" too.
TEST_F(RequestingPipeTest, ServerDisconnectedDrainsAndSyncs) {
  struct Row {
    const char* name;
    size_t peer_recv_short;  // bytes of ours the peer's server missed
  } rows[] = {{"all received", 0}, {"some missed", 700}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    session_.bodies.clear();
    std::unique_ptr<Client> client = Accepted();
    session_.Deliver("{\"msg\":\"serverconnected\"}");
    std::string request = PatternBytes(5000, 3);
    ASSERT_TRUE(Send(client.get(), request));
    ASSERT_TRUE(PumpUntil([&] { return pipe_->total_send() == request.size(); }));
    stream_.written.clear();

    std::string answer = PatternBytes(8000, 4);
    stream_.Feed(answer.substr(0, 3000));
    session_.Deliver(StyledCounts("serverdisconnected",
                            request.size() - row.peer_recv_short,
                            answer.size()));
    for (int i = 0; i < 20; ++i) Pump();
    EXPECT_FALSE(client->recorder.closed());
    stream_.Feed(answer.substr(3000));
    if (row.peer_recv_short > 0) {
      ASSERT_TRUE(PumpUntil([&] { return Bodies().size() == 2; }));
      // Sent as soon as every byte of the client was in the tunnel, with
      // what had reached the client by then.
      EXPECT_EQ(StyledCounts("socketsync", 3000, request.size()), Bodies()[1]);
      EXPECT_TRUE(pipe_->closing());
      session_.Deliver(StyledCounts("socketsynced", request.size(), answer.size()));
    }
    ASSERT_TRUE(PumpUntil([&] { return client->recorder.closed(); }));
    EXPECT_EQ(answer, client->recorder.received);
    EXPECT_FALSE(pipe_->has_client());
    EXPECT_EQ(row.peer_recv_short > 0 ? 2u : 1u, Bodies().size());
  }
}

// The owner's terminate: refused without a session; otherwise the client is
// throttled and the request leaves 100 ms later, once every byte of the
// client is in the tunnel.
TEST_F(RequestingPipeTest, TerminateCurrentSocketSendsTheRequest) {
  TestRequestingPipe idle;
  EXPECT_EQ(1, idle.TerminateCurrentSocket());

  std::unique_ptr<Client> client = Accepted();
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  ASSERT_TRUE(Send(client.get(), PatternBytes(4000, 5)));
  ASSERT_TRUE(PumpUntil([&] { return pipe_->total_send() == 4000u; }));
  stream_.Feed("abc");
  ASSERT_TRUE(PumpUntil([&] { return client->recorder.received.size() == 3; }));
  EXPECT_EQ(0, pipe_->TerminateCurrentSocket());
  PumpOnce(1);
  EXPECT_EQ(1u, Bodies().size());
  clock_.AdvanceTime(100);
  PumpOnce(1);
  ASSERT_EQ(2u, Bodies().size());
  EXPECT_EQ(
      "{\n   \"opt\" : \"terminate\",\n   \"param0\" : \"0\",\n"
      "   \"param1\" : \"0\",\n   \"recv\" : \"3\",\n   \"send\" : \"4000\"\n}\n",
      Bodies()[1]);
  session_.Deliver(StyledCounts("serverdisconnected", 4000, 3));
  ASSERT_TRUE(PumpUntil([&] { return client->recorder.closed(); }));
}

// One local connection at a time: a client arriving while the held one is
// open is closed at once, and the held one goes on undisturbed; after the
// held one ended, the next client is taken.
TEST_F(RequestingPipeTest, SecondClientWhileOneIsOpenIsClosed) {
  std::unique_ptr<Client> first = Accepted();
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  Client second(static_cast<int>(pipe_->InnerPort()));
  ASSERT_TRUE(PumpUntil([&] { return second.recorder.closed(); }));
  EXPECT_EQ(1, pipe_->viewers);
  ASSERT_TRUE(Send(first.get(), "still mine"));
  ASSERT_TRUE(PumpUntil([&] { return stream_.written == "still mine"; }));
  EXPECT_EQ(1u, Bodies().size());

  first->socket->Close();
  ASSERT_TRUE(PumpUntil([&] { return pipe_->viewers_gone == 1; }));
  std::unique_ptr<Client> third = Accepted();
  EXPECT_EQ(2, pipe_->viewers);
  EXPECT_EQ("{\"msg\":\"viewerconnected\"}", Bodies().back());
}

// A client that connects while the end of the last connection is still
// being negotiated waits its turn instead of being refused: it is announced
// right after "viewerdisconnected". An end that the peer sent for the last
// connection and that arrives after the new announce is not applied to the
// new connection.
TEST_F(RequestingPipeTest, ClientDuringEndNegotiationWaitsItsTurn) {
  std::unique_ptr<Client> first = Accepted();
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  stream_.write_room = 0;
  ASSERT_TRUE(Send(first.get(), "last words"));
  ASSERT_TRUE(PumpUntil([&] { return pipe_->total_socket_packet() == 10u; }));
  first->socket->Close();
  for (int i = 0; i < 5; ++i) Pump();
  Client second(static_cast<int>(pipe_->InnerPort()));
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_FALSE(second.recorder.closed());
  EXPECT_EQ(1u, Bodies().size());  // the end waits for the tunnel

  stream_.GrantWriteRoom(100);
  ASSERT_TRUE(PumpUntil([&] { return Bodies().size() == 3; }));
  EXPECT_EQ("last words", stream_.written);
  EXPECT_EQ(StyledCounts("viewerdisconnected", 0, 10), Bodies()[1]);
  EXPECT_EQ("{\"msg\":\"viewerconnected\"}", Bodies()[2]);
  EXPECT_EQ(2, pipe_->viewers);

  // The peer's server had closed too; its end comes late.
  session_.Deliver(StyledCounts("serverdisconnected", 10, 0));
  for (int i = 0; i < 20; ++i) Pump();
  EXPECT_FALSE(second.recorder.closed());
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  stream_.Feed("for the second");
  ASSERT_TRUE(PumpUntil([&] { return second.recorder.received == "for the second"; }));
  EXPECT_FALSE(second.recorder.closed());
}

// Tunnel bytes with no client are held (up to the buffer) and dropped when
// the next client is accepted; that client starts clean.
TEST_F(RequestingPipeTest, TunnelBytesWithoutClientAreDroppedAtAccept) {
  stream_.Feed("orphan bytes");
  for (int i = 0; i < 5; ++i) Pump();
  std::unique_ptr<Client> client = Accepted();
  stream_.Feed("fresh");
  ASSERT_TRUE(PumpUntil([&] { return client->recorder.received.size() >= 5; }));
  for (int i = 0; i < 5; ++i) Pump();
  EXPECT_EQ("fresh", client->recorder.received);
}

// A blocked tunnel throttles the client and the write is retried every
// 100 ms; nothing is lost or reordered however small the room.
TEST_F(RequestingPipeTest, BlockedTunnelKeepsOrder) {
  std::unique_ptr<Client> client = Accepted();
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  stream_.write_room = 0;
  std::string request = PatternBytes(300000, 6);
  size_t done = 0;
  for (int i = 0; i < 2000 && stream_.written.size() < request.size(); ++i) {
    if (done < request.size()) {
      int n = client->socket->Send(request.data() + done, request.size() - done);
      if (n > 0) done += static_cast<size_t>(n);
    }
    stream_.GrantWriteRoom(7000);
    Pump();
  }
  EXPECT_EQ(request, stream_.written);
  EXPECT_GT(stream_.blocked_writes, 0);
}

// A blocked tunnel write waits for the stream's SE_WRITE, not for a timer:
// with the clock standing still the held bytes and the chunks queued
// behind them go on the turn the stream takes bytes again.
TEST_F(RequestingPipeTest, BlockedTunnelWaitsForWritable) {
  std::unique_ptr<Client> client = Accepted();
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  stream_.write_room = 5000;
  std::string request = PatternBytes(40000, 8);
  ASSERT_TRUE(Send(client.get(), request));
  ASSERT_TRUE(PumpUntil([&] { return stream_.blocked_writes > 0; }));
  EXPECT_EQ(5000u, stream_.written.size());

  int tries = stream_.writes;
  clock_.AdvanceTime(1000);
  PumpOnce(1);
  PumpOnce(1);
  EXPECT_EQ(tries, stream_.writes);

  stream_.GrantWriteRoom(SIZE_MAX / 2);
  for (int i = 0; i < 50 && stream_.written.size() < request.size(); ++i)
    PumpOnce(1);
  EXPECT_EQ(request, stream_.written);
}

// How the local program learns that its connection ended: the far
// program's close, negotiated with its counts, is a plain end of stream
// after every byte; a tunnel that fails under the connection, and a pipe
// that goes while it holds one, reset it, so that the program cannot take
// the cut for the far program's close.
TEST_F(RequestingPipeTest, OnlyTheFarProgramsCloseIsAPlainEnd) {
  std::unique_ptr<Client> first = Accepted();
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  stream_.Feed("bye");
  session_.Deliver(StyledCounts("serverdisconnected", 0, 3));
  ASSERT_TRUE(PumpUntil([&] { return first->recorder.closed(); }));
  EXPECT_EQ("bye", first->recorder.received);
  EXPECT_EQ(0, first->recorder.close_error);

  std::unique_ptr<Client> second = Accepted();
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  stream_.Feed("half an answer");
  ASSERT_TRUE(PumpUntil([&] { return second->recorder.received == "half an answer"; }));
  stream_.CloseWithError(ECONNABORTED);
  ASSERT_TRUE(PumpUntil([&] { return second->recorder.closed(); }));
  EXPECT_EQ(ECONNRESET, second->recorder.close_error);
  EXPECT_FALSE(pipe_->has_client());
}

TEST_F(RequestingPipeTest, ConnectionHeldWhenThePipeGoesIsReset) {
  std::unique_ptr<Client> client = Accepted();
  session_.Deliver("{\"msg\":\"serverconnected\"}");
  stream_.Feed("partial");
  ASSERT_TRUE(PumpUntil([&] { return client->recorder.received == "partial"; }));
  pipe_.reset();
  ASSERT_TRUE(PumpUntil([&] { return client->recorder.closed(); }));
  EXPECT_EQ(ECONNRESET, client->recorder.close_error);
}

// A connection whose far end finished ("serverdisconnected" came) ends like
// that far program's close when the pipe goes before the close ran
// (sign-out, the item deleted): the local program reads every byte the far
// end announced, also those still in the tunnel or still held for a client
// that reads slowly, and then a plain end of stream. Only an answer that is
// not whole in this process is reset.
TEST_F(RequestingPipeTest, FinishedConnectionEndsPlainlyWhenThePipeGoes) {
  enum Where { kDelivered, kInTunnel, kHeldForSlowReader, kNotHere };
  struct Row {
    const char* name;
    Where rest;
  } rows[] = {{"close queued after the last byte", kDelivered},
              {"last bytes still in the tunnel", kInTunnel},
              {"bytes held for a client that reads slowly", kHeldForSlowReader},
              {"announced bytes that never came", kNotHere}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedPipeSession session;
    TestTunnelStream stream;
    std::unique_ptr<TestRequestingPipe> pipe(new TestRequestingPipe());
    pipe->OnTunnelCreate(&stream, session.session());
    stream.Open();
    ASSERT_TRUE(PumpUntil([&] { return pipe->ready == 1; }));
    std::unique_ptr<Client> client = Accepted(pipe.get());
    session.Deliver("{\"msg\":\"serverconnected\"}");

    std::string answer = PatternBytes(100000, 7);
    stream.Feed(answer);
    ASSERT_TRUE(PumpUntil([&] { return pipe->total_recv() == answer.size(); }));
    size_t announced = answer.size();
    switch (row.rest) {
      case kDelivered:
        break;
      case kInTunnel: {
        std::string rest = PatternBytes(30000, 8);
        stream.Feed(rest);  // its read event is not handled yet
        answer += rest;
        announced = answer.size();
        break;
      }
      case kHeldForSlowReader:
        // Until the socket takes no more and bytes wait in the pipe's
        // buffer, and some in the tunnel behind them.
        client->recorder.auto_read = false;
        for (int i = 0; i < 1000 && stream.readable() == 0; ++i) {
          std::string more = PatternBytes(65536, 9 + i);
          stream.Feed(more);
          answer += more;
          for (int j = 0; j < 20 && stream.readable() > 0; ++j) Pump();
        }
        ASSERT_GT(stream.readable(), 0u);
        announced = answer.size();
        break;
      case kNotHere:
        announced = answer.size() + 1000;
        break;
    }
    session.Deliver(StyledCounts("serverdisconnected", 0, announced));
    ASSERT_TRUE(pipe->has_client());
    pipe.reset();

    if (row.rest == kHeldForSlowReader) {
      // The pipe is gone and its bytes still wait; then the client reads.
      for (int i = 0; i < 20; ++i) Pump();
      EXPECT_FALSE(client->recorder.closed());
      client->recorder.auto_read = true;
      client->recorder.recv_size = 65536;
      client->socket->SignalReadEvent(client->socket.get());
    }
    ASSERT_TRUE(PumpUntil([&] { return client->recorder.closed(); }, 5000));
    if (row.rest == kNotHere) {
      EXPECT_EQ(ECONNRESET, client->recorder.close_error);
    } else {
      EXPECT_EQ(0, client->recorder.close_error) << "a plain end of stream";
      EXPECT_EQ(answer.size(), client->recorder.received.size());
      EXPECT_TRUE(answer == client->recorder.received);
    }
  }
}

// The listener's bind loop is bounded: with every port taken it gives up
// and reports the pipe disconnected; a taken port is skipped for a free one.
TEST(RequestingPipe, BindLoopIsBounded) {
  talk_base::ScopedFakeClock clock;
  std::unique_ptr<talk_base::AsyncSocket> taken(
      talk_base::Thread::Current()->socketserver()->CreateAsyncSocket(
          SOCK_STREAM));
  ASSERT_EQ(0, taken->Bind(talk_base::SocketAddress("127.0.0.1", 0)));
  ASSERT_EQ(0, taken->Listen(1));
  int taken_port = taken->GetLocalAddress().port();

  talk_base::LogCapture log(talk_base::LS_WARNING);
  TestRequestingPipe all_taken;
  all_taken.port_chooser = [&] { return taken_port; };
  EXPECT_EQ(-1, all_taken.StartInnerServer());
  EXPECT_EQ(std::vector<int>({P2PSessionPipe::E_STATE_DISCONNECT}),
            all_taken.states);
  size_t failures = 0;
  for (const std::string& line : log.lines())
    if (line.find("bind to 127.0.0.1:") != std::string::npos) ++failures;
  EXPECT_EQ(static_cast<size_t>(P2PSessionPipe::kMaxBindAttempts), failures);

  TestRequestingPipe second_try;
  int calls = 0;
  second_try.port_chooser = [&] { return ++calls == 1 ? taken_port : 0; };
  EXPECT_EQ(0, second_try.StartInnerServer());
  EXPECT_EQ(2, calls);
  PumpOnce();
  EXPECT_EQ(1, second_try.ready);
}

// The states a pipe reports for the stream it is handed and for the
// session's end.
TEST(RequestingPipe, StatesOfHandOverAndTerminate) {
  talk_base::ScopedFakeClock clock;
  struct Row {
    const char* name;
    bool with_stream;
    int stream_state;  // 0 closed, 1 opening, 2 open
    int result;
    std::vector<int> states;
  } rows[] = {
      {"no stream", false, 0, -1, {3, 5}},
      {"closed", true, 0, -1, {3, 5}},
      {"opening", true, 1, 0, {3}},
      {"open", true, 2, 0, {3, 4}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TestTunnelStream stream;
    if (row.stream_state == 0) stream.Close();
    if (row.stream_state == 2) stream.SetOpen();
    TestRequestingPipe pipe;
    pipe.port_chooser = [] { return 0; };
    EXPECT_EQ(row.result, pipe.ProcessStream(row.with_stream ? &stream : nullptr));
    // An open stream starts the listener, which reports state 1 later.
    EXPECT_EQ(row.states, pipe.states);
  }

  ScriptedPipeSession session;
  TestTunnelStream stream;
  TestRequestingPipe pipe;
  pipe.port_chooser = [] { return 0; };
  pipe.OnTunnelCreate(&stream, session.session());
  pipe.Terminate();
  pipe.Terminate();
  EXPECT_EQ(std::vector<int>({3, P2PSessionPipe::kStateTerminated}), pipe.states);
  EXPECT_EQ(nullptr, pipe.Session());
  EXPECT_EQ("terminate", session.actions.back());
  // The ended session goes; the far side's late message reaches nothing (the
  // scripted far side once delivered it to the freed session).
  EXPECT_TRUE(PumpUntil([&] { return session.session() == nullptr; }, 200));
  session.Deliver("{\"msg\":\"serverconnected\"}");
}

}  // namespace
}  // namespace testing
}  // namespace sessionpipe
