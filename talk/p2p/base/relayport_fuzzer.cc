// libFuzzer target: what a relay server (or anyone who can reach the relay
// socket) sends to a relay port. The input is a list of packets, each
// [flags][length, 2 bytes big-endian][bytes]; they reach the port's UDP
// socket one by one, from the server unless a flag says otherwise. A flag
// copies the transaction id of the last request the port sent into the
// packet, so ALLOCATE and SEND answers reach their requests; another makes
// the port send to the last peer it heard of (SEND requests, raw packets
// once locked); another answers a peer's binding request with a connection,
// so later packets go through the connection's own STUN checks. Allocate
// responses, data indications, the username checks of the port and the
// connection all see the fuzzer's bytes. ASan/UBSan catch memory and
// arithmetic faults; a port that hands a peer's packet out with a length
// past the packet aborts.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/logging.h"
#include "talk/base/network.h"
#include "talk/base/packetsocketfactory.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/port.h"
#include "talk/p2p/base/relayport.h"
#include "talk/p2p/base/stun.h"

namespace {

const talk_base::IPAddress kLocal(0xC0000202);  // 192.0.2.2
const talk_base::SocketAddress kServer("192.0.2.1", 3478);
const talk_base::SocketAddress kStranger("198.51.100.9", 3478);
const char kUser[] = "RelayUser0123456";

enum Flags {
  kAnswerLastRequest = 1,
  kFromStranger = 2,
  kSendToPeer = 4,
  kAcceptPeer = 8,
};

// A UDP socket that keeps what the port sends; its reads come from the
// fuzzer.
class FakeSocket : public talk_base::AsyncPacketSocket {
 public:
  talk_base::SocketAddress GetLocalAddress() const override {
    return talk_base::SocketAddress(kLocal, 40000);
  }
  talk_base::SocketAddress GetRemoteAddress() const override {
    return talk_base::SocketAddress();
  }
  int Send(const void* pv, size_t cb) override {
    return SendTo(pv, cb, talk_base::SocketAddress());
  }
  int SendTo(const void* pv, size_t cb,
             const talk_base::SocketAddress&) override {
    last_sent.assign(static_cast<const char*>(pv), cb);
    return static_cast<int>(cb);
  }
  int Close() override { return 0; }
  State GetState() const override { return PS_BOUND; }
  int GetOption(talk_base::Socket::Option, int*) override { return -1; }
  int SetOption(talk_base::Socket::Option, int) override { return 0; }
  int GetError() const override { return 0; }
  void SetError(int) override {}

  std::string last_sent;
};

class Factory : public talk_base::PacketSocketFactory {
 public:
  talk_base::AsyncPacketSocket* CreateUdpSocket(
      const talk_base::SocketAddress&, int, int) override {
    socket = new FakeSocket;
    return socket;
  }
  talk_base::AsyncPacketSocket* CreateServerTcpSocket(
      const talk_base::SocketAddress&, int, int, bool) override {
    return nullptr;
  }
  talk_base::AsyncPacketSocket* CreateClientTcpSocket(
      const talk_base::SocketAddress&, const talk_base::SocketAddress&,
      const talk_base::ProxyInfo&, const std::string&, bool) override {
    return nullptr;
  }

  FakeSocket* socket = nullptr;  // the port's, owned by it
};

class Listener : public sigslot::has_slots<> {
 public:
  void OnUnknownAddress(cricket::Port* port,
                        const talk_base::SocketAddress& from,
                        cricket::StunMessage* msg,
                        const std::string& remote_username, bool) {
    delete msg;
    peer = from;
    if (accept && port->GetConnection(from) == nullptr) {
      cricket::Candidate remote;
      remote.set_address(from);
      remote.set_protocol("udp");
      remote.set_username(remote_username);
      port->CreateConnection(remote, cricket::Port::ORIGIN_THIS_PORT);
    }
  }
  bool accept = false;
  talk_base::SocketAddress peer;
};

// Runs what is due now (requests go out from posted messages); later
// messages (retransmissions, keep-alives) are never due here.
void RunDue(talk_base::Thread* thread) {
  talk_base::Message msg;
  for (int i = 0; i < 64 && thread->Get(&msg, 0); ++i) thread->Dispatch(&msg);
}

struct World {
  World()
      : thread(&ss), network("eth0", "fuzz", kLocal) {}
  talk_base::PhysicalSocketServer ss;
  talk_base::Thread thread;
  talk_base::Network network;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = [] {
    talk_base::LogMessage::LogToDebug(talk_base::LS_ERROR + 1);
    return new World;
  }();
  if (size > 65536) return 0;

  Factory factory;
  std::unique_ptr<cricket::RelayPort> port(cricket::RelayPort::Create(
      &world->thread, &factory, &world->network, kLocal, 0, 0, kUser,
      "RelayPass0123456", ""));
  port->AddServerAddress(cricket::ProtocolAddress(kServer, cricket::PROTO_UDP));
  Listener listener;
  port->SignalUnknownAddress.connect(&listener, &Listener::OnUnknownAddress);
  port->PrepareAddress();
  RunDue(&world->thread);
  if (factory.socket == nullptr) abort();  // the entry's socket
  FakeSocket* socket = factory.socket;

  size_t pos = 0;
  while (pos + 3 <= size) {
    uint8_t flags = data[pos];
    size_t len = (size_t(data[pos + 1]) << 8) | data[pos + 2];
    pos += 3;
    if (len > size - pos) len = size - pos;
    std::string packet(reinterpret_cast<const char*>(data) + pos, len);
    pos += len;

    if ((flags & kAnswerLastRequest) && packet.size() >= 20 &&
        socket->last_sent.size() >= 20)
      packet.replace(4, 16, socket->last_sent, 4, 16);
    listener.accept = (flags & kAcceptPeer) != 0;
    socket->SignalReadPacket(socket, packet.data(), packet.size(),
                             (flags & kFromStranger) ? kStranger : kServer);
    if ((flags & kSendToPeer) && !listener.peer.IsNil())
      port->SendTo(packet.data(), packet.size(), listener.peer, true);
    RunDue(&world->thread);
  }
  port.reset();
  // Whatever the port queued for later went with it.
  world->thread.Clear(nullptr);
  return 0;
}
