#pragma once

#include <stddef.h>

#include <list>

#include "talk/base/basictypes.h"
#include "talk/base/constructormagic.h"
#include "talk/base/fifobuffer.h"
#include "talk/base/stream.h"

namespace cricket {

class PseudoTcp;

// The owner of a PseudoTcp: it receives the notifications and carries every
// outgoing datagram. All calls come synchronously from inside PseudoTcp
// operations, under the owner's own serialisation; they must not block and
// must not delete the PseudoTcp.
class IPseudoTcpNotify {
 public:
  enum WriteResult {
    WR_SENT = 0,       // handed over, or lost without a trace
    WR_TOO_LARGE = 1,  // larger than the path allows
    WR_ERROR = 2,      // refused for a reason no change of path mends
    // Refused because the path cannot carry datagrams for now (the network
    // is unreachable, the route not connected): the segment counts as sent
    // and lost, so its time-outs and send limit decide, as for a silent
    // path.
    WR_REFUSED = 3,
  };

  virtual ~IPseudoTcpNotify() {}

  // The connection reached TCP_ESTABLISHED (once).
  virtual void OnTcpOpen(PseudoTcp* tcp) = 0;
  // New in-order bytes wait in Recv; armed again by a Recv that would block.
  virtual void OnTcpReadable(PseudoTcp* tcp) = 0;
  // Send space freed up; armed again by a Send that would block.
  virtual void OnTcpWriteable(PseudoTcp* tcp) = 0;
  // The connection entered TCP_CLOSED by an error (ECONNRESET,
  // ECONNABORTED).
  virtual void OnTcpClosed(PseudoTcp* tcp, uint32 error) = 0;
  // One datagram to send; `data` is valid only during the call.
  virtual WriteResult TcpWritePacket(PseudoTcp* tcp, const char* data,
                                     size_t len) = 0;
};

// A reliable, ordered byte stream over an unreliable, unordered datagram
// path: a compact TCP with a one-segment connect handshake, sliding window
// with window scaling, round-trip timing from timestamps, retransmission with
// back-off, slow start, congestion avoidance, fast retransmit and recovery,
// Nagle's rule, delayed acknowledgements, zero-window probing and path-MTU
// stepping.
//
// It owns no socket, thread or timer. The owner hands it every received
// datagram (NotifyPacket), sends what it produces (TcpWritePacket), reports
// the path MTU (NotifyMTU) and calls NotifyClock when GetNextClock says a
// timer is due. The object takes no lock: every call, including the ones that
// call back into the owner, must run under the owner's serialisation (in
// practice one thread).
//
// Sequence numbers are 32-bit byte positions compared modulo 2^32, so a
// connection may carry any number of bytes in each direction.
class PseudoTcp {
 public:
  enum TcpState {
    TCP_LISTEN = 0,
    TCP_SYN_SENT = 1,
    TCP_SYN_RECEIVED = 2,
    TCP_ESTABLISHED = 3,
    TCP_CLOSED = 4,
  };

  enum Option {
    OPTION_NODELAY = 0,      // 1: Nagle's rule off
    OPTION_ACK_DELAY = 1,    // delayed-acknowledgement time in ms, 0: at once
    OPTION_RECV_BUFFER = 2,  // receive buffer bytes (only in TCP_LISTEN)
    OPTION_SEND_BUFFER = 3,  // send buffer bytes (only in TCP_LISTEN)
  };

  // Which acknowledgement a caller of attemptSend owes the peer.
  enum SendFlags { ACK_NONE = 0, ACK_DELAYED = 1, ACK_IMMEDIATE = 2 };

  // `notify` is required and not owned; it must outlive this object.
  PseudoTcp(IPseudoTcpNotify* notify, uint32 conv);
  virtual ~PseudoTcp();

