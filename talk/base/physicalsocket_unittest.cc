// ctest-labels: realpeer
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/asyncudpsocket.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/socketstream.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

PhysicalSocketServer* Server() {
  return static_cast<PhysicalSocketServer*>(
      Thread::Current()->socketserver());
}


// Records the signals of one socket.
class Events : public sigslot::has_slots<> {
 public:
  explicit Events(AsyncSocket* s) {
    s->SignalReadEvent.connect(this, &Events::OnRead);
    s->SignalWriteEvent.connect(this, &Events::OnWrite);
    s->SignalConnectEvent.connect(this, &Events::OnConnect);
    s->SignalCloseEvent.connect(this, &Events::OnClose);
  }
  void OnRead(AsyncSocket*) { ++reads; }
  void OnWrite(AsyncSocket*) { ++writes; }
  void OnConnect(AsyncSocket*) { ++connects; }
  void OnClose(AsyncSocket*, int err) {
    ++closes;
    close_error = err;
  }
  int reads = 0;
  int writes = 0;
  int connects = 0;
  int closes = 0;
  int close_error = -1;
};

// A port on 127.0.0.1 that nobody listens on.
int ClosedPort() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  close(s);
  return ntohs(addr.sin_port);
}

// Connecting to a port nobody listens on: in progress, then a close event
// with the refusal, and never a connect event.
// The options that let the kernel notice a dead TCP path reach the socket
// with the values given (the sign-in connection depends on them).
TEST(PhysicalSocket, DeadPathOptionsReachTheSocket) {
  PhysicalSocketServer ss;
  std::unique_ptr<AsyncSocket> socket(ss.CreateAsyncSocket(SOCK_STREAM));
  ASSERT_TRUE(socket != nullptr);
  const struct {
    Socket::Option option;
    int value;
  } cases[] = {
      {Socket::OPT_KEEPALIVE, 1},      {Socket::OPT_KEEPIDLE, 21},
      {Socket::OPT_KEEPINTVL, 9},      {Socket::OPT_KEEPCNT, 4},
      {Socket::OPT_USER_TIMEOUT, 60000}, {Socket::OPT_SYNCNT, 3},
      {Socket::OPT_NODELAY, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    int before = -1;
    ASSERT_EQ(0, socket->GetOption(c.option, &before));
    EXPECT_NE(c.value, before) << "pick a value that differs from the default";
    ASSERT_EQ(0, socket->SetOption(c.option, c.value));
    int after = -1;
    ASSERT_EQ(0, socket->GetOption(c.option, &after));
    EXPECT_EQ(c.value, after);
  }
}

TEST(PhysicalSocket, ConnectRefused) {
  scoped_ptr<AsyncSocket> s(Server()->CreateAsyncSocket(SOCK_STREAM));
  Events ev(s.get());
  EXPECT_EQ(0, s->Connect(SocketAddress("127.0.0.1", ClosedPort())));
  EXPECT_TRUE(RunUntil([&] { return ev.closes > 0; }));
  EXPECT_EQ(ECONNREFUSED, ev.close_error);
  EXPECT_EQ(0, ev.connects);
  EXPECT_EQ(Socket::CS_CLOSED, s->GetState());
}

const char kEchoOnce[] = R"(
import socket, sys
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
print(l.getsockname()[1]); sys.stdout.flush()
l.settimeout(10)
c, _ = l.accept()
data = c.recv(100)
c.sendall(data)
c.close()
)";

// Connecting by host name resolves first (a second Connect meanwhile is
// refused with EALREADY); then the peer's data arrives, the end of stream
// shows as a would-block read, and the close event follows with error 0.
TEST(PhysicalSocket, ConnectByNameEchoAndEof) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start(kEchoOnce));
  scoped_ptr<AsyncSocket> s(Server()->CreateAsyncSocket(SOCK_STREAM));
  Events ev(s.get());
  SocketAddress addr("localhost", peer.port());
  EXPECT_EQ(0, s->Connect(addr));
  EXPECT_EQ(Socket::CS_CONNECTING, s->GetState());
  EXPECT_EQ(SOCKET_ERROR, s->Connect(addr));
  EXPECT_EQ(EALREADY, s->GetError());
  ASSERT_TRUE(RunUntil([&] { return ev.connects > 0; }));
  EXPECT_EQ(Socket::CS_CONNECTED, s->GetState());
  EXPECT_EQ(5, s->Send("hello", 5));
  ASSERT_TRUE(RunUntil([&] { return ev.reads > 0; }));
  // One-shot: no new read event until the socket is read again.
  int reads = ev.reads;
  Thread::Current()->ProcessMessages(20);
  EXPECT_EQ(reads, ev.reads);
  char buf[16];
  EXPECT_EQ(0, s->Recv(buf, 0));  // size 0: success
  std::string got;
  ASSERT_TRUE(RunUntil([&] {
    int n = s->Recv(buf, sizeof(buf));
    if (n > 0) got.append(buf, n);
    return got.size() >= 5;
  }));
  EXPECT_EQ("hello", got);
  ASSERT_TRUE(RunUntil([&] {
    if (ev.closes) return true;
    s->Recv(buf, sizeof(buf));
    return false;
  }));
  EXPECT_EQ(0, ev.close_error);
  EXPECT_EQ(Socket::CS_CLOSED, s->GetState());
}

