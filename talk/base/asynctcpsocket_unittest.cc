// ctest-labels: realpeer
#include "talk/base/asynctcpsocket.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/physicalsocketserver.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"

namespace talk_base {
namespace {

SocketServer* Server() { return Thread::Current()->socketserver(); }


class Sink : public sigslot::has_slots<> {
 public:
  void OnPacket(AsyncPacketSocket*, const char* data, size_t len,
                const SocketAddress&) {
    packets.push_back(std::string(data, len));
  }
  void OnConnect(AsyncPacketSocket*) { connected = true; }
  void OnClose(AsyncPacketSocket*, int) { closed = true; }
  void OnNew(AsyncPacketSocket*, AsyncPacketSocket* s) {
    accepted.push_back(s);
    s->SignalReadPacket.connect(this, &Sink::OnPacket);
  }
  std::vector<std::string> packets;
  std::vector<AsyncPacketSocket*> accepted;
  bool connected = false;
  bool closed = false;
};

AsyncTCPSocket* ConnectTo(int port, Sink* sink) {
  AsyncSocket* s = Server()->CreateAsyncSocket(SOCK_STREAM);
  AsyncTCPSocket* tcp = AsyncTCPSocket::Create(
      s, SocketAddress("127.0.0.1", 0), SocketAddress("127.0.0.1", port));
  if (tcp) {
    tcp->SignalReadPacket.connect(sink, &Sink::OnPacket);
    tcp->SignalConnect.connect(sink, &Sink::OnConnect);
    tcp->SignalClose.connect(sink, &Sink::OnClose);
  }
  return tcp;
}

// The peer sends two frames in one write, a frame split over three writes,
// an empty frame and a full 65535-byte frame.
const char kFrameSender[] = R"(
import socket, sys, time
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
print(l.getsockname()[1]); sys.stdout.flush()
l.settimeout(10)
c, _ = l.accept()
c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
c.sendall(b'\x00\x03abc\x00\x02de')
# The pauses only make separate reads likely; the frames must come out the
# same however the bytes arrive, so nothing depends on them.
for part in (b'\x00', b'\x05he', b'llo'):
    c.sendall(part); time.sleep(0.05)
c.sendall(b'\x00\x00')
c.sendall(b'\xff\xff' + b'z' * 65535)
c.close()
)";

TEST(AsyncTCPSocket, ReceivesFramesWhateverTheReads) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start(kFrameSender));
  Sink sink;
  scoped_ptr<AsyncTCPSocket> tcp(ConnectTo(peer.port(), &sink));
  ASSERT_TRUE(tcp.get() != NULL);
  EXPECT_EQ(AsyncPacketSocket::PS_CONNECTING, tcp->GetState());
  ASSERT_TRUE(RunUntil([&] { return sink.packets.size() >= 5; }));
  EXPECT_TRUE(sink.connected);
  ASSERT_EQ(5u, sink.packets.size());
  EXPECT_EQ("abc", sink.packets[0]);
  EXPECT_EQ("de", sink.packets[1]);
  EXPECT_EQ("hello", sink.packets[2]);
  EXPECT_EQ("", sink.packets[3]);
  EXPECT_EQ(std::string(65535, 'z'), sink.packets[4]);
  EXPECT_TRUE(RunUntil([&] { return sink.closed; }));
  EXPECT_EQ(AsyncPacketSocket::PS_CLOSED, tcp->GetState());
}

// A slow reader: the big frame goes out in parts (finished by write events,
// not left hanging), a packet sent meanwhile is dropped yet reported as
// sent, and the frames after it arrive whole. The peer checks the bytes.
const char kSlowReader[] = R"(
import socket, sys, time
l = socket.socket(); l.bind(('127.0.0.1', 0)); l.listen(1)
l.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
print(l.getsockname()[1]); sys.stdout.flush()
l.settimeout(60)
c, _ = l.accept()
c.settimeout(60)
sys.stdin.read(1)  # the test says when its sends are done
data = b''
while True:
    b = c.recv(65536)
    if not b: break
    if len(data) < 65537 <= len(data) + len(b):
        print('whole'); sys.stdout.flush()  # the big frame is out
    data += b
want = b'\xff\xff' + b'a' * 65535 + b'\x00\x00' + b'\x00\x03end'
if data != want:
    sys.stderr.write('got %d bytes, head %r tail %r\n' % (len(data), data[:8], data[-8:]))
    sys.exit(1)
)";

TEST(AsyncTCPSocket, SlowReaderGetsWholeFramesAndDropsWhileBusy) {
  PythonPeer peer;
  ASSERT_TRUE(peer.Start(kSlowReader));
  Sink sink;
  scoped_ptr<AsyncTCPSocket> tcp(ConnectTo(peer.port(), &sink));
  ASSERT_TRUE(tcp.get() != NULL);
  ASSERT_TRUE(RunUntil([&] { return sink.connected; }));
  tcp->SetOption(Socket::OPT_SNDBUF, 4096);

  std::string big(65535, 'a');
  EXPECT_EQ(65535, tcp->Send(big.data(), big.size()));
  // Still going out: this one is dropped, but reported as sent.
  EXPECT_EQ(7, tcp->Send("dropped", 7));

  std::string too_big(65536, 'b');
  EXPECT_EQ(-1, tcp->Send(too_big.data(), too_big.size()));
  EXPECT_EQ(EMSGSIZE, tcp->GetError());

  // The reader starts now; the next frames are sent once it has the whole
  // big one (however long a loaded machine takes), so none is dropped.
  peer.process().Send("g");
  ASSERT_TRUE(RunUntil([&] {
    std::vector<std::string> lines = peer.process().Lines();
    return std::find(lines.begin(), lines.end(), "whole") != lines.end();
  }));
  EXPECT_EQ(0, tcp->Send("", 0));
  EXPECT_EQ(3, tcp->SendTo("end", 3, SocketAddress("10.0.0.1", 9)));
  tcp->Close();
  EXPECT_EQ(0, peer.Wait(10000));
}

// A listener hands out one connection packet socket per connection, and
// the data that came with it is read at once.
TEST(AsyncTCPSocket, ListenerHandsOutConnections) {
  AsyncSocket* ls = Server()->CreateAsyncSocket(SOCK_STREAM);
  ASSERT_EQ(0, ls->Bind(SocketAddress("127.0.0.1", 0)));
  scoped_ptr<AsyncTCPSocket> listener(new AsyncTCPSocket(ls, true));
  EXPECT_EQ(AsyncPacketSocket::PS_BOUND, listener->GetState());
  Sink server_sink;
  listener->SignalNewConnection.connect(&server_sink, &Sink::OnNew);

  Sink client_sink;
  scoped_ptr<AsyncTCPSocket> client(
      ConnectTo(listener->GetLocalAddress().port(), &client_sink));
  ASSERT_TRUE(client.get() != NULL);
  ASSERT_TRUE(RunUntil([&] { return client_sink.connected; }));
  EXPECT_EQ(AsyncPacketSocket::PS_CONNECTED, client->GetState());
  EXPECT_EQ(4, client->Send("ping", 4));
  ASSERT_TRUE(RunUntil([&] { return server_sink.packets.size() == 1; }));
  EXPECT_EQ("ping", server_sink.packets[0]);
  ASSERT_EQ(1u, server_sink.accepted.size());
  EXPECT_EQ(AsyncPacketSocket::PS_CONNECTED,
            server_sink.accepted[0]->GetState());
  delete server_sink.accepted[0];
}

}  // namespace
}  // namespace talk_base