  // Active open. 0, or -1 with EINVAL outside TCP_LISTEN.
  int Connect();
  // Queues as many bytes as fit and returns that count; -1 with ENOTCONN
  // unless established, -1 with EWOULDBLOCK when the send buffer is full
  // (OnTcpWriteable follows once space frees up).
  int Send(const char* buffer, size_t len);
  // Reads up to `len` bytes; -1 with ENOTCONN unless established, -1 with
  // EWOULDBLOCK when nothing is buffered (OnTcpReadable follows).
  int Recv(char* buffer, size_t len);
  // Records the close request and sends nothing: from now on received payload
  // is acknowledged but dropped. The owner deletes the object once
  // GetNextClock returns false (a graceful close first lets every queued byte
  // be acknowledged).
  void Close(bool force);
  int GetError() const { return m_last_error; }
  TcpState State() const { return m_state; }

  // One received datagram; true when it was processed, false when dropped
  // (too long, shorter than a header, another conversation, closed, a bad
  // control message) or when it closed the connection.
  bool NotifyPacket(const char* buffer, size_t len);
  // The path carries datagrams again after a spell in which it could not
  // (the owner refused datagrams it reported as sent, or the peer could not
  // be heard): everything in flight counts as lost and goes again, the
  // oldest byte at once and the rest as the window allows, with the
  // retransmission time-out started over from the round-trip estimate
  // instead of its back-off. A resend that cannot go (refused, or the
  // oldest segment has had its last send) leaves the running time-out as it
  // was, start and length, so a path that is not really back still ends the
  // connection with ECONNABORTED when it is due. Nothing in flight: only
  // what waits is sent.
  void NotifyWritable();
  // The path MTU; hints below MIN_PACKET are ignored.
  void NotifyMTU(uint16 mtu);
  // Runs the timers that are due at `now`; early or extra calls are harmless.
  void NotifyClock(uint32 now);
  // False: the object may be destroyed now. True: `timeout` is the delay in
  // ms until NotifyClock is next needed (0 or negative when already due;
  // never more than IDLE_CLOCK_INTERVAL while open).
  bool GetNextClock(uint32 now, long& timeout);

  void GetOption(Option opt, int* value);
  void SetOption(Option opt, int value);

  bool isReceiveBufferFull() const;
  void disableWindowScale();

  // The protocol's clock: talk_base::Time().
  static uint32 Now();

  // Tests only: start both sequence spaces at the given numbers instead of 0
  // (the peer must be set up the other way round). Only in TCP_LISTEN.
  void SetInitialSequenceForTest(uint32 send_start, uint32 recv_start);

  static constexpr uint32 HEADER_SIZE = 24;
  static constexpr uint32 MAX_PACKET = 65535;
  static constexpr uint32 MIN_PACKET = 296;
  static constexpr uint32 PACKET_OVERHEAD = 116;
  static constexpr uint32 DEFAULT_RECV_BUFFER = 60 * 1024;
  static constexpr uint32 DEFAULT_SEND_BUFFER = 90 * 1024;
  static constexpr uint32 RTO_LOWER_BOUND = 250;
  static constexpr uint32 RTO_INITIAL = 3000;
  static constexpr uint32 RTO_UPPER_BOUND = 60000;
  static constexpr uint32 DELAYED_ACK_TIME = 100;
  static constexpr uint32 IDLE_CLOCK_INTERVAL = 4000;
  static constexpr uint32 CLOSED_CLOCK_INTERVAL = 60000;
  static constexpr uint32 PROBE_SILENCE_LIMIT = 15000;
  // The largest window-scale shift a peer may ask for: a larger one would
  // push a scaled 16-bit window beyond 32 bits.
  static constexpr uint8 MAX_WND_SHIFT = 14;

  static constexpr uint8 FLAG_CONTROL = 0x02;
  static constexpr uint8 FLAG_RESET = 0x04;
  static constexpr uint8 CONTROL_CONNECT = 0;

 protected:
  enum CloseMode { CLOSE_NONE = 0, CLOSE_GRACEFUL = 1, CLOSE_FORCED = 2 };

  // A parsed incoming datagram.
  struct Segment {
    uint32 conv, seq, ack;
    uint8 flags;
    uint16 wnd;
    const char* data;
    uint32 len;
    uint32 tsval, tsecr;
  };

