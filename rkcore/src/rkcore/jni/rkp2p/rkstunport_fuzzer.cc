// What a peer puts on the punched socket and the UDT stream: any datagram is
// a shake, a hello or nothing, and any stream of bytes read as frames keeps
// every accepted length inside the receive buffer.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "rkcore/src/rkcore/jni/rkp2p/rkstunport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  RKP2P::PunchDatagram kind = RKP2P::ClassifyPunchDatagram(text, size);
  // Only the five letters before the first NUL (or the end) decide.
  if (kind != RKP2P::kPunchOther &&
      (strnlen(text, size) != 5 ||
       memcmp(text, kind == RKP2P::kPunchShake ? "shake" : "hello", 5) != 0))
    __builtin_trap();

  // The bytes as the frame receiver reads them: a length, then its payload.
  size_t at = 0;
  while (size - at >= 4) {
    int length = RKP2P::DecodeFrameLength(data + at);
    unsigned char again[4];
    RKP2P::EncodeFrameLength(length, again);
    if (memcmp(again, data + at, 4) != 0)
      __builtin_trap();
    bool stream_ok = RKP2P::IsValidFrameLength(length, RKP2P::UDT_BUF);
    bool message_ok = RKP2P::IsValidFrameLength(length, RKP2P::UDT_MSG_BUF);
    if ((stream_ok && (length <= 0 || length >= RKP2P::UDT_BUF)) ||
        (message_ok && !stream_ok))
      __builtin_trap();
    if (!stream_ok)
      break;  // the receiver closes here
    at += 4;
    at += static_cast<size_t>(length) < size - at ? length : size - at;
  }
  return 0;
}
