// libFuzzer target: the TCP ports' framing (each packet behind its length as
// 2 big-endian bytes) reading whatever a peer writes. The input's first byte
// picks how the bytes are cut into the pieces the socket hands over; the
// rest is the stream, written to the far end of a socket pair piece by
// piece. The packets the socket reports must be exactly the complete frames
// of the stream, in order, and nothing beyond them.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "talk/base/asynctcpsocket.h"
#include "talk/base/logging.h"
#include "talk/base/physicalsocketserver.h"

namespace {

class Reader : public sigslot::has_slots<> {
 public:
  void OnPacket(talk_base::AsyncPacketSocket*, const char* data, size_t size,
                const talk_base::SocketAddress&) {
    packets.emplace_back(data, size);
  }
  std::vector<std::string> packets;
};

// The complete frames of `stream`.
std::vector<std::string> Frames(const std::string& stream) {
  std::vector<std::string> frames;
  size_t pos = 0;
  while (stream.size() - pos >= 2) {
    size_t len = (size_t(uint8_t(stream[pos])) << 8) | uint8_t(stream[pos + 1]);
    if (stream.size() - pos - 2 < len) break;
    frames.push_back(stream.substr(pos + 2, len));
    pos += 2 + len;
  }
  return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static talk_base::PhysicalSocketServer* ss = [] {
    talk_base::LogMessage::LogToDebug(talk_base::LS_ERROR + 1);
    return new talk_base::PhysicalSocketServer;
  }();
  if (size < 1 || size > 300000) return 0;
  // Piece sizes 7 to 4087, from the first byte: odd, so that frame heads
  // fall across pieces.
  size_t piece = 7 + size_t(data[0]) * 16;
  std::string stream(reinterpret_cast<const char*>(data) + 1, size - 1);

  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) abort();
  talk_base::AsyncSocket* wrapped = ss->WrapSocket(fds[0]);
  if (wrapped == nullptr) abort();
  Reader reader;
  {
    talk_base::AsyncTCPSocket socket(wrapped, false);
    socket.SignalReadPacket.connect(&reader, &Reader::OnPacket);
    for (size_t pos = 0; pos < stream.size();) {
      size_t n = std::min(piece, stream.size() - pos);
      ssize_t sent = write(fds[1], stream.data() + pos, n);
      if (sent <= 0) abort();
      pos += size_t(sent);
      wrapped->SignalReadEvent(wrapped);
    }
    // What the reads left in the pair (a read takes at most what the
    // socket's buffer has room for).
    int pending = 0;
    for (int i = 0; i < 1000 && ioctl(fds[0], FIONREAD, &pending) == 0 && pending > 0; ++i)
      wrapped->SignalReadEvent(wrapped);
  }
  close(fds[1]);
  if (reader.packets != Frames(stream)) abort();
  return 0;
}
