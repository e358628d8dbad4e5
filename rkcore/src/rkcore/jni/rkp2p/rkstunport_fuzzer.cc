// What a peer puts on the punched socket and the UDT connection. The input
// is, in turn: datagrams for the port (a length byte, then that many bytes,
// while the first byte of each record is odd), then the bytes of the
// connection, read by the port's frame receiver in stream mode and again in
// message mode. Any datagram is a shake, a hello or nothing. Each datagram
// goes to two ports: one without the STUN client's socket, which answers
// nothing and never becomes ready; and one with a socket (its threads are
// not started, so nothing listens or connects), which a shake makes a
// server after one hello answered from it, a hello a client without an
// answer, nothing else changes, and which once ready takes no more and
// signals ready once. The receiver hands on only frames inside its buffer,
// whole and in order, and stops at the first length outside the format
// without reading its payload.
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkstunport.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkstunport_testutil.h"
#include "talk/base/socketaddress.h"

namespace {

// The connection's bytes as a receiver gets them: a read is filled whole
// from what is left, or fails once the bytes run out.
struct Wire {
  const uint8_t* data;
  size_t size;
  size_t at = 0;
  bool Read(char* out, int length) {
    if (length < 0 || static_cast<size_t>(length) > size - at)
      return false;
    memcpy(out, data + at, static_cast<size_t>(length));
    at += static_cast<size_t>(length);
    return true;
  }
};

// Loopback sockets kept from input to input: the port's own, and the
// peer's, which every datagram comes from and every answer goes to. The
// peer takes datagrams from the port's socket only.
struct Sockets {
  int own;
  int peer;
  talk_base::SocketAddress peer_address;
  Sockets() {
    talk_base::SocketAddress own_address;
    own = RKP2P::BoundLoopbackUdp(&own_address);
    peer = RKP2P::BoundLoopbackUdp(&peer_address);
    sockaddr_in own_sin;
    own_address.ToSockAddr(&own_sin);
    if (own < 0 || peer < 0 ||
        connect(peer, reinterpret_cast<sockaddr*>(&own_sin),
                sizeof(own_sin)) != 0)
      __builtin_trap();
  }
};

// The answers the peer got since the last call; each must be the hello.
// Loopback delivers a datagram before its sendto returns.
int TakeAnswers(int peer) {
  int answers = 0;
  char buf[64];
  ssize_t got;
  while ((got = recv(peer, buf, sizeof(buf), MSG_DONTWAIT)) >= 0) {
    if (got != static_cast<ssize_t>(sizeof(RKP2P::szStunHello)) ||
        memcmp(buf, RKP2P::szStunHello, sizeof(RKP2P::szStunHello)) != 0)
      __builtin_trap();
    ++answers;
  }
  return answers;
}

struct ReadyCounter : public sigslot::has_slots<> {
  int count = 0;
  void OnReady() { ++count; }
};

void CheckPunching(const uint8_t** data, size_t* size) {
  static Sockets sockets;
  TakeAnswers(sockets.peer);
  RKP2P::RKStunPort bare, port;
  port.SetSocketForTest(sockets.own);
  ReadyCounter bare_readies, readies;
  bare.SignalPortReady.connect(&bare_readies, &ReadyCounter::OnReady);
  port.SignalPortReady.connect(&readies, &ReadyCounter::OnReady);
  while (*size >= 2 && ((*data)[0] & 1) != 0) {
    size_t length = (*data)[1];
    if (length > *size - 2)
      length = *size - 2;
    const char* datagram = reinterpret_cast<const char*>(*data + 2);
    RKP2P::PunchDatagram kind = RKP2P::ClassifyPunchDatagram(datagram, length);
    // Only the five letters before the first NUL (or the end) decide.
    if (kind != RKP2P::kPunchOther &&
        (strnlen(datagram, length) != 5 ||
         memcmp(datagram, kind == RKP2P::kPunchShake ? "shake" : "hello", 5) !=
             0))
      __builtin_trap();

    // Without a socket of its own to answer from, nothing makes it ready.
    bare.OnReadPacket(datagram, length, sockets.peer_address);
    if (bare.IsReady() || TakeAnswers(sockets.peer) != 0)
      __builtin_trap();

    const bool was_ready = port.IsReady();
    const bool was_server = port.IsServer();
    port.OnReadPacket(datagram, length, sockets.peer_address);
    const int answers = TakeAnswers(sockets.peer);
    if (was_ready || kind == RKP2P::kPunchOther) {
      // A ready port takes no more; nothing else is a punching datagram.
      if (port.IsReady() != was_ready || port.IsServer() != was_server ||
          answers != 0)
        __builtin_trap();
    } else if (kind == RKP2P::kPunchShake) {
      // Ready as the server once its hello went out.
      if (!port.IsReady() || !port.IsServer() || answers != 1)
        __builtin_trap();
    } else if (!port.IsReady() || port.IsServer() || answers != 0) {
      // A hello: the client, unanswered.
      __builtin_trap();
    }
    if (readies.count != (port.IsReady() ? 1 : 0))
      __builtin_trap();
    *data += 2 + length;
    *size -= 2 + length;
  }
  if (bare_readies.count != 0)
    __builtin_trap();
}

void CheckFrames(const uint8_t* data, size_t size, int limit) {
  Wire wire{data, size};
  // Kept from input to input, as the port keeps its frame buffer.
  static std::vector<char> buffers[2];
  std::vector<char>& buffer = buffers[limit == RKP2P::UDT_BUF ? 0 : 1];
  size_t frames = 0;
  size_t consumed = 0;
  RKP2P::FrameStop stop = RKP2P::ReceiveFrames(
      [&wire](char* out, int length) { return wire.Read(out, length); }, limit,
      &buffer, [&frames] { return frames < 64; },
      [&](const char* frame, int length) {
        // Whole, in order, inside the buffer.
        if (length <= 0 || length >= limit ||
            frame != buffer.data() ||
            memcmp(frame, data + consumed + 4, static_cast<size_t>(length)) != 0)
          __builtin_trap();
        consumed += 4 + static_cast<size_t>(length);
        ++frames;
      });
  if (buffer.size() != static_cast<size_t>(limit))
    __builtin_trap();
  switch (stop) {
    case RKP2P::kFramesStopped:
      if (frames != 64 || wire.at != consumed)
        __builtin_trap();
      break;
    case RKP2P::kFrameHeaderLost:
      if (size - consumed >= 4)
        __builtin_trap();
      break;
    case RKP2P::kFrameBadLength: {
      // Stopped right after the length, none of its payload read.
      int length = RKP2P::DecodeFrameLength(data + consumed);
      if (wire.at != consumed + 4 || RKP2P::IsValidFrameLength(length, limit))
        __builtin_trap();
      break;
    }
    case RKP2P::kFramePayloadLost:
      if (wire.at != consumed + 4 ||
          static_cast<size_t>(RKP2P::DecodeFrameLength(data + consumed)) <=
              size - wire.at)
        __builtin_trap();
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckPunching(&data, &size);
  // The length field itself: what is decoded encodes back to the same bytes.
  if (size >= 4) {
    unsigned char again[4];
    RKP2P::EncodeFrameLength(RKP2P::DecodeFrameLength(data), again);
    if (memcmp(again, data, 4) != 0)
      __builtin_trap();
  }
  CheckFrames(data, size, RKP2P::UDT_BUF);
  CheckFrames(data, size, RKP2P::UDT_MSG_BUF);
  return 0;
}