  // One send-list entry: a byte range of m_send_buffer.
  struct SSegment {
    SSegment(uint32 s, uint32 l, bool c) : seq(s), len(l), xmit(0), bCtrl(c) {}
    uint32 seq, len;
    uint8 xmit;  // transmissions so far; 0 = never sent
    bool bCtrl;  // the bytes are a control message
  };
  typedef std::list<SSegment> SList;

  // One out-of-order byte range already written into m_recv_buffer.
  struct RSegment {
    uint32 seq, len;
  };

  uint32 queue(const char* data, uint32 len, bool bCtrl);
  IPseudoTcpNotify::WriteResult packet(uint32 seq, uint8 flags, uint32 offset,
                                       uint32 len);
  bool parse(const uint8* buffer, uint32 size);
  bool process(Segment& seg);
  bool processAck(const Segment& seg, uint32 now);
  void storeSegment(Segment& seg, SendFlags& sflags, bool& bNewData);
  bool transmit(const SList::iterator& seg, uint32 now);
  void attemptSend(SendFlags sflags = ACK_NONE);
  void closedown(uint32 err = 0);
  bool clock_check(uint32 now, long& nTimeout);
  void adjustMTU();
  // The retransmission time-out the round-trip estimate gives.
  uint32 estimatedRto() const;
  bool stepDownMTU();
  void queueConnectMessage();
  void parseOptions(const char* data, uint32 len);
  void applyOption(char kind, const char* data, uint32 len);
  void applyWindowScaleOption(uint8 scale_factor);
  void resizeReceiveBuffer(uint32 new_size);
  uint32 bufferedSendBytes() const;
  uint32 freeRecvSpace() const;
  void insertRSegment(uint32 seq, uint32 len);

 private:
  IPseudoTcpNotify* m_listener;
  CloseMode m_close_mode;
  int m_last_error;
  TcpState m_state;
  uint32 m_conversation;
  bool m_notify_readable, m_notify_writable;

  // Incoming.
  std::list<RSegment> m_recv_segments;
  uint32 m_rbuf_len;
  uint32 m_recv_next;
  uint32 m_recv_window;
  uint32 m_last_recv_time;
  uint8 m_recv_wnd_shift;
  talk_base::FifoBuffer m_recv_buffer;

  // Outgoing.
  SList m_slist;
  uint32 m_sbuf_len;
  uint32 m_send_next;
  uint32 m_send_window;
  uint32 m_last_send_time;
  uint32 m_send_unacked;
  // Bytes from here to m_send_next were sent and are taken as lost (a
  // retransmission time-out, or a path that was down): they go again
  // before any new byte. Equals m_send_next when none are.
  uint32 m_resend_next;
  uint8 m_send_wnd_shift;
  talk_base::FifoBuffer m_send_buffer;

  uint32 m_max_seg;
  uint32 m_mtu_index;
  uint32 m_mtu_hint;

  // Timing and congestion control.
  uint32 m_rto_start;
  // The running timer was started at a send the path refused: the first
  // send that goes starts it over, so a refusal does not eat into the time
  // the segment has to arrive.
  bool m_rto_refused;
  // Payload datagrams handed over (WR_SENT) so far; tells whether a resend
  // actually went.
  uint32 m_sends_gone;
  uint32 m_ts_echo;
  uint32 m_ts_last_ack;
  uint32 m_rtt_var;
  uint32 m_rtt_smoothed;
  uint32 m_rto;
  uint32 m_slow_start_thresh;
  uint32 m_cong_window;
  uint8 m_dup_ack_count;
  uint32 m_recovery_point;
  uint32 m_delayed_ack_since;

  bool m_nagle;
  uint32 m_ack_delay_ms;
  bool m_offer_wnd_scale;

  friend class PseudoTcpInspector;  // tests read the congestion state
  DISALLOW_COPY_AND_ASSIGN(PseudoTcp);
};

// MTU steps, largest first; 0 ends the table.
extern const uint16 PACKET_MAXIMUMS[];

const uint8 TCP_OPT_END = 0;
const uint8 TCP_OPT_NOP = 1;
const uint8 TCP_OPT_SEGSIZE = 2;
const uint8 TCP_OPT_WND_SCALE = 3;

}  // namespace cricket
