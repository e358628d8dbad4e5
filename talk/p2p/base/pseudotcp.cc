#include "talk/p2p/base/pseudotcp.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <iterator>

#include "talk/base/byteorder.h"
#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/timeutils.h"

namespace cricket {

// Path-MTU plateaus of RFC 1191, largest first; a few of them are skipped.
const uint16 PACKET_MAXIMUMS[] = {65535, 32000, 17914, 8166, 4352, 2002,
                                  1492,  1006,  508,   296,  0};

namespace {

// Retransmissions of one segment before the connection is given up.
const uint8 MAX_TRANSMITS_ESTABLISHED = 15;
const uint8 MAX_TRANSMITS_CONNECTING = 30;

// Sequence numbers and clock values wrap at 2^32; their order is the sign of
// the 32-bit difference, so after 4 GiB in one direction acknowledgements
// still compare right.
inline int32 SeqDiff(uint32 later, uint32 earlier) {
  return static_cast<int32>(later - earlier);
}

// Fields that use 0 for "not running" must never store a clock reading of 0.
inline uint32 TimerStamp(uint32 now) { return now ? now : 1; }

}  // namespace

uint32 PseudoTcp::Now() { return talk_base::Time(); }

PseudoTcp::PseudoTcp(IPseudoTcpNotify* notify, uint32 conv)
    : m_listener(notify),
      m_close_mode(CLOSE_NONE),
      m_last_error(0),
      m_state(TCP_LISTEN),
      m_conversation(conv),
      m_notify_readable(true),
      m_notify_writable(false),
      m_rbuf_len(DEFAULT_RECV_BUFFER),
      m_recv_next(0),
      m_recv_window(DEFAULT_RECV_BUFFER),
      m_last_recv_time(Now()),
      m_recv_wnd_shift(0),
      m_recv_buffer(DEFAULT_RECV_BUFFER),
      m_sbuf_len(DEFAULT_SEND_BUFFER),
      m_send_next(0),
      m_send_window(1),
      m_last_send_time(m_last_recv_time),
      m_send_unacked(0),
      m_resend_next(0),
      m_send_wnd_shift(0),
      m_send_buffer(DEFAULT_SEND_BUFFER),
      m_max_seg(MIN_PACKET - PACKET_OVERHEAD),
      m_mtu_index(0),
      m_mtu_hint(65535),
      m_rto_start(0),
      m_rto_refused(false),
      m_sends_gone(0),
      m_ts_echo(0),
      m_ts_last_ack(0),
      m_rtt_var(0),
      m_rtt_smoothed(0),
      m_rto(RTO_INITIAL),
      m_slow_start_thresh(DEFAULT_RECV_BUFFER),
      m_cong_window(2 * (MIN_PACKET - PACKET_OVERHEAD)),
      m_dup_ack_count(0),
      m_recovery_point(0),
      m_delayed_ack_since(0),
      m_nagle(true),
      m_ack_delay_ms(DELAYED_ACK_TIME),
      m_offer_wnd_scale(true) {
  ASSERT(m_rbuf_len + MIN_PACKET < m_sbuf_len);
  ASSERT(MIN_PACKET > PACKET_OVERHEAD);
}

PseudoTcp::~PseudoTcp() {}

int PseudoTcp::Connect() {
  if (m_state != TCP_LISTEN) {
    m_last_error = EINVAL;
    return -1;
  }
  m_state = TCP_SYN_SENT;
  LOG(LS_INFO) << "State: TCP_SYN_SENT";
  queueConnectMessage();
  attemptSend();
  return 0;
}

void PseudoTcp::NotifyMTU(uint16 mtu) {
  // Below the smallest step the segment size would underflow.
  if (mtu < MIN_PACKET) {
    LOG_F(LS_WARNING) << "ignoring MTU " << mtu << " below " << MIN_PACKET;
    return;
  }
  m_mtu_hint = mtu;
  if (m_state == TCP_ESTABLISHED) adjustMTU();
}

void PseudoTcp::NotifyClock(uint32 now) {
  if (m_state == TCP_CLOSED) return;

  // Retransmission timer: only the oldest unacknowledged segment goes again.
  if (m_rto_start && talk_base::TimeDiff(m_rto_start + m_rto, now) <= 0) {
    if (m_slist.empty()) {
      ASSERT(false);
      m_rto_start = 0;  // nothing to resend; don't spin on a due timer
    } else {
      uint32 gone = m_sends_gone;
      if (!transmit(m_slist.begin(), now)) {
        closedown(ECONNABORTED);
        return;
      }
      // The rest of the flight is lost as well: it goes again behind this
      // segment as acknowledgements open the window, not one segment per
      // time-out.
      m_resend_next = m_send_unacked + m_slist.front().len;
      uint32 nInFlight = m_send_next - m_send_unacked;
      m_slow_start_thresh = std::max(nInFlight / 2, 2 * m_max_seg);
      m_cong_window = m_max_seg;
      uint32 rto_limit =
          (m_state < TCP_ESTABLISHED) ? RTO_INITIAL : RTO_UPPER_BOUND;
      m_rto = std::min(rto_limit, m_rto * 2);
      m_rto_start = TimerStamp(now);
      m_rto_refused = (gone == m_sends_gone);
    }
  }

  // Zero-window probe.
  if (m_send_window == 0 &&
      talk_base::TimeDiff(m_last_send_time + m_rto, now) <= 0) {
    // Give up on a peer that left the last probe unanswered and has been
    // silent for the limit. One that answers keeps the connection however
    // long its reader pauses, even once the back-off exceeds the limit.
    bool bUnanswered =
        talk_base::TimeDiff(m_last_recv_time, m_last_send_time) < 0;
    if (bUnanswered && talk_base::TimeDiff(now, m_last_recv_time) >=
                           static_cast<int32>(PROBE_SILENCE_LIMIT)) {
      closedown(ECONNABORTED);
      return;
    }
    // Sequence one below the next byte: out of order for the peer, so it
    // answers at once with its current window.
    packet(m_send_next - 1, 0, 0, 0);
    m_last_send_time = now;
    m_rto = std::min(RTO_UPPER_BOUND, m_rto * 2);
  }

  // Delayed acknowledgement.
  if (m_delayed_ack_since &&
      talk_base::TimeDiff(m_delayed_ack_since + m_ack_delay_ms, now) <= 0) {
    packet(m_send_next, 0, 0, 0);
  }
}

void PseudoTcp::NotifyWritable() {
  if (m_state == TCP_CLOSED || m_close_mode == CLOSE_FORCED) return;
  if (m_send_next != m_send_unacked) {
    // Whatever went out while the path was down is lost, and the back-off
    // of its time-outs measured the outage, not the path: everything in
    // flight goes again, from the oldest byte and at once, and the timer
    // starts over from the round-trip estimate.
    // (Before the connection is established the time-out never backs off
    // beyond its initial value.)
    const uint32 rto_start = m_rto_start;
    const uint32 rto = m_rto;
    const bool rto_refused = m_rto_refused;
    const uint32 gone = m_sends_gone;
    if (m_state == TCP_ESTABLISHED) m_rto = estimatedRto();
    m_resend_next = m_send_unacked;
    m_rto_start = 0;  // the resend starts it over
    m_rto_refused = false;
    attemptSend();
    // Nothing went again (the path refused it, or the oldest segment has
    // had its last send): the time-out that was running keeps running,
    // from its start and with its length (a shorter one would put the
    // deadline behind us and close at the next tick), so the connection
    // still ends when it is due, and a path that keeps saying it is back
    // cannot put that off.
    if (m_sends_gone == gone) {
      m_rto = rto;
      if (rto_start) {
        m_rto_start = rto_start;
        m_rto_refused = rto_refused;
      }
    }
    return;
  }
  attemptSend();
}

bool PseudoTcp::NotifyPacket(const char* buffer, size_t len) {
  if (len > MAX_PACKET) {
    LOG_F(LS_WARNING) << "packet too large";
    return false;
  }
  return parse(reinterpret_cast<const uint8*>(buffer),
               static_cast<uint32>(len));
}

bool PseudoTcp::GetNextClock(uint32 now, long& timeout) {
  return clock_check(now, timeout);
}

void PseudoTcp::GetOption(Option opt, int* value) {
  switch (opt) {
    case OPTION_NODELAY:
      *value = m_nagle ? 0 : 1;
      break;
    case OPTION_ACK_DELAY:
      *value = static_cast<int>(m_ack_delay_ms);
      break;
    case OPTION_SEND_BUFFER:
      *value = static_cast<int>(m_sbuf_len);
      break;
    case OPTION_RECV_BUFFER:
      *value = static_cast<int>(m_rbuf_len);
      break;
    default:
      ASSERT(false);
  }
}

void PseudoTcp::SetOption(Option opt, int value) {
  switch (opt) {
    case OPTION_NODELAY:
      m_nagle = (value == 0);
      break;
    case OPTION_ACK_DELAY:
      m_ack_delay_ms = static_cast<uint32>(value);
      break;
    case OPTION_SEND_BUFFER: {
      ASSERT(m_state == TCP_LISTEN);
      // A ring buffer needs at least one byte.
      if (value <= 0) {
        LOG_F(LS_WARNING) << "ignoring send buffer size " << value;
        break;
      }
      if (m_send_buffer.SetCapacity(static_cast<size_t>(value))) {
        m_sbuf_len = static_cast<uint32>(value);
      } else {
        LOG_F(LS_WARNING) << "send buffer holds more than " << value;
      }
      break;
    }
    case OPTION_RECV_BUFFER:
      ASSERT(m_state == TCP_LISTEN);
      if (value <= 0) {
        LOG_F(LS_WARNING) << "ignoring receive buffer size " << value;
        break;
      }
      resizeReceiveBuffer(static_cast<uint32>(value));
      break;
    default:
      ASSERT(false);
  }
}

void PseudoTcp::SetInitialSequenceForTest(uint32 send_start,
                                          uint32 recv_start) {
  ASSERT(m_state == TCP_LISTEN && m_slist.empty());
  m_send_next = m_send_unacked = m_recovery_point = m_resend_next = send_start;
  m_recv_next = m_ts_last_ack = recv_start;
}

int PseudoTcp::Recv(char* buffer, size_t len) {
  if (m_state != TCP_ESTABLISHED) {
    m_last_error = ENOTCONN;
    return -1;
  }

  size_t read = 0;
  talk_base::StreamResult result = m_recv_buffer.Read(buffer, len, &read, NULL);
  if (result == talk_base::SR_BLOCK) {
    m_notify_readable = true;
    m_last_error = EWOULDBLOCK;
    return -1;
  }
  ASSERT(result == talk_base::SR_SUCCESS);

  // Reopen the window only in steps worth a segment (silly-window
  // avoidance on the receiving side).
  uint32 available_space = freeRecvSpace();
  if (available_space >= m_recv_window &&
      available_space - m_recv_window >= std::min(m_rbuf_len / 2, m_max_seg)) {
    bool bWasClosed = (m_recv_window == 0);
    m_recv_window = available_space;
    if (bWasClosed) attemptSend(ACK_IMMEDIATE);
  }
  return static_cast<int>(read);
}

int PseudoTcp::Send(const char* buffer, size_t len) {
  if (m_state != TCP_ESTABLISHED) {
    m_last_error = ENOTCONN;
    return -1;
  }

  size_t available_space = 0;
  m_send_buffer.GetWriteRemaining(&available_space);
  if (!available_space) {
    m_notify_writable = true;
    m_last_error = EWOULDBLOCK;
    return -1;
  }
  if (len == 0) return 0;

  uint32 n = static_cast<uint32>(std::min(len, available_space));
  int written = static_cast<int>(queue(buffer, n, false));
  attemptSend();
  return written;
}

void PseudoTcp::Close(bool force) {
  LOG_F(LS_VERBOSE) << "(" << (force ? "true" : "false") << ")";
  m_close_mode = force ? CLOSE_FORCED : CLOSE_GRACEFUL;
}

bool PseudoTcp::isReceiveBufferFull() const { return freeRecvSpace() == 0; }

void PseudoTcp::disableWindowScale() { m_offer_wnd_scale = false; }

//
// Internal implementation
//

uint32 PseudoTcp::bufferedSendBytes() const {
  size_t n = 0;
  m_send_buffer.GetBuffered(&n);
  return static_cast<uint32>(n);
}

uint32 PseudoTcp::freeRecvSpace() const {
  size_t n = 0;
  m_recv_buffer.GetWriteRemaining(&n);
  return static_cast<uint32>(n);
}

uint32 PseudoTcp::queue(const char* data, uint32 len, bool bCtrl) {
  size_t available_space = 0;
  m_send_buffer.GetWriteRemaining(&available_space);
  if (len > available_space) {
    ASSERT(!bCtrl);
    len = static_cast<uint32>(available_space);
  }

  // Unsent bytes of the same kind join the last entry.
  if (!m_slist.empty() && m_slist.back().bCtrl == bCtrl &&
      m_slist.back().xmit == 0) {
    m_slist.back().len += len;
  } else {
    m_slist.push_back(
        SSegment(m_send_unacked + bufferedSendBytes(), len, bCtrl));
  }

  size_t written = 0;
  m_send_buffer.Write(data, len, &written, NULL);
  return static_cast<uint32>(written);
}

IPseudoTcpNotify::WriteResult PseudoTcp::packet(uint32 seq, uint8 flags,
                                                uint32 offset, uint32 len) {
  ASSERT(HEADER_SIZE + len <= MAX_PACKET);

  uint32 now = Now();
  char buffer[MAX_PACKET];
  talk_base::SetBE32(buffer, m_conversation);
  talk_base::SetBE32(buffer + 4, seq);
  talk_base::SetBE32(buffer + 8, m_recv_next);
  buffer[12] = 0;
  buffer[13] = static_cast<char>(flags);
  talk_base::SetBE16(buffer + 14,
                     static_cast<uint16>(m_recv_window >> m_recv_wnd_shift));
  talk_base::SetBE32(buffer + 16, now);
  talk_base::SetBE32(buffer + 20, m_ts_echo);
  m_ts_last_ack = m_recv_next;

  if (len) {
    size_t bytes_read = 0;
    talk_base::StreamResult result = m_send_buffer.ReadOffset(
        buffer + HEADER_SIZE, len, offset, &bytes_read);
    ASSERT(result == talk_base::SR_SUCCESS);
    ASSERT(static_cast<uint32>(bytes_read) == len);
  }

  IPseudoTcpNotify::WriteResult wres =
      m_listener->TcpWritePacket(this, buffer, len + HEADER_SIZE);
  // A lost header without payload is repaired by the protocol itself, so
  // only a refused payload counts as a failure.
  if (wres != IPseudoTcpNotify::WR_SENT && len) return wres;

  m_delayed_ack_since = 0;  // every header carries the acknowledgement
  if (len) {
    m_last_send_time = now;
    ++m_sends_gone;
  }
  return IPseudoTcpNotify::WR_SENT;
}

bool PseudoTcp::parse(const uint8* buffer, uint32 size) {
  if (size < HEADER_SIZE) return false;

  Segment seg;
  seg.conv = talk_base::GetBE32(buffer);
  seg.seq = talk_base::GetBE32(buffer + 4);
  seg.ack = talk_base::GetBE32(buffer + 8);
  seg.flags = buffer[13];
  seg.wnd = talk_base::GetBE16(buffer + 14);
  seg.tsval = talk_base::GetBE32(buffer + 16);
  seg.tsecr = talk_base::GetBE32(buffer + 20);
  seg.data = reinterpret_cast<const char*>(buffer) + HEADER_SIZE;
  seg.len = size - HEADER_SIZE;
  return process(seg);
}

bool PseudoTcp::process(Segment& seg) {
  if (seg.conv != m_conversation) {
    LOG_F(LS_ERROR) << "wrong conversation";
    return false;
  }

  uint32 now = Now();
  m_last_recv_time = now;

  if (m_state == TCP_CLOSED) {
    LOG_F(LS_ERROR) << "closed";
    return false;
  }

  if (seg.flags & FLAG_RESET) {
    closedown(ECONNRESET);
    return false;
  }

  bool bConnect = false;
  if (seg.flags & FLAG_CONTROL) {
    if (seg.len == 0) {
      LOG(LS_ERROR) << "Missing control code";
      return false;
    }
    if (seg.data[0] != CONTROL_CONNECT) {
      LOG(LS_WARNING) << "Unknown control code: " << seg.data[0];
      return false;
    }
    bConnect = true;
    parseOptions(seg.data + 1, seg.len - 1);
    if (m_state == TCP_LISTEN) {
      m_state = TCP_SYN_RECEIVED;
      LOG(LS_INFO) << "State: TCP_SYN_RECEIVED";
      queueConnectMessage();
    } else if (m_state == TCP_SYN_SENT) {
      m_state = TCP_ESTABLISHED;
      LOG(LS_INFO) << "State: TCP_ESTABLISHED";
      adjustMTU();
      if (m_listener) m_listener->OnTcpOpen(this);
    }
  }

  // Echo the newest timestamp of a segment that starts at or before the byte
  // we last acknowledged. A retransmission of bytes we already hold (our
  // acknowledgement was lost) counts too: echoing the older original instead
  // would make the peer measure its whole back-off as round-trip time, and
  // under heavy loss the inflated time-outs feed on themselves until the
  // stream all but stops.
  if (SeqDiff(m_ts_last_ack, seg.seq) >= 0 &&
      (SeqDiff(seg.seq + seg.len, m_ts_last_ack) > 0 ||
       (seg.len > 0 &&
        (!m_ts_echo || talk_base::TimeDiff(seg.tsval, m_ts_echo) > 0)))) {
    m_ts_echo = seg.tsval;
  }

  if (!processAck(seg, now)) return false;

  if (m_state == TCP_SYN_RECEIVED && !bConnect) {
    m_state = TCP_ESTABLISHED;
    LOG(LS_INFO) << "State: TCP_ESTABLISHED";
    adjustMTU();
    if (m_listener) m_listener->OnTcpOpen(this);
  }

  if (m_notify_writable &&
      bufferedSendBytes() < (m_sbuf_len + m_rbuf_len) / 2) {
    m_notify_writable = false;
    if (m_listener) m_listener->OnTcpWriteable(this);
  }

  // An out-of-sequence segment (old or ahead of a gap) is answered at once,
  // which gives the sender its duplicate acknowledgements.
  SendFlags sflags = ACK_NONE;
  if (bConnect || seg.seq != m_recv_next) {
    // A connect segment is answered at once too: the peer cannot open
    // before it hears from us, and a delayed acknowledgement would add its
    // whole delay to every connection's start.
    sflags = ACK_IMMEDIATE;
  } else if (seg.len != 0) {
    sflags = (m_ack_delay_ms == 0) ? ACK_IMMEDIATE : ACK_DELAYED;
  }

  bool bNewData = false;
  storeSegment(seg, sflags, bNewData);

  attemptSend(sflags);

  if (bNewData && m_notify_readable) {
    m_notify_readable = false;
    if (m_listener) m_listener->OnTcpReadable(this);
  }
  return true;
}

void PseudoTcp::storeSegment(Segment& seg, SendFlags& sflags, bool& bNewData) {
  // Drop what was already received.
  if (SeqDiff(seg.seq, m_recv_next) < 0) {
    uint32 nAdjust = m_recv_next - seg.seq;
    if (nAdjust < seg.len) {
      seg.seq += nAdjust;
      seg.data += nAdjust;
      seg.len -= nAdjust;
    } else {
      seg.len = 0;
    }
  }
  if (seg.len == 0) return;

  // Drop what does not fit the receive buffer.
  uint32 nAvailable = freeRecvSpace();
  uint32 nOffset = seg.seq - m_recv_next;
  if (nOffset >= nAvailable) return;
  if (seg.len > nAvailable - nOffset) seg.len = nAvailable - nOffset;

  bool bIgnoreData = (seg.flags & FLAG_CONTROL) || (m_close_mode != CLOSE_NONE);
  if (bIgnoreData) {
    if (seg.seq == m_recv_next) {
      m_recv_next += seg.len;
      // Bytes held out of order stand in the buffer relative to the old next
      // byte and no longer line up with their sequence numbers; committing
      // them later would hand the reader bytes that were never received.
      // They are unacknowledged, so the peer sends them again.
      m_recv_segments.clear();
    }
    return;
  }

  // Every byte goes straight to its final place; closing a gap only commits.
  size_t written = 0;
  talk_base::StreamResult result =
      m_recv_buffer.WriteOffset(seg.data, seg.len, nOffset, &written);
  ASSERT(result == talk_base::SR_SUCCESS);
  ASSERT(written == seg.len);

  if (seg.seq != m_recv_next) {
    insertRSegment(seg.seq, seg.len);
    return;
  }

  uint32 nCommitted = seg.len;
  m_recv_next += seg.len;
  bNewData = true;
  while (!m_recv_segments.empty() &&
         SeqDiff(m_recv_segments.front().seq, m_recv_next) <= 0) {
    const RSegment& data = m_recv_segments.front();
    int32 nBeyond = SeqDiff(data.seq + data.len, m_recv_next);
    if (nBeyond > 0) {
      sflags = ACK_IMMEDIATE;  // the gap closed: tell the sender now
      nCommitted += static_cast<uint32>(nBeyond);
      m_recv_next += static_cast<uint32>(nBeyond);
    }
    m_recv_segments.pop_front();
  }
  m_recv_buffer.ConsumeWriteBuffer(nCommitted);
  // A peer that overruns its window must not wrap the window below zero.
  m_recv_window = (m_recv_window > nCommitted) ? m_recv_window - nCommitted : 0;
}

void PseudoTcp::insertRSegment(uint32 seq, uint32 len) {
  // Kept ascending with overlapping and touching ranges merged, so a peer
  // resending the same out-of-order bytes cannot grow the list: it holds at
  // most one entry per gap in the receive buffer.
  uint32 end = seq + len;
  auto it = m_recv_segments.begin();
  while (it != m_recv_segments.end() && SeqDiff(it->seq + it->len, seq) < 0) {
    ++it;
  }
  while (it != m_recv_segments.end() && SeqDiff(it->seq, end) <= 0) {
    if (SeqDiff(it->seq, seq) < 0) seq = it->seq;
    if (SeqDiff(it->seq + it->len, end) > 0) end = it->seq + it->len;
    it = m_recv_segments.erase(it);
  }
  m_recv_segments.insert(it, RSegment{seq, end - seq});
}

bool PseudoTcp::processAck(const Segment& seg, uint32 now) {
  if (SeqDiff(seg.ack, m_send_unacked) > 0 &&
      SeqDiff(seg.ack, m_send_next) <= 0) {
    // A new acknowledgement.
    if (seg.tsecr) {
      int32 rtt = talk_base::TimeDiff(now, seg.tsecr);
      if (rtt < 0) {
        // The echo comes from the peer; a time in our future is garbage.
        LOG_F(LS_WARNING) << "rtt < 0";
      } else {
        // 64-bit: an echo far in the past must not overflow the averages.
        uint64 sample = static_cast<uint64>(rtt);
        uint64 var = m_rtt_var, srtt = m_rtt_smoothed;
        if (!srtt) {
          srtt = sample;
          var = sample / 2;
        } else {
          uint64 dev = (sample > srtt) ? sample - srtt : srtt - sample;
          var = (3 * var + dev) / 4;
          srtt = (7 * srtt + sample) / 8;
        }
        m_rtt_var = static_cast<uint32>(var);
        m_rtt_smoothed = static_cast<uint32>(srtt);
        m_rto = estimatedRto();
      }
    }

    m_send_window = static_cast<uint32>(seg.wnd) << m_send_wnd_shift;

    uint32 nAcked = seg.ack - m_send_unacked;
    m_send_unacked = seg.ack;
    // Bytes the peer holds need not go again.
    if (SeqDiff(m_resend_next, m_send_unacked) < 0) m_resend_next = m_send_unacked;
    m_rto_start = (m_send_unacked == m_send_next) ? 0 : TimerStamp(now);
    m_rto_refused = false;

    m_send_buffer.ConsumeReadData(nAcked);
    for (uint32 nFree = nAcked; nFree > 0 && !m_slist.empty();) {
      SSegment& front = m_slist.front();
      if (front.len > nFree) {
        front.seq += nFree;
        front.len -= nFree;
        nFree = 0;
      } else {
        nFree -= front.len;
        m_slist.pop_front();
      }
    }

    if (m_dup_ack_count >= 3) {
      if (SeqDiff(m_send_unacked, m_recovery_point) >= 0) {
        // Recovery complete.
        uint32 nInFlight = m_send_next - m_send_unacked;
        m_cong_window = std::min(m_slow_start_thresh, nInFlight + m_max_seg);
        m_dup_ack_count = 0;
      } else {
        // A partial acknowledgement: the next hole is lost too.
        if (!transmit(m_slist.begin(), now)) {
          closedown(ECONNABORTED);
          return false;
        }
        m_cong_window += m_max_seg - std::min(nAcked, m_cong_window);
      }
    } else {
      m_dup_ack_count = 0;
      if (m_cong_window < m_slow_start_thresh) {
        m_cong_window += m_max_seg;  // slow start
      } else {
        // Congestion avoidance: about one segment per round trip.
        uint64 step =
            static_cast<uint64>(m_max_seg) * m_max_seg / m_cong_window;
        m_cong_window += static_cast<uint32>(std::max<uint64>(1, step));
      }
    }
  } else if (seg.ack == m_send_unacked) {
    // A duplicate acknowledgement; also how a closed window reopens.
    m_send_window = static_cast<uint32>(seg.wnd) << m_send_wnd_shift;

    if (seg.len > 0) {
      // Data from the peer that acknowledges nothing new says nothing of loss.
    } else if (m_send_unacked == m_send_next) {
      m_dup_ack_count = 0;
    } else {
      m_dup_ack_count++;
      if (m_dup_ack_count == 3) {
        // Fast retransmit.
        if (!transmit(m_slist.begin(), now)) {
          closedown(ECONNABORTED);
          return false;
        }
        m_recovery_point = m_send_next;
        uint32 nInFlight = m_send_next - m_send_unacked;
        m_slow_start_thresh = std::max(nInFlight / 2, 2 * m_max_seg);
        m_cong_window = m_slow_start_thresh + 3 * m_max_seg;
      } else if (m_dup_ack_count > 3) {
        m_cong_window += m_max_seg;
      }
    }
  }
  // Any other acknowledgement (old, or beyond what was sent) is ignored.
  return true;
}

bool PseudoTcp::transmit(const SList::iterator& seg, uint32 now) {
  uint8 limit = (m_state == TCP_ESTABLISHED) ? MAX_TRANSMITS_ESTABLISHED
                                             : MAX_TRANSMITS_CONNECTING;
  if (seg->xmit >= limit) {
    LOG_F(LS_VERBOSE) << "too many retransmits";
    return false;
  }

  uint32 nTransmit = std::min(seg->len, m_max_seg);
  IPseudoTcpNotify::WriteResult wres = IPseudoTcpNotify::WR_SENT;
  while (true) {
    uint32 seq = seg->seq;
    uint8 flags = seg->bCtrl ? FLAG_CONTROL : 0;
    wres = packet(seq, flags, seg->seq - m_send_unacked, nTransmit);
    // A refusal by a path that cannot carry anything for now is a loss
    // like any other: the segment counts as sent, and its time-outs and
    // send limit decide when the connection gives up.
    if (wres == IPseudoTcpNotify::WR_SENT ||
        wres == IPseudoTcpNotify::WR_REFUSED) {
      break;
    }

    if (wres != IPseudoTcpNotify::WR_TOO_LARGE) {
      ASSERT(wres == IPseudoTcpNotify::WR_ERROR);
      LOG_F(LS_VERBOSE) << "packet failed";
      return false;
    }

    // Step down the MTU table until the segment is smaller than the one the
    // path refused.
    while (true) {
      if (PACKET_MAXIMUMS[m_mtu_index + 1] == 0) {
        LOG_F(LS_VERBOSE) << "MTU too small";
        return false;
      }
      ++m_mtu_index;
      m_max_seg = PACKET_MAXIMUMS[m_mtu_index] - PACKET_OVERHEAD;
      m_cong_window = 2 * m_max_seg;
      if (m_max_seg < nTransmit) break;
    }
    nTransmit = m_max_seg;
  }

  if (nTransmit < seg->len) {
    LOG_F(LS_VERBOSE) << "mss reduced to " << m_max_seg;
    SSegment subseg(seg->seq + nTransmit, seg->len - nTransmit, seg->bCtrl);
    subseg.xmit = seg->xmit;
    seg->len = nTransmit;
    m_slist.insert(std::next(seg), subseg);
  }

  if (seg->xmit == 0) {
    // New bytes go only when none wait to go again.
    ASSERT(m_resend_next == m_send_next);
    m_send_next += seg->len;
    m_resend_next = m_send_next;
  }
  seg->xmit += 1;

  const bool refused = (wres == IPseudoTcpNotify::WR_REFUSED);
  if (refused) LOG_F(LS_VERBOSE) << "refused, taken as lost";
  if (m_rto_start == 0) {
    m_rto_start = TimerStamp(now);
    m_rto_refused = refused;
  } else if (m_rto_refused && !refused) {
    // The timer ran from a send that never left: it starts over from the
    // first one that does.
    m_rto_start = TimerStamp(now);
    m_rto_refused = false;
  }
  return true;
}

void PseudoTcp::attemptSend(SendFlags sflags) {
  uint32 now = Now();

  // After an idle spell the path may have changed: restart slowly.
  if (talk_base::TimeDiff(now, m_last_send_time) > static_cast<int32>(m_rto)) {
    m_cong_window = m_max_seg;
  }

  while (true) {
    uint32 cwnd = m_cong_window;
    if (m_dup_ack_count == 1 || m_dup_ack_count == 2) {
      cwnd += m_dup_ack_count * m_max_seg;  // limited transmit
    }
    uint32 nWindow = std::min(m_send_window, cwnd);
    // Bytes taken to be lost are not in the network any more.
    uint32 nInFlight = m_resend_next - m_send_unacked;
    uint32 nUseable = (nInFlight < nWindow) ? (nWindow - nInFlight) : 0;

    // Lost bytes go again before any new byte.
    bool bResend = (m_resend_next != m_send_next);
    uint32 nWaiting = bResend ? m_send_next - m_resend_next
                              : bufferedSendBytes() - (m_send_next - m_send_unacked);
    uint32 nAvailable = std::min(nWaiting, m_max_seg);

    if (nAvailable > nUseable) {
      if (static_cast<uint64>(nUseable) * 4 < nWindow) {
        nAvailable = 0;  // silly-window avoidance: wait for a real opening
      } else {
        nAvailable = nUseable;
      }
    }
    if (nAvailable == 0) break;

    // Nagle: while bytes are in flight, hold back a short new segment. The
    // acknowledgement owed is still sent below; holding it too would leave
    // two talking peers waiting on each other until a retransmission.
    if (!bResend && m_nagle && m_send_next != m_send_unacked &&
        nAvailable < m_max_seg) {
      break;
    }

    // The entry holding the first byte to resend, or the first never sent.
    SList::iterator it = m_slist.begin();
    if (bResend) {
      while (it != m_slist.end() &&
             SeqDiff(it->seq + it->len, m_resend_next) <= 0) {
        ++it;
      }
      if (it != m_slist.end() && it->seq != m_resend_next) {
        // Starts before the byte: the part already taken as received stays.
        uint32 nHead = m_resend_next - it->seq;
        SSegment tail(m_resend_next, it->len - nHead, it->bCtrl);
        tail.xmit = it->xmit;
        it->len = nHead;
        it = m_slist.insert(std::next(it), tail);
      }
    } else {
      while (it != m_slist.end() && it->xmit > 0) ++it;
    }
    if (it == m_slist.end()) {
      ASSERT(it != m_slist.end());
      break;
    }

    if (it->len > nAvailable) {
      SSegment subseg(it->seq + nAvailable, it->len - nAvailable, it->bCtrl);
      subseg.xmit = it->xmit;
      it->len = nAvailable;
      m_slist.insert(std::next(it), subseg);
    }

    if (!transmit(it, now)) {
      LOG_F(LS_VERBOSE) << "transmit failed";
      // The bytes stay queued; with no timer running nothing would ever
      // send them or give up, so the time-out takes them over.
      if (m_rto_start == 0) {
        m_rto_start = TimerStamp(now);
        m_rto_refused = false;
      }
      return;
    }
    if (bResend) m_resend_next = it->seq + it->len;

    sflags = ACK_NONE;  // the data carried the acknowledgement
  }

  if (sflags == ACK_NONE) return;
  if (sflags == ACK_IMMEDIATE || m_delayed_ack_since) {
    packet(m_send_next, 0, 0, 0);
  } else {
    m_delayed_ack_since = TimerStamp(now);
  }
}

void PseudoTcp::closedown(uint32 err) {
  LOG(LS_INFO) << "State: TCP_CLOSED";
  m_state = TCP_CLOSED;
  if (m_listener) m_listener->OnTcpClosed(this, err);
}

bool PseudoTcp::clock_check(uint32 now, long& nTimeout) {
  if (m_close_mode == CLOSE_FORCED) return false;
  if (m_close_mode == CLOSE_GRACEFUL &&
      (m_state != TCP_ESTABLISHED ||
       (bufferedSendBytes() == 0 && m_delayed_ack_since == 0))) {
    return false;
  }

  if (m_state == TCP_CLOSED) {
    nTimeout = CLOSED_CLOCK_INTERVAL;
    return true;
  }

  nTimeout = IDLE_CLOCK_INTERVAL;
  if (m_delayed_ack_since) {
    nTimeout = std::min<long>(
        nTimeout,
        talk_base::TimeDiff(m_delayed_ack_since + m_ack_delay_ms, now));
  }
  if (m_rto_start) {
    nTimeout =
        std::min<long>(nTimeout, talk_base::TimeDiff(m_rto_start + m_rto, now));
  }
  if (m_send_window == 0) {
    nTimeout = std::min<long>(
        nTimeout, talk_base::TimeDiff(m_last_send_time + m_rto, now));
  }
  return true;
}

uint32 PseudoTcp::estimatedRto() const {
  // 64-bit: an estimate far in the past must not overflow the sum.
  uint64 rto = static_cast<uint64>(m_rtt_smoothed) +
               std::max<uint64>(1, 4 * static_cast<uint64>(m_rtt_var));
  return static_cast<uint32>(std::min<uint64>(
      RTO_UPPER_BOUND, std::max<uint64>(RTO_LOWER_BOUND, rto)));
}

void PseudoTcp::adjustMTU() {
  // The index only positions later step-downs; the hint sets the size.
  for (m_mtu_index = 0; PACKET_MAXIMUMS[m_mtu_index + 1] > 0; ++m_mtu_index) {
    if (PACKET_MAXIMUMS[m_mtu_index] <= m_mtu_hint) break;
  }
  m_max_seg = m_mtu_hint - PACKET_OVERHEAD;
  m_slow_start_thresh = std::max(m_slow_start_thresh, 2 * m_max_seg);
  m_cong_window = std::max(m_cong_window, m_max_seg);
}

void PseudoTcp::queueConnectMessage() {
  char buf[4];
  uint32 len = 0;
  buf[len++] = static_cast<char>(CONTROL_CONNECT);
  if (m_offer_wnd_scale) {
    buf[len++] = static_cast<char>(TCP_OPT_WND_SCALE);
    buf[len++] = 1;
    buf[len++] = static_cast<char>(m_recv_wnd_shift);
  }
  // Lets exactly the connect message leave before the peer's window is known.
  m_send_window = len;
  queue(buf, len, true);
}

void PseudoTcp::parseOptions(const char* data, uint32 len) {
  bool bWndScaleSeen = false;
  uint32 pos = 0;
  while (pos < len) {
    uint8 kind = static_cast<uint8>(data[pos++]);
    if (kind == TCP_OPT_END) break;
    if (kind == TCP_OPT_NOP) continue;

    uint8 opt_len = 0;
    if (pos < len) opt_len = static_cast<uint8>(data[pos++]);
    if (opt_len > len - pos) {
      LOG(LS_ERROR) << "Invalid option length received.";
      return;
    }
    applyOption(static_cast<char>(kind), data + pos, opt_len);
    pos += opt_len;
    if (kind == TCP_OPT_WND_SCALE) bWndScaleSeen = true;
  }

  if (!bWndScaleSeen) {
    LOG(LS_WARNING) << "Peer doesn't support window scaling";
    if (m_recv_wnd_shift > 0) {
      // Fall back to a window that fits the unscaled 16-bit field.
      resizeReceiveBuffer(DEFAULT_RECV_BUFFER);
      m_send_wnd_shift = 0;
    }
  }
}

void PseudoTcp::applyOption(char kind, const char* data, uint32 len) {
  if (kind == TCP_OPT_SEGSIZE) {
    LOG(LS_WARNING) << "Peer specified MSS option which is not supported.";
  } else if (kind == TCP_OPT_WND_SCALE) {
    if (len != 1) {
      LOG_F(LS_WARNING) << "Invalid window scale option received.";
      return;
    }
    applyWindowScaleOption(static_cast<uint8>(data[0]));
  }
}

void PseudoTcp::applyWindowScaleOption(uint8 scale_factor) {
  if (scale_factor > MAX_WND_SHIFT) {
    LOG_F(LS_WARNING) << "window scale " << static_cast<int>(scale_factor)
                      << " clamped to " << static_cast<int>(MAX_WND_SHIFT);
    scale_factor = MAX_WND_SHIFT;
  }
  m_send_wnd_shift = scale_factor;
}

void PseudoTcp::resizeReceiveBuffer(uint32 new_size) {
  // Our own shift must stay within what a peer accepts.
  const uint32 kLargest = 0xFFFFu << MAX_WND_SHIFT;
  if (new_size > kLargest) new_size = kLargest;

  uint8 scale_factor = 0;
  while (new_size > 0xFFFF) {
    ++scale_factor;
    new_size >>= 1;
  }
  new_size <<= scale_factor;

  bool result = m_recv_buffer.SetCapacity(new_size);
  ASSERT(result);
  if (!result) return;  // holds more than the new size: keep the old one

  m_rbuf_len = new_size;
  m_recv_wnd_shift = scale_factor;
  m_slow_start_thresh = m_rbuf_len;
  m_recv_window = freeRecvSpace();
}

}  // namespace cricket
