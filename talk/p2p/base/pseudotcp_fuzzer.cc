// libFuzzer target: arbitrary segments, clock steps and application calls
// against an established pseudo-TCP endpoint. After every step the
// bookkeeping invariants are checked; a violation aborts, and ASan/UBSan
// catch memory and arithmetic faults.
//
// Input: a sequence of operations, one op byte followed by its operands.

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "talk/base/byteorder.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/pseudotcp.h"

namespace cricket {

// Reads the state the invariants are about.
class PseudoTcpInspector {
 public:
  explicit PseudoTcpInspector(PseudoTcp* t) : t_(t) {}
  uint32 recv_next() const { return t_->m_recv_next; }
  uint32 send_unacked() const { return t_->m_send_unacked; }
  uint32 send_next() const { return t_->m_send_next; }

  void Check() const {
    const PseudoTcp& t = *t_;
    // The difference is taken modulo 2^32 and read as signed, so the order holds across a wrap:
    // unacked 0xFFFFFFF0 with next 0x10 gives 32 in flight, while unacked one byte ahead of next
    // gives -1 and aborts.
    int32 in_flight = static_cast<int32>(t.m_send_next - t.m_send_unacked);
    Require(in_flight >= 0, "send_unacked <= send_next");
    uint32 buffered = t.bufferedSendBytes();
    Require(static_cast<uint32>(in_flight) <= buffered, "in flight buffered");
    Require(buffered <= t.m_sbuf_len, "send buffer within capacity");
    // The send list covers the buffer exactly, sent entries first.
    uint32 seq = t.m_send_unacked, total = 0;
    bool unsent_seen = false;
    // Starting at m_send_unacked, each entry must begin where the previous one ended, and once an
    // unsent entry (xmit 0) appears, every later entry must be unsent too.
    for (const PseudoTcp::SSegment& s : t.m_slist) {
      Require(s.seq == seq, "send list contiguous");
      if (s.xmit == 0) unsent_seen = true;
      Require(s.xmit == 0 || !unsent_seen, "sent entries first");
      seq += s.len;
      total += s.len;
    }
    Require(total == buffered, "send list covers the buffer");
    Require(t.m_recv_window <= t.freeRecvSpace(), "window within free space");
    // Out-of-order ranges: ascending, apart, beyond the next byte and inside
    // the buffer. (After a close they are left as they were: payload is
    // dropped from then on.)
    if (t.m_close_mode == PseudoTcp::CLOSE_NONE) {
      uint32 prev_end = t.m_recv_next;
      for (const PseudoTcp::RSegment& r : t.m_recv_segments) {
        // The modular signed difference must be strictly positive, so the first range must start
        // past m_recv_next and ranges that merely touch also abort.
        Require(static_cast<int32>(r.seq - prev_end) > 0, "ranges apart");
        // The end is measured as an offset from m_recv_next, so it stays correct when sequence
        // numbers wrap.
        Require(r.seq + r.len - t.m_recv_next <= t.m_rbuf_len,
                "range within the buffer");
        prev_end = r.seq + r.len;
      }
    }
    // With the constants shown the floor is 296 - 116 = 180 bytes.
    Require(t.m_max_seg >= PseudoTcp::MIN_PACKET - PseudoTcp::PACKET_OVERHEAD,
            "segment size");
    Require(t.m_send_wnd_shift <= PseudoTcp::MAX_WND_SHIFT, "peer shift");
  }

 private:
  // Aborting turns a broken invariant into a crash the fuzzer records, with the message on stderr
  // naming which rule failed.
  static void Require(bool ok, const char* what) {
    if (!ok) {
      fprintf(stderr, "invariant broken: %s\n", what);
      abort();
    }
  }
  PseudoTcp* t_;
};

namespace {

class Sink : public IPseudoTcpNotify {
 public:
  // The Sink passes itself as the notify target of the PseudoTcp it holds, so the listener
  // outlives every callback.
  Sink() : tcp(this, kConv) {}
  void OnTcpOpen(PseudoTcp*) override {}
  void OnTcpReadable(PseudoTcp*) override {}
  void OnTcpWriteable(PseudoTcp*) override {}
  void OnTcpClosed(PseudoTcp*, uint32) override {}
  WriteResult TcpWritePacket(PseudoTcp*, const char* data,
                             size_t len) override {
    // Every datagram the endpoint emits must be at least a header and no larger than MAX_PACKET.
    if (len < PseudoTcp::HEADER_SIZE || len > PseudoTcp::MAX_PACKET) abort();
    last.assign(data, len);
    // Returns whatever result operation 7 last chose, so refusals and errors reach the sender.
    return result;
  }

  // Headers built below carry this conversation, so they are not dropped as foreign.
  static const uint32 kConv = 0x5eed;
  PseudoTcp tcp;
  WriteResult result = WR_SENT;
  std::string last;
};

class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool empty() const { return n_ == 0; }
  uint8_t Byte() {
    // An exhausted input yields 0, so the operands of a truncated operation read as zeros instead
    // of running past the end.
    if (!n_) return 0;
    --n_;
    return *d_++;
  }
  uint16_t Word() { return static_cast<uint16_t>(Byte() << 8 | Byte()); }
  std::string Bytes(size_t n) {
    // Clamped to what remains, so a requested length beyond the input returns a short string.
    n = std::min(n, n_);
    std::string s(reinterpret_cast<const char*>(d_), n);
    d_ += n;
    n_ -= n;
    return s;
  }