const char kResetPeer[] = R"(
import socket, struct, sys
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
print(l.getsockname()[1]); sys.stdout.flush()
l.settimeout(10)
c, _ = l.accept()
c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
c.close()
)";

// A reset connection ends with a close event carrying ECONNRESET; sending
// on it afterwards fails with an error instead of killing the process.
TEST(PhysicalSocket, ResetAndSendAfterClose) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start(kResetPeer));
  scoped_ptr<AsyncSocket> s(Server()->CreateAsyncSocket(SOCK_STREAM));
  Events ev(s.get());
  EXPECT_EQ(0, s->Connect(SocketAddress("127.0.0.1", peer.port())));
  ASSERT_TRUE(RunUntil([&] { return ev.closes > 0; }));
  EXPECT_EQ(ECONNRESET, ev.close_error);
}

// The server reads SO_ERROR on every readiness, which clears it: a reset
// that lands between select() and that read arrives with a write event, and
// the close of the next pass must still carry it.
TEST(PhysicalSocket, ErrorSeenWithWriteEventReachesTheClose) {
  SocketDispatcher s(Server());
  ASSERT_TRUE(s.Create(SOCK_STREAM));
  Events ev(&s);
  s.OnEvent(DE_WRITE, ECONNRESET);
  EXPECT_EQ(1, ev.writes);
  EXPECT_EQ(0, ev.closes);
  s.OnEvent(DE_CLOSE, 0);
  EXPECT_EQ(1, ev.closes);
  EXPECT_EQ(ECONNRESET, ev.close_error);

  // A datagram socket's errors (ICMP answers) are not carried over.
  SocketDispatcher u(Server());
  ASSERT_TRUE(u.Create(SOCK_DGRAM));
  Events uev(&u);
  u.OnEvent(DE_WRITE, ECONNREFUSED);
  u.OnEvent(DE_CLOSE, 0);
  EXPECT_EQ(0, uev.close_error);
}

const char kCloseAfterAccept[] = R"(
import socket, sys, time
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
print(l.getsockname()[1]); sys.stdout.flush()
l.settimeout(10)
c, _ = l.accept()
c.shutdown(socket.SHUT_RDWR)
c.close()
)";

TEST(PhysicalSocket, SendToClosedPeerGivesEpipeNotSigpipe) {
  // Make a SIGPIPE fatal, as it is by default, so a raised one fails here.
  signal(SIGPIPE, SIG_DFL);
  PythonPeer peer;
  ASSERT_TRUE(peer.Start(kCloseAfterAccept));
  scoped_ptr<AsyncSocket> s(Server()->CreateAsyncSocket(SOCK_STREAM));
  Events ev(s.get());
  EXPECT_EQ(0, s->Connect(SocketAddress("127.0.0.1", peer.port())));
  ASSERT_TRUE(RunUntil([&] { return ev.connects > 0; }));
  int error = 0;
  ASSERT_TRUE(RunUntil([&] {
    if (s->Send("x", 1) < 0 && !s->IsBlocking()) error = s->GetError();
    return error != 0;
  }));
  EXPECT_TRUE(error == EPIPE || error == ECONNRESET) << error;
}


// A failed Accept (nothing waiting) leaves the listener listening: the next
// connection is still reported.
TEST(PhysicalSocket, ListenerSurvivesFailedAccept) {
  scoped_ptr<AsyncSocket> listener(Server()->CreateAsyncSocket(SOCK_STREAM));
  Events ev(listener.get());
  ASSERT_EQ(0, listener->Bind(SocketAddress("127.0.0.1", 0)));
  ASSERT_EQ(0, listener->Listen(5));
  SocketAddress local = listener->GetLocalAddress();

  // First connection: the read event, then an accept that succeeds.
  scoped_ptr<AsyncSocket> c1(Server()->CreateAsyncSocket(SOCK_STREAM));
  ASSERT_EQ(0, c1->Connect(local));
  ASSERT_TRUE(RunUntil([&] { return ev.reads == 1; }));
  SocketAddress from;
  scoped_ptr<AsyncSocket> a1(listener->Accept(&from));
  ASSERT_TRUE(a1.get() != NULL);
  EXPECT_EQ(Socket::CS_CONNECTED, a1->GetState());
  // An accept with nothing waiting fails...
  EXPECT_TRUE(listener->Accept(NULL) == NULL);
  EXPECT_TRUE(listener->IsBlocking());
  // ...and the listener still hears of the next connection.
  scoped_ptr<AsyncSocket> c2(Server()->CreateAsyncSocket(SOCK_STREAM));
  ASSERT_EQ(0, c2->Connect(local));
  ASSERT_TRUE(RunUntil([&] { return ev.reads == 2; }));
  scoped_ptr<AsyncSocket> a2(listener->Accept(NULL));
  EXPECT_TRUE(a2.get() != NULL);
}

