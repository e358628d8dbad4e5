// What a peer puts on the punched socket and the UDT connection. The input
// is, in turn: datagrams for the port (a length byte, then that many bytes,
// while the first byte of each record is odd), then the bytes of the
// connection, read by the port's frame receiver in stream mode and again in
// message mode. Any datagram is a shake, a hello or nothing; a port without
// the STUN client's socket (OnAddressReady would start its threads, so the
// port here never gets one) answers nothing and never becomes ready; and the
// receiver hands on only frames inside its buffer, whole and in order, and
// stops at the first length outside the format without reading its
// payload.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkstunport.h"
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

void CheckPunching(const uint8_t** data, size_t* size) {
  RKP2P::RKStunPort port;
  int readies = 0;
  struct Counter : public sigslot::has_slots<> {
    int* count;
    void OnReady() { ++*count; }
  } counter;
  counter.count = &readies;
  port.SignalPortReady.connect(&counter, &Counter::OnReady);
  const talk_base::SocketAddress from("127.0.0.1", 9);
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
    port.OnReadPacket(datagram, length, from);
    // Without a socket of its own to answer from, nothing makes it ready.
    if (port.IsReady())
      __builtin_trap();
    *data += 2 + length;
    *size -= 2 + length;
  }
  if (readies != 0)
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