 private:
  const uint8_t* d_;
  size_t n_;
};

// Lays out the 24-byte header: conversation, seq and ack at offsets 0, 4 and 8, flags at 13 (byte
// 12 stays 0), window at 14, then timestamp and echo at 16 and 20.
std::string Header(uint32 conv, uint32 seq, uint32 ack, uint8 flags, uint16 wnd,
                   uint32 ts, uint32 echo) {
  std::string h(PseudoTcp::HEADER_SIZE, 0);
  talk_base::SetBE32(&h[0], conv);
  talk_base::SetBE32(&h[4], seq);
  talk_base::SetBE32(&h[8], ack);
  h[13] = static_cast<char>(flags);
  talk_base::SetBE16(&h[14], wnd);
  talk_base::SetBE32(&h[16], ts);
  talk_base::SetBE32(&h[20], echo);
  return h;
}

}  // namespace
}  // namespace cricket

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using cricket::PseudoTcp;
  // The static initialiser runs once per process, so logging stays off for every run.
  static bool quiet = [] {
    talk_base::LogMessage::LogToDebug(talk_base::LogMessage::NO_LOGGING);
    return true;
  }();
  (void)quiet;

  cricket::Input in(data, size);
  // The clock starts at most 65536 ms before 2^32, so one scaled time step can cross zero and
  // exercise modular timestamps.
  talk_base::ScopedFakeClock clock(0xFFFF0000u + in.Byte());  // wraps soon
  cricket::Sink sink;
  PseudoTcp& tcp = sink.tcp;
  cricket::PseudoTcpInspector peek(&tcp);
  const uint32 conv = cricket::Sink::kConv;
  tcp.NotifyMTU(1280);

  // Establish against a well-behaved peer first.
  std::string syn = cricket::Header(conv, 0, 0, PseudoTcp::FLAG_CONTROL, 0xF000,
                                    clock.TimeMs(), 0) +
                    std::string("\x00\x03\x01\x00", 4);
  tcp.NotifyPacket(syn.data(), syn.size());
  // Seq 4 follows the 4 bytes of the connect message just sent; the ack of 4 covers the endpoint's
  // own connect message.
  std::string ack = cricket::Header(conv, 4, 4, 0, 0xF000, clock.TimeMs(), 0);
  tcp.NotifyPacket(ack.data(), ack.size());

  char buf[4096];
  memset(buf, 'x', sizeof(buf));
  while (!in.empty()) {
    uint8_t op = in.Byte();
    // The remainder picks the operation and the high bits act as modifiers: op 0x81 (129 % 9 = 3)
    // advances time in 100 ms units.
    switch (op % 9) {
      case 0: {  // a raw datagram
        std::string d = in.Bytes(in.Word() % 2048);
        tcp.NotifyPacket(d.data(), d.size());
        break;
      }
      case 1:
      case 2: {  // a header near the current sequence space, then payload
        // An int8 times 97 places the segment between 12416 bytes before and 12319 bytes after the
        // next expected byte.
        uint32 seq = peek.recv_next() + static_cast<int8_t>(in.Byte()) * 97;
        // Byte 0 acknowledges exactly send_unacked and 255 exactly send_next; with bit 7 set, a
        // signed skew can push the ack outside that range.
        uint32 a = peek.send_unacked() +
                   (peek.send_next() - peek.send_unacked()) * in.Byte() / 255;
        if (op & 0x80) a += static_cast<int8_t>(in.Byte());
        uint8 flags = in.Byte() & 0x07;
        uint16 wnd = in.Word();
        // Echoes lie up to 255 * 16 = 4080 ms in the past, feeding varied round-trip samples.
        uint32 echo = clock.TimeMs() - in.Byte() * 16;
        std::string d =
            cricket::Header(conv, seq, a, flags, wnd, clock.TimeMs(), echo) +
            in.Bytes(in.Word() % 1600);
        tcp.NotifyPacket(d.data(), d.size());
        break;
      }
      case 3:  // time passes
        clock.AdvanceTime(in.Word() * (op & 0x80 ? 100u : 1u));
        tcp.NotifyClock(clock.TimeMs());
        break;
      case 4:
        tcp.Send(buf, in.Word() % sizeof(buf));
        break;
      case 5:
        // Adding 1 keeps the requested length above zero.
        tcp.Recv(buf, in.Word() % sizeof(buf) + 1);
        break;
      case 6:
        tcp.NotifyMTU(in.Word());
        break;
      case 7:
        sink.result =
            static_cast<cricket::IPseudoTcpNotify::WriteResult>(in.Byte() % 4);
        break;
      case 8:
        // Only ops with bit 7 close; bit 6 chooses a forced rather than graceful close.
        if (op & 0x80) tcp.Close((op & 0x40) != 0);
        tcp.SetOption(PseudoTcp::OPTION_NODELAY, op & 1);
        tcp.SetOption(PseudoTcp::OPTION_ACK_DELAY, (op >> 1) & 1 ? 0 : 100);
        break;
    }
    long timeout = 0;
    // Enforces the header's promise that an open connection never asks to wait longer than
    // IDLE_CLOCK_INTERVAL.
    if (tcp.GetNextClock(clock.TimeMs(), timeout) &&
        tcp.State() != PseudoTcp::TCP_CLOSED &&
        timeout > static_cast<long>(PseudoTcp::IDLE_CLOCK_INTERVAL)) {
      abort();
    }
    peek.Check();
    // Drains any posted messages without waiting, when a current thread object exists.
    if (talk_base::Thread* t = talk_base::Thread::Current())
      t->ProcessMessages(0);
  }
  return 0;
}