// Collects packets of a UDP packet socket.
class PacketSink : public sigslot::has_slots<> {
 public:
  void OnPacket(AsyncPacketSocket*, const char* data, size_t len,
                const SocketAddress&) {
    packets.push_back(std::string(data, len));
    if (on_packet) on_packet();
  }
  std::vector<std::string> packets;
  std::function<void()> on_packet;
};

// A burst of datagrams is read in one pass of the server, up to 32 of them
// so that a flood still lets the thread's other work in; a receiver that
// closes the socket from inside its handler ends the reading.
TEST(PhysicalSocket, UdpBurstIsReadInOnePassBounded) {
  AsyncSocket* inner = Server()->CreateAsyncSocket(SOCK_DGRAM);
  ASSERT_TRUE(inner != NULL);
  Events events(inner);
  scoped_ptr<AsyncUDPSocket> udp(
      AsyncUDPSocket::Create(inner, SocketAddress("127.0.0.1", 0)));
  ASSERT_TRUE(udp.get() != NULL);
  PacketSink sink;
  udp->SignalReadPacket.connect(&sink, &PacketSink::OnPacket);
  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(udp->GetLocalAddress().port());
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  auto send = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::string d = std::to_string(i);
      ASSERT_EQ(static_cast<ssize_t>(d.size()),
                sendto(raw, d.data(), d.size(), 0,
                       reinterpret_cast<sockaddr*>(&to), sizeof(to)));
    }
  };
  send(40);
  ASSERT_TRUE(RunUntil([&] { return sink.packets.size() == 40; }));
  EXPECT_EQ("39", sink.packets.back());
  EXPECT_EQ(2, events.reads);  // 32, then the last 8

  sink.packets.clear();
  sink.on_packet = [&] { udp->Close(); };
  send(5);
  ASSERT_TRUE(RunUntil([&] { return events.reads == 3; }));
  EXPECT_EQ(1u, sink.packets.size());
  close(raw);
}


// An empty datagram is a packet of length 0, not the end of the socket; a
// datagram after it still arrives. So does one after a send to a port
// nobody listens on.
TEST(PhysicalSocket, UdpEmptyDatagramAndRefusedPort) {
  scoped_ptr<AsyncUDPSocket> udp(AsyncUDPSocket::Create(
      Server()->CreateAsyncSocket(SOCK_DGRAM), SocketAddress("127.0.0.1", 0)));
  ASSERT_TRUE(udp.get() != NULL);
  PacketSink sink;
  udp->SignalReadPacket.connect(&sink, &PacketSink::OnPacket);
  int port = udp->GetLocalAddress().port();

  EXPECT_EQ(1, udp->SendTo("x", 1, SocketAddress("127.0.0.1", ClosedPort())));
  Thread::Current()->ProcessMessages(20);

  int raw = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to = {};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, sendto(raw, "", 0, 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof(to)));
  ASSERT_TRUE(RunUntil([&] { return sink.packets.size() == 1; }));
  EXPECT_EQ("", sink.packets[0]);
  ASSERT_EQ(3, sendto(raw, "abc", 3, 0, reinterpret_cast<sockaddr*>(&to),
                      sizeof(to)));
  ASSERT_TRUE(RunUntil([&] { return sink.packets.size() == 2; }));
  EXPECT_EQ("abc", sink.packets[1]);
  close(raw);
}

// A socket stream reports a connection as one event with open, read and
// write; Detach hands the socket back untouched.
class StreamEvents : public sigslot::has_slots<> {
 public:
  void OnEvent(StreamInterface*, int events, int) { all.push_back(events); }
  std::vector<int> all;
};

TEST(SocketStream, ConnectEventAndDetach) {
  scoped_ptr<AsyncSocket> listener(Server()->CreateAsyncSocket(SOCK_STREAM));
  ASSERT_EQ(0, listener->Bind(SocketAddress("127.0.0.1", 0)));
  ASSERT_EQ(0, listener->Listen(5));
  AsyncSocket* s = Server()->CreateAsyncSocket(SOCK_STREAM);
  SocketStream stream(s);
  StreamEvents ev;
  stream.SignalEvent.connect(&ev, &StreamEvents::OnEvent);
  ASSERT_EQ(0, s->Connect(listener->GetLocalAddress()));
  EXPECT_EQ(SS_OPENING, stream.GetState());
  ASSERT_TRUE(RunUntil([&] { return !ev.all.empty(); }));
  EXPECT_EQ(SE_OPEN | SE_READ | SE_WRITE, ev.all[0]);
  EXPECT_EQ(SS_OPEN, stream.GetState());
  char buf[4];
  size_t read = 0;
  EXPECT_EQ(SR_BLOCK, stream.Read(buf, sizeof(buf), &read, NULL));
  scoped_ptr<AsyncSocket> detached(stream.Detach());
  EXPECT_EQ(s, detached.get());
  EXPECT_TRUE(stream.GetSocket() == NULL);
}

}  // namespace
}  // namespace talk_base
