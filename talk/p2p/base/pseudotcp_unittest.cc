// ctest-labels: session
#include "talk/p2p/base/pseudotcp.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <functional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "talk/base/byteorder.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"

namespace cricket {

// Reads (and for a few set-ups writes) state the wire does not show.
class PseudoTcpInspector {
 public:
  explicit PseudoTcpInspector(PseudoTcp* tcp) : t_(tcp) {}
  uint32 cwnd() const { return t_->m_cong_window; }
  void set_cwnd(uint32 v) { t_->m_cong_window = v; }
  uint32 ssthresh() const { return t_->m_slow_start_thresh; }
  uint32 rto() const { return t_->m_rto; }
  uint32 rtt_smoothed() const { return t_->m_rtt_smoothed; }
  uint32 rtt_var() const { return t_->m_rtt_var; }
  uint32 mss() const { return t_->m_max_seg; }
  uint32 mtu_index() const { return t_->m_mtu_index; }
  int dup_acks() const { return t_->m_dup_ack_count; }
  int send_wnd_shift() const { return t_->m_send_wnd_shift; }
  int recv_wnd_shift() const { return t_->m_recv_wnd_shift; }
  uint32 send_window() const { return t_->m_send_window; }
  uint32 send_next() const { return t_->m_send_next; }
  uint32 send_unacked() const { return t_->m_send_unacked; }
  uint32 recv_next() const { return t_->m_recv_next; }
  uint32 last_recv_time() const { return t_->m_last_recv_time; }
  uint32 buffered() const { return t_->bufferedSendBytes(); }
  uint32 free_recv_space() const { return t_->freeRecvSpace(); }
  size_t recv_segments() const { return t_->m_recv_segments.size(); }
  size_t send_segments() const { return t_->m_slist.size(); }

 private:
  PseudoTcp* t_;
};

namespace {

// One pseudo-TCP datagram in readable form.
struct TestSegment {
  uint32 conv = 1;
  uint32 seq = 0;
  uint32 ack = 0;
  uint8 flags = 0;
  uint16 wnd = 0xF000;
  uint32 tsval = 0;
  uint32 tsecr = 0;
  std::string payload;
};

std::string BuildSegment(const TestSegment& s) {
  std::string d(PseudoTcp::HEADER_SIZE, 0);
  talk_base::SetBE32(&d[0], s.conv);
  talk_base::SetBE32(&d[4], s.seq);
  talk_base::SetBE32(&d[8], s.ack);
  d[13] = static_cast<char>(s.flags);
  talk_base::SetBE16(&d[14], s.wnd);
  talk_base::SetBE32(&d[16], s.tsval);
  talk_base::SetBE32(&d[20], s.tsecr);
  return d + s.payload;
}

// The datagram must hold at least a header.
TestSegment ParseSegment(const std::string& d) {
  TestSegment s;
  s.conv = talk_base::GetBE32(&d[0]);
  s.seq = talk_base::GetBE32(&d[4]);
  s.ack = talk_base::GetBE32(&d[8]);
  s.flags = static_cast<uint8>(d[13]);
  s.wnd = talk_base::GetBE16(&d[14]);
  s.tsval = talk_base::GetBE32(&d[16]);
  s.tsecr = talk_base::GetBE32(&d[20]);
  s.payload = d.substr(PseudoTcp::HEADER_SIZE);
  return s;
}

const uint32 kConv = 1;
const std::string kConnect("\x00\x03\x01\x00", 4);
const uint32 kMss1280 = 1280 - PseudoTcp::PACKET_OVERHEAD;  // 1164

std::string Bytes(size_t n, char first = 'a') {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 26);
  return s;
}

// One endpoint whose datagrams are kept for the test to read or deliver.
class Endpoint : public IPseudoTcpNotify {
 public:
  explicit Endpoint(uint32 conv = kConv) : tcp(this, conv), peek(&tcp) {}

  void OnTcpOpen(PseudoTcp*) override { ++opened; }
  void OnTcpReadable(PseudoTcp*) override { ++readable; }
  void OnTcpWriteable(PseudoTcp*) override { ++writable; }
  void OnTcpClosed(PseudoTcp*, uint32 error) override {
    ++closed;
    close_error = error;
    closed_at = PseudoTcp::Now();
  }
  WriteResult TcpWritePacket(PseudoTcp*, const char* data,
                             size_t len) override {
    std::string d(data, len);
    WriteResult r = policy ? policy(d) : WR_SENT;
    if (r == WR_SENT) sent.push_back(d);
    return r;
  }

  std::string RecvAll() {
    std::string out;
    char buf[4096];
    int n;
    while ((n = tcp.Recv(buf, sizeof(buf))) > 0) out.append(buf, n);
    return out;
  }
  TestSegment Last() const { return ParseSegment(sent.back()); }
  // Datagrams sent since the mark, then a new mark.
  std::vector<TestSegment> TakeNew() {
    std::vector<TestSegment> out;
    for (size_t i = mark; i < sent.size(); ++i)
      out.push_back(ParseSegment(sent[i]));
    mark = sent.size();
    return out;
  }

  PseudoTcp tcp;
  PseudoTcpInspector peek;
  std::vector<std::string> sent;
  size_t mark = 0;
  std::function<WriteResult(const std::string&)> policy;
  int opened = 0, readable = 0, writable = 0, closed = 0;
  uint32 close_error = 0;
  uint32 closed_at = 0;
};

class PseudoTcpTest : public ::testing::Test {
 protected:
  static constexpr uint32 kStart = 1000000;
  PseudoTcpTest() : clock_(kStart) {}

  uint32 now() const { return clock_.TimeMs(); }
  void Advance(uint32 ms) { clock_.AdvanceTime(ms); }

  // Brings `e` to TCP_ESTABLISHED against a scripted peer that sent its
  // connect (and acknowledged ours) with `echo` as timestamp echo. Our data
  // then starts at sequence 4, the peer's too.
  void EstablishActive(Endpoint& e, uint16 mtu = 1280, uint32 echo = 0) {
    e.tcp.NotifyMTU(mtu);
    ASSERT_EQ(0, e.tcp.Connect());
    TestSegment c;
    c.ack = 4;
    c.flags = PseudoTcp::FLAG_CONTROL;
    c.tsval = now();
    c.tsecr = echo;
    c.payload = kConnect;
    ASSERT_TRUE(Feed(e, c));
    ASSERT_EQ(PseudoTcp::TCP_ESTABLISHED, e.tcp.State());
    e.TakeNew();
  }

  // One byte sent and acknowledged 100 ms later: a measured round trip
  // (estimate 100, variation 50, time-out 300).
  void MeasureRoundTrip(Endpoint& e) {
    ASSERT_EQ(1, e.tcp.Send("x", 1));
    const uint32 sent_at = e.Last().tsval;
    Advance(100);
    ASSERT_TRUE(Feed(e, Ack(5, 0xF000, 4, sent_at)));
  }

  // Brings a listening `e` to TCP_ESTABLISHED against a scripted peer that
  // connects first.
  void EstablishPassive(Endpoint& e, uint16 mtu = 1280) {
    e.tcp.NotifyMTU(mtu);
    TestSegment c;
    c.flags = PseudoTcp::FLAG_CONTROL;
    c.tsval = now();
    c.payload = kConnect;
    ASSERT_TRUE(Feed(e, c));
    ASSERT_EQ(PseudoTcp::TCP_SYN_RECEIVED, e.tcp.State());
    TestSegment ack;
    ack.seq = 4;
    ack.ack = 4;
    ack.tsval = now();
    ASSERT_TRUE(Feed(e, ack));
    ASSERT_EQ(PseudoTcp::TCP_ESTABLISHED, e.tcp.State());
    e.TakeNew();
  }

  bool Feed(Endpoint& e, const TestSegment& s) {
    std::string d = BuildSegment(s);
    return e.tcp.NotifyPacket(d.data(), d.size());
  }
  // A peer segment acknowledging `ack` with window `wnd`.
  TestSegment Ack(uint32 ack, uint16 wnd = 0xF000, uint32 seq = 4,
                  uint32 echo = 0) {
    TestSegment s;
    s.seq = seq;
    s.ack = ack;
    s.wnd = wnd;
    s.tsval = now();
    s.tsecr = echo;
    return s;
  }
  TestSegment Data(uint32 seq, const std::string& payload, uint32 ack = 4) {
    TestSegment s = Ack(ack, 0xF000, seq);
    s.payload = payload;
    return s;
  }

  // Delivers every queued datagram between two endpoints until both are
  // quiet.
  void Flush(Endpoint& a, Endpoint& b) {
    for (int round = 0; round < 1000; ++round) {
      std::vector<std::string> to_b(a.sent.begin() + a.mark, a.sent.end());
      std::vector<std::string> to_a(b.sent.begin() + b.mark, b.sent.end());
      a.mark = a.sent.size();
      b.mark = b.sent.size();
      if (to_a.empty() && to_b.empty()) return;
      for (auto& d : to_b) b.tcp.NotifyPacket(d.data(), d.size());
      for (auto& d : to_a) a.tcp.NotifyPacket(d.data(), d.size());
    }
    FAIL() << "endpoints never went quiet";
  }

  // Runs both clocks, jumping from one due timer to the next, until `until`.
  void RunClocks(Endpoint& a, uint32 until) {
    for (int i = 0; i < 100000; ++i) {
      long t = 0;
      if (!a.tcp.GetNextClock(now(), t)) return;
      if (t < 0) t = 0;
      if (talk_base::TimeDiff(until, now()) < t) {
        Advance(talk_base::TimeDiff(until, now()));
        return;
      }
      Advance(static_cast<uint32>(t));
      a.tcp.NotifyClock(now());
    }
  }

  talk_base::ScopedFakeClock clock_;
};

// The connect handshake, byte for byte, and the first data byte at 4.
TEST_F(PseudoTcpTest, HandshakeBytes) {
  Endpoint a, b;
  ASSERT_EQ(0, a.tcp.Connect());
  EXPECT_EQ(PseudoTcp::TCP_SYN_SENT, a.tcp.State());
  EXPECT_EQ(-1, a.tcp.Connect());
  EXPECT_EQ(EINVAL, a.tcp.GetError());
  EXPECT_EQ(PseudoTcp::TCP_SYN_SENT, a.tcp.State());

  ASSERT_EQ(1u, a.sent.size());
  TestSegment syn;
  syn.flags = PseudoTcp::FLAG_CONTROL;
  syn.wnd = 61440;
  syn.tsval = now();
  syn.payload = kConnect;
  EXPECT_EQ(BuildSegment(syn), a.sent[0]);
  EXPECT_EQ(28u, a.sent[0].size());

  Advance(5);
  b.tcp.NotifyPacket(a.sent[0].data(), a.sent[0].size());
  a.mark = 1;
  EXPECT_EQ(PseudoTcp::TCP_SYN_RECEIVED, b.tcp.State());
  ASSERT_EQ(1u, b.sent.size());
  TestSegment reply = b.Last();
  EXPECT_EQ(0u, reply.seq);
  EXPECT_EQ(4u, reply.ack);  // acknowledges the 4 connect bytes
  EXPECT_EQ(PseudoTcp::FLAG_CONTROL, reply.flags);
  EXPECT_EQ(kConnect, reply.payload);
  EXPECT_EQ(kStart, reply.tsecr);
  EXPECT_EQ(0, b.opened);

  b.mark = 1;
  a.tcp.NotifyPacket(b.sent[0].data(), b.sent[0].size());
  EXPECT_EQ(PseudoTcp::TCP_ESTABLISHED, a.tcp.State());
  EXPECT_EQ(1, a.opened);
  // The connect reply is acknowledged at once: the other end opens on it.
  ASSERT_EQ(2u, a.sent.size());
  TestSegment ack = a.Last();
  EXPECT_EQ(4u, ack.seq);
  EXPECT_EQ(4u, ack.ack);
  EXPECT_EQ(0, ack.flags);
  EXPECT_EQ("", ack.payload);
  b.tcp.NotifyPacket(a.sent[1].data(), a.sent[1].size());
  EXPECT_EQ(PseudoTcp::TCP_ESTABLISHED, b.tcp.State());
  EXPECT_EQ(1, b.opened);
  a.mark = 2;

  ASSERT_EQ(5, a.tcp.Send("hello", 5));
  TestSegment data = a.Last();
  EXPECT_EQ(4u, data.seq);
  EXPECT_EQ(4u, data.ack);
  EXPECT_EQ(0, data.flags);
  EXPECT_EQ("hello", data.payload);

  Flush(a, b);
  EXPECT_EQ(1, b.opened);
  EXPECT_EQ(1, b.readable);
  EXPECT_EQ("hello", b.RecvAll());
}

// A segment the owner could not hand over goes again when the path turns
// writable, not at its time-out, and without backing the time-out off; with
// nothing unacknowledged, or once closed, nothing is sent.
TEST_F(PseudoTcpTest, NotifyWritableResendsTheOldestUnacknowledgedSegment) {
  Endpoint a;
  a.tcp.NotifyWritable();
  EXPECT_TRUE(a.sent.empty());
  ASSERT_EQ(0, a.tcp.Connect());
  ASSERT_EQ(1u, a.sent.size());
  long before = 0;
  ASSERT_TRUE(a.tcp.GetNextClock(now(), before));
  Advance(40);
  a.tcp.NotifyWritable();
  ASSERT_EQ(2u, a.sent.size());
  TestSegment again = a.Last();
  EXPECT_EQ(0u, again.seq);
  EXPECT_EQ(PseudoTcp::FLAG_CONTROL, again.flags);
  EXPECT_EQ(kConnect, again.payload);
  long after = 0;
  ASSERT_TRUE(a.tcp.GetNextClock(now(), after));
  EXPECT_EQ(before, after);

  Endpoint b;
  EstablishActive(b);
  b.tcp.NotifyWritable();
  EXPECT_TRUE(b.TakeNew().empty());
  ASSERT_EQ(3, b.tcp.Send("abc", 3));
  b.TakeNew();
  b.tcp.NotifyWritable();
  std::vector<TestSegment> resent = b.TakeNew();
  ASSERT_EQ(1u, resent.size());
  EXPECT_EQ("abc", resent[0].payload);
  b.tcp.Close(true);
  b.tcp.NotifyWritable();
  EXPECT_TRUE(b.TakeNew().empty());
}

// The path's return after an outage (NotifyWritable) resends the oldest
// unacknowledged segment at once, and the timer starts over from the
// round-trip estimate: the back-off that the outage ran up measured the
// outage, not the path, and would hold the stream back for seconds.
TEST_F(PseudoTcpTest, PathBackAfterOutageResendsWithTheEstimatedTimeout) {
  Endpoint a;
  EstablishActive(a);
  ASSERT_NO_FATAL_FAILURE(MeasureRoundTrip(a));
  ASSERT_EQ(300u, a.peek.rto());
  a.TakeNew();
  // The path goes for 15 s with three segments in flight.
  a.peek.set_cwnd(10 * kMss1280);
  const std::string data = Bytes(3 * kMss1280);
  ASSERT_EQ(int(data.size()), a.tcp.Send(data.data(), data.size()));
  ASSERT_EQ(3u, a.TakeNew().size());
  RunClocks(a, now() + 15000);
  ASSERT_GE(a.peek.rto(), 4800u);
  a.TakeNew();

  a.tcp.NotifyWritable();
  std::vector<TestSegment> resent = a.TakeNew();
  ASSERT_EQ(1u, resent.size());
  EXPECT_EQ(5u, resent[0].seq);
  EXPECT_EQ(data.substr(0, kMss1280), resent[0].payload);
  EXPECT_EQ(300u, a.peek.rto());
  long timeout = 0;
  ASSERT_TRUE(a.tcp.GetNextClock(now(), timeout));
  EXPECT_EQ(300, timeout);
}

// Segments lost together go again together: once the first resend is
// acknowledged, the rest of the lost flight follows as the window opens,
// not one segment per time-out (which made a stream that lost 16 KB in an
// outage trickle for seconds). After a time-out as after the path's return.
TEST_F(PseudoTcpTest, LostFlightGoesAgainWithoutATimeoutEach) {
  for (bool outage : {false, true}) {
    SCOPED_TRACE(outage ? "after the path's return" : "after a time-out");
    Endpoint a;
    EstablishActive(a);
    a.peek.set_cwnd(10 * kMss1280);
    const std::string data = Bytes(4 * kMss1280);
    ASSERT_EQ(int(data.size()), a.tcp.Send(data.data(), data.size()));
    ASSERT_EQ(4u, a.TakeNew().size());
    if (outage) {
      RunClocks(a, now() + 15000);
      a.TakeNew();
      a.tcp.NotifyWritable();
    } else {
      RunClocks(a, now() + PseudoTcp::RTO_INITIAL);
    }
    std::vector<TestSegment> resent = a.TakeNew();
    ASSERT_EQ(1u, resent.size());
    EXPECT_EQ(4u, resent[0].seq);

    // Each acknowledgement brings the next lost segments at once, in order,
    // with the clock standing still.
    std::string again = resent[0].payload;
    for (int round = 0; round < 10 && again.size() < data.size(); ++round) {
      ASSERT_TRUE(Feed(a, Ack(4 + static_cast<uint32>(again.size()))));
      std::vector<TestSegment> next = a.TakeNew();
      ASSERT_FALSE(next.empty()) << "nothing resent after " << again.size()
                                 << " bytes were acknowledged";
      for (const TestSegment& s : next) {
        EXPECT_EQ(4 + again.size(), s.seq);
        again += s.payload;
      }
    }
    EXPECT_EQ(data, again);
    ASSERT_TRUE(Feed(a, Ack(4 + static_cast<uint32>(data.size()))));
    EXPECT_EQ(a.peek.send_next(), a.peek.send_unacked());
    EXPECT_TRUE(a.TakeNew().empty());
  }
}

// A send that fails while no retransmission timer runs must leave one
// running: otherwise nothing ever sends or closes again, the owner sees an
// open connection, and the stream stands still for good with bytes
// unacknowledged. Each case loses what follows the first half of a flight
// (the peer holds that half) and fails a send; the path then says it is back
// every 100 ms, with the clock running in between, while it still loses,
// and then is back for good. Within the given time of the first failure or
// return a segment goes again, or the connection closes as a time-out
// closes it; a path that keeps saying it is back cannot put that off.
TEST_F(PseudoTcpTest, FailedSendLeavesTheTimeoutRunning) {
  enum Outcome { kResent, kAborted };
  struct Row {
    const char* name;
    int sends_of_oldest;  // by the clock, before the path is said to be back
    int false_returns;    // path said to be back while it still loses
    bool write_error;     // the resend when the path is back is refused
    bool new_bytes;       // everything acknowledged; new bytes refused
    Outcome outcome;
    uint32 within;  // ms after the first failure or return
  };
  const uint32 kGap = 100;  // between the path's returns
  const Row rows[] = {
      // The oldest segment has one send left, which the flapping path loses.
      {"flapping path after 14 sends", 14, 2, false, false, kAborted,
       PseudoTcp::RTO_UPPER_BOUND},
      {"path that keeps saying it is back", 14, 30, false, false, kAborted,
       1000},
      {"write error during the resend when the path is back", 3, 0, true,
       false, kResent, PseudoTcp::RTO_UPPER_BOUND},
      {"write error on new bytes with nothing in flight", 0, 0, false, true,
       kResent, PseudoTcp::RTO_UPPER_BOUND},
  };
  // Refused for a reason no change of path mends, or by a path that is down
  // for now.
  for (IPseudoTcpNotify::WriteResult refusal :
       {IPseudoTcpNotify::WR_ERROR, IPseudoTcpNotify::WR_REFUSED}) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SCOPED_TRACE(refusal);
    Endpoint a;
    EstablishActive(a);
    // The estimate the path's return goes back to.
    ASSERT_NO_FATAL_FAILURE(MeasureRoundTrip(a));
    a.peek.set_cwnd(10 * kMss1280);
    const std::string data = Bytes(4 * kMss1280);
    ASSERT_EQ(int(data.size()), a.tcp.Send(data.data(), data.size()));
    const uint32 oldest = 5 + 2 * kMss1280;
    ASSERT_TRUE(Feed(a, Ack(oldest)));
    a.TakeNew();

    bool refuse = false;
    a.policy = [&](const std::string&) {
      return refuse ? refusal : IPseudoTcpNotify::WR_SENT;
    };
    uint32 first = 0;  // the first failure or return
    if (row.new_bytes) {
      ASSERT_TRUE(Feed(a, Ack(5 + 4 * kMss1280)));
      refuse = true;
      first = now();
      ASSERT_EQ(3, a.tcp.Send("new", 3));
    } else {
      // The oldest lost segment goes out by the clock until it has been sent
      // the given number of times (one send of the flight included).
      int sends = 1;
      for (int i = 0; i < 100 && sends < row.sends_of_oldest; ++i) {
        long t = 0;
        ASSERT_TRUE(a.tcp.GetNextClock(now(), t));
        Advance(static_cast<uint32>(std::max<long>(t, 0)));
        a.tcp.NotifyClock(now());
        for (const TestSegment& s : a.TakeNew()) {
          if (s.seq == oldest && !s.payload.empty()) ++sends;
        }
      }
      ASSERT_EQ(row.sends_of_oldest, sends);
      ASSERT_EQ(PseudoTcp::TCP_ESTABLISHED, a.tcp.State());
      first = now() + kGap;
      for (int i = 0; i < row.false_returns; ++i) {
        RunClocks(a, now() + kGap);
        a.tcp.NotifyWritable();
      }
      RunClocks(a, now() + kGap);
      refuse = row.write_error;
      a.tcp.NotifyWritable();
    }
    a.TakeNew();
    refuse = false;

    // The path is back for good; only the clock runs from here on.
    bool resent = false;
    uint32 resent_at = 0;
    for (int i = 0; i < 1000 && !resent && a.closed == 0 &&
                    talk_base::TimeDiff(now(), first) <=
                        static_cast<int32>(row.within);
         ++i) {
      long t = 0;
      ASSERT_TRUE(a.tcp.GetNextClock(now(), t));
      Advance(static_cast<uint32>(std::max<long>(t, 0)));
      a.tcp.NotifyClock(now());
      for (const TestSegment& s : a.TakeNew()) {
        if (!s.payload.empty()) resent = true;
      }
      resent_at = now();
    }
    if (row.outcome == kAborted) {
      EXPECT_FALSE(resent);
      EXPECT_EQ(1, a.closed) << "nothing sent or closed for "
                             << talk_base::TimeDiff(now(), first) << " ms";
      if (a.closed == 0) continue;
      EXPECT_LE(talk_base::TimeDiff(a.closed_at, first),
                static_cast<int32>(row.within));
      EXPECT_EQ(static_cast<uint32>(ECONNABORTED), a.close_error);
      EXPECT_EQ(PseudoTcp::TCP_CLOSED, a.tcp.State());
    } else {
      EXPECT_TRUE(resent) << "nothing sent or closed for "
                          << talk_base::TimeDiff(now(), first) << " ms";
      if (!resent) continue;
      EXPECT_LE(talk_base::TimeDiff(resent_at, first),
                static_cast<int32>(row.within));
      EXPECT_EQ(0, a.closed);
    }
  }
  }
}

// A send the path refuses for now (this computer's network is gone) is a
// lost send of its segment, not a broken connection: the connection gives
// up exactly when a silent path makes it give up (at the oldest segment's
// send limit, the time-outs backed off in between), and once sends go again
// the bytes arrive and the connection stays. On an idle connection (a few
// new bytes) and on a busy one (a flight of four segments).
TEST_F(PseudoTcpTest, RefusedSendsCountAsLostSends) {
  enum Path { kSilent, kRefusing };
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy" : "idle");
    const std::string data = Bytes(busy ? 4 * kMss1280 : 3);
    int oldest_sends[2] = {0, 0};
    int32 closed_after[2] = {0, 0};
    for (Path path : {kSilent, kRefusing}) {
      SCOPED_TRACE(path == kSilent ? "silent path" : "refusing path");
      Endpoint a;
      EstablishActive(a);
      ASSERT_NO_FATAL_FAILURE(MeasureRoundTrip(a));
      a.peek.set_cwnd(10 * kMss1280);
      a.policy = [&](const std::string& d) {
        TestSegment s = ParseSegment(d);
        if (s.seq == 5 && !s.payload.empty()) ++oldest_sends[path];
        return path == kRefusing ? IPseudoTcpNotify::WR_REFUSED
                                 : IPseudoTcpNotify::WR_SENT;
      };
      const uint32 start = now();
      ASSERT_EQ(int(data.size()), a.tcp.Send(data.data(), data.size()));
      // Still trying after a time-out or two.
      RunClocks(a, start + 2000);
      EXPECT_EQ(PseudoTcp::TCP_ESTABLISHED, a.tcp.State());
      RunClocks(a, start + 2000000);
      EXPECT_EQ(1, a.closed);
      EXPECT_EQ(static_cast<uint32>(ECONNABORTED), a.close_error);
      closed_after[path] = talk_base::TimeDiff(a.closed_at, start);
    }
    EXPECT_EQ(15, oldest_sends[kSilent]);
    EXPECT_EQ(oldest_sends[kSilent], oldest_sends[kRefusing]);
    EXPECT_EQ(closed_after[kSilent], closed_after[kRefusing]);
  }

  // Refused for 20 s, then sends go again: the next time-out's resend goes,
  // and the peer's acknowledgements bring the rest.
  for (bool busy : {false, true}) {
    SCOPED_TRACE(busy ? "busy, path back" : "idle, path back");
    Endpoint a;
    EstablishActive(a);
    ASSERT_NO_FATAL_FAILURE(MeasureRoundTrip(a));
    a.peek.set_cwnd(10 * kMss1280);
    bool refuse = true;
    a.TakeNew();
    a.policy = [&](const std::string&) {
      return refuse ? IPseudoTcpNotify::WR_REFUSED : IPseudoTcpNotify::WR_SENT;
    };
    const std::string data = Bytes(busy ? 4 * kMss1280 : 3);
    ASSERT_EQ(int(data.size()), a.tcp.Send(data.data(), data.size()));
    RunClocks(a, now() + 20000);
    ASSERT_EQ(PseudoTcp::TCP_ESTABLISHED, a.tcp.State());
    EXPECT_TRUE(a.TakeNew().empty());
    refuse = false;
    const uint32 back = now();
    std::string received;
    for (int i = 0; i < 100 && received.size() < data.size() && !a.closed;
         ++i) {
      long t = 0;
      ASSERT_TRUE(a.tcp.GetNextClock(now(), t));
      Advance(static_cast<uint32>(std::max<long>(t, 0)));
      a.tcp.NotifyClock(now());
      for (int round = 0; round < 100; ++round) {
        std::vector<TestSegment> out = a.TakeNew();
        bool fed = false;
        for (const TestSegment& s : out) {
          if (s.payload.empty() || s.seq != 5 + received.size()) continue;
          if (received.empty()) {
            EXPECT_LE(talk_base::TimeDiff(now(), back),
                      static_cast<int32>(PseudoTcp::RTO_UPPER_BOUND));
          }
          received += s.payload;
          ASSERT_TRUE(Feed(a, Ack(5 + static_cast<uint32>(received.size()))));
          fed = true;
        }
        if (!fed) break;
      }
    }
    EXPECT_EQ(data, received);
    EXPECT_EQ(0, a.closed);
    EXPECT_EQ(PseudoTcp::TCP_ESTABLISHED, a.tcp.State());
  }
}

// The path said to be back while it still refuses: the resend it makes
// counts, but the time-out that runs stays as it was, start and length.
// Shortening it to the estimate while keeping its start put the deadline
// behind us, and the next tick closed the connection.
TEST_F(PseudoTcpTest, RefusedResendOnThePathsReturnKeepsTheDeadline) {
  Endpoint a;
  EstablishActive(a);
  ASSERT_NO_FATAL_FAILURE(MeasureRoundTrip(a));
  a.peek.set_cwnd(10 * kMss1280);
  const std::string data = Bytes(3 * kMss1280);
  ASSERT_EQ(int(data.size()), a.tcp.Send(data.data(), data.size()));
  // A silent path backs the time-out off: 300, 600, 1200, 2400, 4800.
  RunClocks(a, now() + 300 + 600 + 1200 + 2400 + 1);
  ASSERT_EQ(4800u, a.peek.rto());
  Advance(1000);
  long before = 0;
  ASSERT_TRUE(a.tcp.GetNextClock(now(), before));
  ASSERT_EQ(3799, before);
  a.TakeNew();

  a.policy = [](const std::string&) { return IPseudoTcpNotify::WR_REFUSED; };
  a.tcp.NotifyWritable();
  EXPECT_EQ(4800u, a.peek.rto());
  long after = 0;
  ASSERT_TRUE(a.tcp.GetNextClock(now(), after));
  EXPECT_EQ(before, after);
  a.tcp.NotifyClock(now());
  EXPECT_EQ(PseudoTcp::TCP_ESTABLISHED, a.tcp.State());
  EXPECT_EQ(0, a.closed);

  // Sends go again before the deadline: the one due then carries the bytes.
  a.policy = nullptr;
  RunClocks(a, now() + static_cast<uint32>(after));
  std::vector<TestSegment> resent = a.TakeNew();
  ASSERT_EQ(1u, resent.size());
  EXPECT_EQ(5u, resent[0].seq);
  EXPECT_EQ(0, a.closed);
}

// A timer started by a send the path refused starts over at the first send
// that goes: the refusal must not eat into the time the segment has to
// arrive. A timer started by a send that went keeps its start whatever is
// refused or sent after it.
TEST_F(PseudoTcpTest, FirstSendThatGoesRestartsATimerARefusalStarted) {
  for (bool first_refused : {true, false}) {
    SCOPED_TRACE(first_refused ? "first send refused" : "first send went");
    Endpoint a;
    EstablishActive(a);
    ASSERT_NO_FATAL_FAILURE(MeasureRoundTrip(a));
    ASSERT_EQ(300u, a.peek.rto());
    a.tcp.SetOption(PseudoTcp::OPTION_NODELAY, 1);
    bool refuse = first_refused;
    a.policy = [&](const std::string&) {
      return refuse ? IPseudoTcpNotify::WR_REFUSED : IPseudoTcpNotify::WR_SENT;
    };
    ASSERT_EQ(3, a.tcp.Send("abc", 3));
    Advance(100);
    refuse = true;
    ASSERT_EQ(3, a.tcp.Send("def", 3));
    Advance(100);
    refuse = false;
    ASSERT_EQ(3, a.tcp.Send("ghi", 3));
    std::vector<TestSegment> out = a.TakeNew();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ("ghi", out.back().payload);
    long timeout = 0;
    ASSERT_TRUE(a.tcp.GetNextClock(now(), timeout));
    // Refused at 0 and 100: the timer runs from the send at 200. Went at 0:
    // from 0.
    EXPECT_EQ(first_refused ? 300 : 100, timeout);
    EXPECT_EQ(300u, a.peek.rto());
  }
}

// An acknowledgement that shows the peer holds part of what was taken as
// lost skips it: only the bytes beyond go again.
TEST_F(PseudoTcpTest, ResendSkipsWhatThePeerAcknowledged) {
  Endpoint a;
  EstablishActive(a);
  a.peek.set_cwnd(10 * kMss1280);
  const std::string data = Bytes(4 * kMss1280);
  ASSERT_EQ(int(data.size()), a.tcp.Send(data.data(), data.size()));
  a.TakeNew();
  RunClocks(a, now() + PseudoTcp::RTO_INITIAL);
  ASSERT_EQ(1u, a.TakeNew().size());
  // The peer had the first three segments all along.
  ASSERT_TRUE(Feed(a, Ack(4 + 3 * kMss1280)));
  std::vector<TestSegment> next = a.TakeNew();
  ASSERT_EQ(1u, next.size());
  EXPECT_EQ(4 + 3 * kMss1280, next[0].seq);
  EXPECT_EQ(data.substr(3 * kMss1280), next[0].payload);
}

// Datagrams that are not for this connection change nothing but, past the
// conversation check, the receive time.
TEST_F(PseudoTcpTest, DropsBadDatagrams) {
  struct Row {
    const char* name;
    std::function<std::string()> make;
    bool updates_recv_time;
  };
  TestSegment control;
  control.flags = PseudoTcp::FLAG_CONTROL;
  TestSegment unknown = control;
  unknown.payload = "\x01";
  TestSegment other;
  other.conv = kConv + 1;
  other.flags = PseudoTcp::FLAG_CONTROL;
  other.payload = kConnect;
  const Row rows[] = {
      {"short", [] { return std::string(23, 0); }, false},
      {"oversize", [] { return std::string(65536, 0); }, false},
      {"wrong conversation", [=] { return BuildSegment(other); }, false},
      {"empty control", [=] { return BuildSegment(control); }, true},
      {"unknown control code", [=] { return BuildSegment(unknown); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Endpoint b;
    uint32 before = b.peek.last_recv_time();
    Advance(10);
    std::string d = row.make();
    EXPECT_FALSE(b.tcp.NotifyPacket(d.data(), d.size()));
    EXPECT_EQ(PseudoTcp::TCP_LISTEN, b.tcp.State());
    EXPECT_TRUE(b.sent.empty());
    EXPECT_EQ(row.updates_recv_time ? now() : before, b.peek.last_recv_time());
  }

  // A reset closes; afterwards every datagram is dropped.
  Endpoint e;
  EstablishActive(e);
  TestSegment rst = Ack(4);
  rst.flags = PseudoTcp::FLAG_RESET;
  EXPECT_FALSE(Feed(e, rst));
  EXPECT_EQ(PseudoTcp::TCP_CLOSED, e.tcp.State());
  EXPECT_EQ(1, e.closed);
  EXPECT_EQ(static_cast<uint32>(ECONNRESET), e.close_error);
  Advance(10);
  EXPECT_FALSE(Feed(e, Data(4, "late")));
  EXPECT_EQ(now(), e.peek.last_recv_time());
  EXPECT_EQ(-1, e.tcp.Recv(nullptr, 0));
  EXPECT_EQ(ENOTCONN, e.tcp.GetError());
  EXPECT_EQ(-1, e.tcp.Send("x", 1));
  EXPECT_EQ(ENOTCONN, e.tcp.GetError());
}

// Options of a received connect: window scale taken (and clamped), the
// fall-back when the peer offers none, and malformed option lists.
TEST_F(PseudoTcpTest, ConnectOptions) {
  struct Row {
    const char* name;
    std::string payload;
    int recv_buffer;  // set before the connect arrives; 0 = default
    int peer_shift;
    int own_shift;
    int rbuf;
  };
  const Row rows[] = {
      {"scale 2", std::string("\x00\x03\x01\x02", 4), 0, 2, 0, 61440},
      {"scale above 14 clamped", std::string("\x00\x03\x01\x1e", 4), 0, 14, 0,
       61440},
      {"nops before the option", std::string("\x00\x01\x01\x03\x01\x03", 6), 0,
       3, 0, 61440},
      {"no option, own shift 0", std::string("\x00", 1), 0, 0, 0, 61440},
      {"no option, own shift 2: back to the default buffer",
       std::string("\x00", 1), 200000, 0, 0, 61440},
      {"end option stops the list", std::string("\x00\x00\x03\x01\x02", 5),
       200000, 0, 0, 61440},
      {"MSS ignored", std::string("\x00\x02\x02\x05\xb4", 5), 0, 0, 0, 61440},
      {"length beyond the payload: no fall-back",
       std::string("\x00\x03\x09\x01", 4), 200000, 0, 2, 200000},
      {"scale of length 2 ignored, still seen",
       std::string("\x00\x03\x02\x01\x01", 5), 200000, 0, 2, 200000},
      {"kind at the very end reads length 0", std::string("\x00\x03", 2),
       200000, 0, 2, 200000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Endpoint b;
    if (row.recv_buffer)
      b.tcp.SetOption(PseudoTcp::OPTION_RECV_BUFFER, row.recv_buffer);
    TestSegment c;
    c.flags = PseudoTcp::FLAG_CONTROL;
    c.payload = row.payload;
    EXPECT_TRUE(Feed(b, c));
    EXPECT_EQ(PseudoTcp::TCP_SYN_RECEIVED, b.tcp.State());
    EXPECT_EQ(row.peer_shift, b.peek.send_wnd_shift());
    EXPECT_EQ(row.own_shift, b.peek.recv_wnd_shift());
    int rbuf = 0;
    b.tcp.GetOption(PseudoTcp::OPTION_RECV_BUFFER, &rbuf);
    EXPECT_EQ(row.rbuf, rbuf);
    EXPECT_EQ(static_cast<uint32>(row.rbuf), b.peek.free_recv_space());
  }
}

// Receive buffer sizes give the window shift and a capacity that the shifted
// 16-bit window field can describe.
TEST_F(PseudoTcpTest, ReceiveBufferSizes) {
  struct Row {
    int size;
    int shift;
    int capacity;
  };
  const Row rows[] = {
      {65535, 0, 65535}, {131071, 1, 131070}, {200000, 2, 200000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.size);
    Endpoint a;
    a.tcp.SetOption(PseudoTcp::OPTION_RECV_BUFFER, row.size);
    int got = 0;
    a.tcp.GetOption(PseudoTcp::OPTION_RECV_BUFFER, &got);
    EXPECT_EQ(row.capacity, got);
    EXPECT_EQ(static_cast<uint32>(row.capacity), a.peek.free_recv_space());
    ASSERT_EQ(0, a.tcp.Connect());
    TestSegment syn = a.Last();
    EXPECT_EQ(std::string("\x00\x03\x01", 3) + static_cast<char>(row.shift),
              syn.payload);
    EXPECT_EQ(static_cast<uint16>(row.capacity >> row.shift), syn.wnd);
  }
}

// Out-of-order segments wait in place; the one that fills the gap delivers
// all of them at once and is acknowledged at once.
TEST_F(PseudoTcpTest, OutOfOrderReassembly) {
  Endpoint b;
  EstablishPassive(b);
  std::string all = Bytes(300);
  EXPECT_TRUE(Feed(b, Data(104, all.substr(100, 100))));
  EXPECT_TRUE(Feed(b, Data(204, all.substr(200, 100))));
  EXPECT_EQ(0, b.readable);
  std::vector<TestSegment> acks = b.TakeNew();
  ASSERT_EQ(2u, acks.size()) << "each out-of-order segment answered at once";
  EXPECT_EQ(4u, acks[0].ack);
  EXPECT_EQ(4u, acks[1].ack);

  EXPECT_TRUE(Feed(b, Data(4, all.substr(0, 100))));
  EXPECT_EQ(1, b.readable);
  acks = b.TakeNew();
  ASSERT_EQ(1u, acks.size());
  EXPECT_EQ(304u, acks[0].ack);
  EXPECT_EQ(all, b.RecvAll());

  // Overlap with bytes already received is trimmed at the front.
  std::string more = Bytes(100, 'A');
  EXPECT_TRUE(Feed(b, Data(254, all.substr(250) + more)));
  EXPECT_EQ(more, b.RecvAll());
  // A pure duplicate delivers nothing and is answered at once.
  b.TakeNew();
  EXPECT_TRUE(Feed(b, Data(4, all.substr(0, 100))));
  EXPECT_EQ("", b.RecvAll());
  ASSERT_EQ(1u, b.TakeNew().size());
  EXPECT_EQ(404u, b.Last().ack);

  // The same out-of-order range sent again and again holds one entry.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(Feed(b, Data(504, "zz")));
  EXPECT_TRUE(Feed(b, Data(503, "y")));
  EXPECT_EQ(1u, b.peek.recv_segments());
  EXPECT_TRUE(Feed(b, Data(404, Bytes(99))));
  EXPECT_EQ(Bytes(99) + "yzz", b.RecvAll());
  EXPECT_EQ(0u, b.peek.recv_segments());
}

// A segment reaching beyond the free receive space is cut at the back.
TEST_F(PseudoTcpTest, TrimsBeyondReceiveSpace) {
  Endpoint b;
  b.tcp.SetOption(PseudoTcp::OPTION_RECV_BUFFER, 1000);
  EstablishPassive(b);
  std::string big = Bytes(1500);
  EXPECT_TRUE(Feed(b, Data(4, big)));
  EXPECT_EQ(0u, b.peek.free_recv_space());
  EXPECT_TRUE(b.tcp.isReceiveBufferFull());
  Advance(100);
  b.tcp.NotifyClock(now());
  EXPECT_EQ(1004u, b.Last().ack);
  EXPECT_EQ(0, b.Last().wnd) << "window closed";
  EXPECT_EQ(big.substr(0, 1000), b.RecvAll());
  // Reading reopens the window with an immediate acknowledgement.
  EXPECT_EQ(1004u, b.Last().ack);
  EXPECT_EQ(1000, b.Last().wnd);
}

// Ignored payload at the next byte (a stray connect) shifts the sequence
// space against the buffer: bytes held out of order must not be delivered
// from the wrong place afterwards.
TEST_F(PseudoTcpTest, IgnoredPayloadDropsOutOfOrderBytes) {
  Endpoint b;
  EstablishPassive(b);
  EXPECT_TRUE(Feed(b, Data(104, std::string(100, 'B'))));
  TestSegment stray = Data(4, std::string(1, '\0') + std::string(99, '\x01'));
  stray.flags = PseudoTcp::FLAG_CONTROL;
  EXPECT_TRUE(Feed(b, stray));
  EXPECT_EQ(104u, b.peek.recv_next());
  EXPECT_EQ(0u, b.peek.recv_segments());
  EXPECT_TRUE(Feed(b, Data(104, "x")));
  EXPECT_EQ("x", b.RecvAll());
}

// A peer sending past the window it was given (but within the free buffer)
// closes the window instead of wrapping it to a huge value.
TEST_F(PseudoTcpTest, PeerOverrunningWindow) {
  Endpoint b;
  b.tcp.SetOption(PseudoTcp::OPTION_RECV_BUFFER, 1000);
  EstablishPassive(b);
  EXPECT_TRUE(Feed(b, Data(4, Bytes(600))));
  char buf[100];
  EXPECT_EQ(100, b.tcp.Recv(buf, sizeof(buf)));  // free 500, window stays 400
  EXPECT_TRUE(Feed(b, Data(604, Bytes(500))));
  Advance(100);
  b.tcp.NotifyClock(now());
  EXPECT_EQ(1104u, b.Last().ack);
  EXPECT_EQ(0, b.Last().wnd);
  EXPECT_EQ(1000u, b.RecvAll().size());
  EXPECT_EQ(1000, b.Last().wnd) << "reopened in full";
}

// A retransmission of bytes already held (our acknowledgement was lost) is
// what the next acknowledgement echoes, so the sender does not take its
// back-off for round-trip time.
TEST_F(PseudoTcpTest, EchoesTimestampOfRetransmission) {
  Endpoint b;
  EstablishPassive(b);
  TestSegment first = Data(4, Bytes(100));
  first.tsval = 5000;
  Feed(b, first);
  Advance(100);
  b.tcp.NotifyClock(now());  // the delayed acknowledgement, lost on the way
  EXPECT_EQ(104u, b.Last().ack);
  EXPECT_EQ(5000u, b.Last().tsecr);
  TestSegment again = first;
  again.tsval = 8000;
  Feed(b, again);
  EXPECT_EQ(104u, b.Last().ack);
  EXPECT_EQ(8000u, b.Last().tsecr);
  // An older copy arriving late does not move the echo back.
  TestSegment late = first;
  late.tsval = 4000;
  Feed(b, late);
  EXPECT_EQ(8000u, b.Last().tsecr);
}

// Recv arms the readable notice; bytes arriving while it is clear don't
// notify again.
TEST_F(PseudoTcpTest, ReadableNotice) {
  Endpoint b;
  EstablishPassive(b);
  char buf[16];
  EXPECT_TRUE(Feed(b, Data(4, "one")));
  EXPECT_TRUE(Feed(b, Data(7, "two")));
  EXPECT_EQ(1, b.readable);
  EXPECT_EQ(6, b.tcp.Recv(buf, sizeof(buf)));
  EXPECT_EQ(-1, b.tcp.Recv(buf, sizeof(buf)));
  EXPECT_EQ(EWOULDBLOCK, b.tcp.GetError());
  EXPECT_TRUE(Feed(b, Data(10, "three")));
  EXPECT_EQ(2, b.readable);
}

// The send buffer takes what fits; OnTcpWriteable follows once
// acknowledgements bring it below the threshold.
TEST_F(PseudoTcpTest, SendBufferLimits) {
  Endpoint a;
  EstablishActive(a);
  std::string big = Bytes(100000);
  EXPECT_EQ(92160, a.tcp.Send(big.data(), big.size()));
  EXPECT_EQ(-1, a.tcp.Send(big.data(), big.size()));
  EXPECT_EQ(EWOULDBLOCK, a.tcp.GetError());

  const uint32 threshold = (92160 + 61440) / 2;
  for (int i = 0; i < 200 && a.writable == 0; ++i) {
    uint32 buffered_before = a.peek.buffered();
    ASSERT_GE(buffered_before, threshold) << "notice came late";
    Advance(10);
    ASSERT_TRUE(Feed(a, Ack(a.peek.send_next())));
  }
  EXPECT_EQ(1, a.writable);
  EXPECT_LT(a.peek.buffered(), threshold);
  EXPECT_GT(a.tcp.Send(big.data(), big.size()), 0);
}

// After a graceful close received payload is acknowledged, never delivered;
// the object may go once nothing is owed.
TEST_F(PseudoTcpTest, GracefulCloseDiscardsPayload) {
  Endpoint b;
  EstablishPassive(b);
  b.tcp.Close(false);
  long t = 0;
  EXPECT_FALSE(b.tcp.GetNextClock(now(), t)) << "nothing owed";
  EXPECT_TRUE(Feed(b, Data(4, Bytes(100))));
  EXPECT_TRUE(b.tcp.GetNextClock(now(), t)) << "an acknowledgement is owed";
  EXPECT_EQ(100, t);
  Advance(100);
  b.tcp.NotifyClock(now());
  EXPECT_EQ(104u, b.Last().ack);
  EXPECT_EQ(0, b.readable);
  EXPECT_EQ("", b.RecvAll());
  EXPECT_FALSE(b.tcp.GetNextClock(now(), t));
}

// When GetNextClock lets the owner destroy the object, and the idle and
// closed intervals.
TEST_F(PseudoTcpTest, NextClock) {
  long t = 0;
  {
    Endpoint a;
    EXPECT_TRUE(a.tcp.GetNextClock(now(), t));
    EXPECT_EQ(4000, t) << "idle";
    a.tcp.Close(true);
    EXPECT_FALSE(a.tcp.GetNextClock(now(), t)) << "forced";
  }
  {
    Endpoint a;
    a.tcp.Connect();
    a.tcp.Close(false);
    EXPECT_FALSE(a.tcp.GetNextClock(now(), t)) << "graceful, not established";
  }
  {
    Endpoint a;
    EstablishActive(a);
    a.tcp.Send("abc", 3);
    a.tcp.Close(false);
    EXPECT_TRUE(a.tcp.GetNextClock(now(), t)) << "graceful, bytes unacked";
    EXPECT_LE(t, 4000);
    Advance(10);
    Feed(a, Ack(7));
    EXPECT_FALSE(a.tcp.GetNextClock(now(), t)) << "graceful, all acked";
  }
  {
    Endpoint a;
    EstablishActive(a);
    TestSegment rst = Ack(4);
    rst.flags = PseudoTcp::FLAG_RESET;
    Feed(a, rst);
    EXPECT_TRUE(a.tcp.GetNextClock(now(), t));
    EXPECT_EQ(60000, t) << "closed";
  }
}

// Round-trip estimation from timestamp echoes.
TEST_F(PseudoTcpTest, RoundTripArithmetic) {
  struct Row {
    const char* name;
    uint32 rtt;  // delay before the acknowledgement
    bool echo;   // the acknowledgement echoes our timestamp
    uint32 srtt, var, rto;
  };
  const Row rows[] = {
      {"first sample", 100, true, 100, 50, 300},
      {"second sample, rto raised to the floor", 100, true, 100, 37, 250},
      {"no echo, no sample", 700, false, 100, 37, 250},
      {"a slow sample", 5000, true, 712, 1252, 5720},
      {"a sample beyond the ceiling", 400000, true, 50623, 100761, 60000},
  };
  Endpoint a;
  a.tcp.SetOption(PseudoTcp::OPTION_NODELAY, 1);
  EstablishActive(a);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(10, a.tcp.Send("0123456789", 10));
    TestSegment d = a.Last();
    Advance(row.rtt);
    ASSERT_TRUE(
        Feed(a, Ack(a.peek.send_next(), 0xF000, 4, row.echo ? d.tsval : 0)));
    EXPECT_EQ(row.srtt, a.peek.rtt_smoothed());
    EXPECT_EQ(row.var, a.peek.rtt_var());
    EXPECT_EQ(row.rto, a.peek.rto());
  }
  // An acknowledgement that is not new gives no sample.
  Advance(50);
  ASSERT_TRUE(Feed(a, Ack(a.peek.send_next(), 0xF000, 4, now() - 10)));
  EXPECT_EQ(60000u, a.peek.rto());
}

// Three duplicate acknowledgements resend the first segment and enter fast
// recovery; partial and full acknowledgements leave it as they should.
TEST_F(PseudoTcpTest, FastRetransmitAndRecovery) {
  Endpoint a;
  a.tcp.SetOption(PseudoTcp::OPTION_NODELAY, 1);
  EstablishActive(a);
  const uint32 mss = kMss1280;
  a.peek.set_cwnd(10 * mss);
  std::string data = Bytes(8 * mss);
  ASSERT_EQ(static_cast<int>(data.size()),
            a.tcp.Send(data.data(), data.size()));
  std::vector<TestSegment> out = a.TakeNew();
  ASSERT_EQ(8u, out.size());
  EXPECT_EQ(4 + 8 * mss, a.peek.send_next());

  Feed(a, Ack(4));
  Feed(a, Ack(4));
  EXPECT_TRUE(a.TakeNew().empty());
  EXPECT_EQ(2, a.peek.dup_acks());
  Feed(a, Ack(4));
  out = a.TakeNew();
  ASSERT_EQ(1u, out.size());
  EXPECT_EQ(4u, out[0].seq);
  EXPECT_EQ(data.substr(0, mss), out[0].payload);
  EXPECT_EQ(4 * mss, a.peek.ssthresh());  // in flight / 2
  EXPECT_EQ(7 * mss, a.peek.cwnd());      // threshold + 3 segments

  Feed(a, Ack(4));
  EXPECT_EQ(8 * mss, a.peek.cwnd()) << "each further duplicate inflates";
  TestSegment with_data = Data(4, "payload");
  Feed(a, with_data);
  EXPECT_EQ(8 * mss, a.peek.cwnd()) << "a duplicate with payload counts not";
  EXPECT_EQ(4, a.peek.dup_acks());
  a.TakeNew();

  // Partial acknowledgement: the new first segment goes again.
  Feed(a, Ack(4 + 2 * mss, 0xF000, 11));
  out = a.TakeNew();
  ASSERT_GE(out.size(), 1u);
  EXPECT_EQ(4 + 2 * mss, out[0].seq);
  EXPECT_EQ(data.substr(2 * mss, mss), out[0].payload);
  EXPECT_EQ(7 * mss, a.peek.cwnd());

  // Reaching the recovery point ends recovery.
  Feed(a, Ack(4 + 8 * mss, 0xF000, 11));
  EXPECT_EQ(0, a.peek.dup_acks());
  EXPECT_EQ(mss, a.peek.cwnd());  // min(threshold, in flight 0 + mss)
}

// An acknowledgement inside a segment leaves exactly the unacknowledged tail,
// which is what the retransmission carries.
TEST_F(PseudoTcpTest, PartialAckRetransmitsTail) {
  Endpoint a;
  a.tcp.SetOption(PseudoTcp::OPTION_NODELAY, 1);
  EstablishActive(a);
  std::string data = Bytes(1000);
  a.tcp.Send(data.data(), data.size());
  Feed(a, Ack(4 + 300));
  Advance(a.peek.rto());
  a.tcp.NotifyClock(now());
  TestSegment r = a.Last();
  EXPECT_EQ(304u, r.seq);
  EXPECT_EQ(data.substr(300), r.payload);
}

// Nagle holds short segments while data is in flight; no-delay sends them.
// Either way an acknowledgement owed goes out.
TEST_F(PseudoTcpTest, NagleAndNoDelay) {
  for (int nodelay = 0; nodelay <= 1; ++nodelay) {
    SCOPED_TRACE(nodelay);
    Endpoint a;
    a.tcp.SetOption(PseudoTcp::OPTION_NODELAY, nodelay);
    EstablishActive(a);
    a.tcp.Send("first", 5);
    EXPECT_EQ(1u, a.TakeNew().size()) << "nothing in flight: goes at once";
    a.tcp.Send("second", 6);
    std::vector<TestSegment> out = a.TakeNew();
    EXPECT_EQ(nodelay ? 1u : 0u, out.size());

    // Out-of-order data from the peer is answered at once, Nagle or not.
    EXPECT_TRUE(Feed(a, Data(50, "later")));
    out = a.TakeNew();
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(out[0].payload.empty());
    EXPECT_EQ(4u, out[0].ack);

    // The acknowledgement of "first" releases the held bytes.
    Feed(a, Ack(9));
    out = a.TakeNew();
    if (!nodelay) {
      ASSERT_EQ(1u, out.size());
      EXPECT_EQ("second", out[0].payload);
    }
  }
}

// Less usable window than a quarter of the window sends nothing while more
// bytes wait than fit.
TEST_F(PseudoTcpTest, SillyWindowAvoidance) {
  Endpoint a;
  a.tcp.SetOption(PseudoTcp::OPTION_NODELAY, 1);
  EstablishActive(a);
  Feed(a, Ack(4, 4000));
  a.peek.set_cwnd(100000);
  std::string data = Bytes(5000);
  a.tcp.Send(data.data(), data.size());
  std::vector<TestSegment> out = a.TakeNew();
  ASSERT_EQ(3u, out.size()) << "508 usable of 4000 is not worth a segment";
  EXPECT_EQ(3 * kMss1280, a.peek.send_next() - 4);
  // Once the rest fits the usable window it goes, even as a short segment.
  Feed(a, Ack(4 + kMss1280, 4000));
  out = a.TakeNew();
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(kMss1280, out[0].payload.size());
  EXPECT_EQ(5000 - 4 * kMss1280, out[1].payload.size());
}

// Acknowledgements of in-order data wait 100 ms, or go at once for every
// second segment, with the delay set to 0, or on outgoing data.
TEST_F(PseudoTcpTest, DelayedAcks) {
  struct Row {
    const char* name;
    int ack_delay;  // -1 = default
    int segments;
    bool send_reply;
    int acks_at_once;
    int acks_after_delay;
  };
  const Row rows[] = {
      {"one segment: delayed", -1, 1, false, 0, 1},
      {"two segments: the second at once", -1, 2, false, 1, 0},
      {"three segments", -1, 3, false, 1, 1},
      {"delay 0: every segment", 0, 2, false, 2, 0},
      {"outgoing data carries it", -1, 1, true, 1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Endpoint b;
    if (row.ack_delay >= 0)
      b.tcp.SetOption(PseudoTcp::OPTION_ACK_DELAY, row.ack_delay);
    EstablishPassive(b);
    for (int i = 0; i < row.segments; ++i) Feed(b, Data(4 + 10 * i, Bytes(10)));
    if (row.send_reply) b.tcp.Send("reply", 5);
    EXPECT_EQ(static_cast<size_t>(row.acks_at_once), b.TakeNew().size());
    Advance(99);
    b.tcp.NotifyClock(now());
    EXPECT_TRUE(b.TakeNew().empty());
    Advance(1);
    b.tcp.NotifyClock(now());
    std::vector<TestSegment> later = b.TakeNew();
    EXPECT_EQ(static_cast<size_t>(row.acks_after_delay), later.size());
    if (!later.empty()) {
      EXPECT_EQ(4u + 10 * row.segments, later[0].ack);
    }
  }
}

// A path that refuses large datagrams steps the segment size down the table
// until "MTU too small".
TEST_F(PseudoTcpTest, MtuStepsDown) {
  Endpoint a;
  a.tcp.SetOption(PseudoTcp::OPTION_NODELAY, 1);
  EstablishActive(a);
  EXPECT_EQ(7u, a.peek.mtu_index());
  EXPECT_EQ(kMss1280, a.peek.mss());

  size_t limit = 500;  // largest payload the path takes
  a.policy = [&](const std::string& d) {
    return d.size() - 24 > limit ? IPseudoTcpNotify::WR_TOO_LARGE
                                 : IPseudoTcpNotify::WR_SENT;
  };
  std::string data = Bytes(kMss1280);
  a.tcp.Send(data.data(), data.size());
  EXPECT_EQ(8u, a.peek.mtu_index());
  EXPECT_EQ(392u, a.peek.mss());
  std::vector<TestSegment> out = a.TakeNew();
  ASSERT_EQ(2u, out.size()) << "congestion window of 2 x 392";
  EXPECT_EQ(data.substr(0, 392), out[0].payload);
  EXPECT_EQ(data.substr(392, 392), out[1].payload);

  limit = 200;
  Advance(a.peek.rto());
  a.tcp.NotifyClock(now());
  EXPECT_EQ(9u, a.peek.mtu_index());
  EXPECT_EQ(180u, a.peek.mss());
  EXPECT_EQ(4u, a.Last().seq);
  EXPECT_EQ(data.substr(0, 180), a.Last().payload);

  // Nothing with payload gets through: a send attempt fails quietly, the
  // retransmission closes the connection.
  limit = 0;
  Feed(a, Ack(4 + 392, 0xF000));
  EXPECT_EQ(PseudoTcp::TCP_ESTABLISHED, a.tcp.State());
  Advance(a.peek.rto());
  a.tcp.NotifyClock(now());
  EXPECT_EQ(PseudoTcp::TCP_CLOSED, a.tcp.State());
  EXPECT_EQ(static_cast<uint32>(ECONNABORTED), a.close_error);
}

// MTU hints: the hint sets the segment size, the table only later steps;
// hints too small to carry a header are ignored.
TEST_F(PseudoTcpTest, MtuHints) {
  struct Row {
    uint16 mtu;
    uint32 index, mss;
  };
  const Row rows[] = {{1280, 7, 1164},  {1500, 6, 1384}, {1492, 6, 1376},
                      {296, 9, 180},    {295, 9, 180},   {100, 9, 180},
                      {65535, 0, 65419}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mtu);
    Endpoint a;
    a.tcp.NotifyMTU(296);
    EstablishActive(a, row.mtu);
    EXPECT_EQ(row.index, a.peek.mtu_index());
    EXPECT_EQ(row.mss, a.peek.mss());
  }
}

// A closed window is probed at back-off intervals for as long as the peer
// answers; an unanswered probe after 15 s of silence aborts.
TEST_F(PseudoTcpTest, ZeroWindowProbesAndSilence) {
  Endpoint a;
  a.tcp.SetOption(PseudoTcp::OPTION_NODELAY, 1);
  EstablishActive(a);
  a.tcp.Send("abc", 3);
  Feed(a, Ack(7, 0));
  a.tcp.Send("def", 3);
  a.TakeNew();
  EXPECT_EQ(0u, a.peek.send_window());
  ASSERT_EQ(3000u, a.peek.rto());

  // Probes answered with a closed window keep going, doubling up to 60 s.
  std::vector<uint32> gaps;
  uint32 last = now();
  for (int i = 0; i < 7; ++i) {
    std::vector<TestSegment> out;
    for (int step = 0; step < 100 && out.empty(); ++step) {
      long t = 0;
      ASSERT_TRUE(a.tcp.GetNextClock(now(), t));
      EXPECT_LE(t, 4000);
      Advance(t);
      a.tcp.NotifyClock(now());
      out = a.TakeNew();
    }
    ASSERT_EQ(1u, out.size());
    EXPECT_EQ(6u, out[0].seq) << "one below the next byte";
    EXPECT_TRUE(out[0].payload.empty());
    gaps.push_back(now() - last);
    last = now();
    Advance(20);
    Feed(a, Ack(7, 0));
  }
  EXPECT_EQ(
      (std::vector<uint32>{3000, 6000, 12000, 24000, 48000, 60000, 60000}),
      gaps);
  EXPECT_EQ(PseudoTcp::TCP_ESTABLISHED, a.tcp.State());

  // An answer with an open window lets the data go.
  Feed(a, Ack(7, 0xF000));
  EXPECT_EQ("def", a.Last().payload);
  Feed(a, Ack(10, 0));
  a.TakeNew();

  // Now the peer falls silent: one more probe, then the abort.
  uint32 silent_since = now();
  RunClocks(a, now() + 400000);
  EXPECT_EQ(PseudoTcp::TCP_CLOSED, a.tcp.State());
  EXPECT_EQ(static_cast<uint32>(ECONNABORTED), a.close_error);
  EXPECT_EQ(1u, a.TakeNew().size());
  EXPECT_GE(talk_base::TimeDiff(a.closed_at, silent_since), 15000);
}

// An unanswered connect goes 30 times, 3 s apart, then gives up at 90 s.
TEST_F(PseudoTcpTest, ConnectRetriesThenAborts) {
  Endpoint a;
  uint32 start = now();
  a.tcp.Connect();
  RunClocks(a, start + 200000);
  EXPECT_EQ(PseudoTcp::TCP_CLOSED, a.tcp.State());
  EXPECT_EQ(1, a.closed);
  EXPECT_EQ(static_cast<uint32>(ECONNABORTED), a.close_error);
  ASSERT_EQ(30u, a.sent.size());
  for (size_t i = 0; i < a.sent.size(); ++i) {
    TestSegment s = ParseSegment(a.sent[i]);
    EXPECT_EQ(start + 3000 * i, s.tsval);
    EXPECT_EQ(kConnect, s.payload);
  }
  EXPECT_EQ(90000, talk_base::TimeDiff(a.closed_at, start));
}

// In the established state a segment goes at most 15 times, the time-out
// doubling up to 60 s.
TEST_F(PseudoTcpTest, RetransmitLimitAborts) {
  Endpoint a;
  EstablishActive(a);
  uint32 start = now();
  a.tcp.Send("lost", 4);
  RunClocks(a, start + 2000000);
  EXPECT_EQ(PseudoTcp::TCP_CLOSED, a.tcp.State());
  EXPECT_EQ(static_cast<uint32>(ECONNABORTED), a.close_error);
  std::vector<TestSegment> out = a.TakeNew();
  ASSERT_EQ(15u, out.size());
  uint32 gap = out[1].tsval - out[0].tsval;
  EXPECT_EQ(3000u, gap) << "initial time-out with no sample yet";
  EXPECT_EQ(60000u, out[14].tsval - out[13].tsval);
}

// Sequence numbers compare across the 2^32 wrap: acknowledgements beyond it
// are taken and data across it arrives.
TEST_F(PseudoTcpTest, SequenceWrap) {
  Endpoint a, b;
  const uint32 a_start = 0xFFFFFF00u, b_start = 0xFFFFFFF0u;
  a.tcp.SetInitialSequenceForTest(a_start, b_start);
  b.tcp.SetInitialSequenceForTest(b_start, a_start);
  a.tcp.NotifyMTU(1280);
  b.tcp.NotifyMTU(1280);
  a.tcp.Connect();
  Flush(a, b);
  std::string data = Bytes(50000);
  size_t sent = 0;
  std::string got;
  for (int i = 0; i < 1000 && got.size() < data.size(); ++i) {
    if (sent < data.size()) {
      int n = a.tcp.Send(data.data() + sent, data.size() - sent);
      if (n > 0) sent += n;
    }
    Flush(a, b);
    got += b.RecvAll();
    Advance(100);
    a.tcp.NotifyClock(now());
    b.tcp.NotifyClock(now());
  }
  Flush(a, b);
  EXPECT_EQ(data, got);
  EXPECT_EQ(0u, a.peek.buffered()) << "every byte acknowledged";
  EXPECT_LT(a.peek.send_next(), 0x10000u) << "wrapped";
}

// ---------------------------------------------------------------------------
// Two endpoints over a simulated lossy link, on the test clock.

struct LinkProfile {
  const char* name;
  uint32 seed;
  size_t bytes_ab;      // A to B
  size_t bytes_ba;      // B to A
  double loss;          // per datagram
  double dup;           // per datagram
  uint32 delay;         // one way, ms
  uint32 jitter;        // extra random delay, ms; reorders datagrams
  uint32 rate;          // bytes per ms through the link's queue
  size_t queue;         // datagrams waiting before tail drop
  size_t refuse_above;  // WR_TOO_LARGE for larger datagrams; 0 = never
  uint32 reader_pause;  // every 500 ms the reader sleeps this long
  uint32 seq_start;     // first sequence number, both directions
  uint32 clock_start;
};

void PrintTo(const LinkProfile& p, std::ostream* os) { *os << p.name; }

// Deterministic bytes: both ends draw the same stream from one seed.
class ByteStream {
 public:
  explicit ByteStream(uint32 seed) : rng_(seed) {}
  void Fill(char* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(rng_() >> 24);
  }

 private:
  std::minstd_rand rng_;
};

class SimLink;

class SimEndpoint : public IPseudoTcpNotify {
 public:
  SimEndpoint(uint32 seed_out, uint32 seed_in, size_t to_send, size_t to_recv)
      : tcp(this, 7),
        out_(seed_out),
        in_(seed_in),
        to_send_(to_send),
        to_recv_(to_recv) {}

  void OnTcpOpen(PseudoTcp*) override {}
  void OnTcpReadable(PseudoTcp*) override {}
  void OnTcpWriteable(PseudoTcp*) override {}
  void OnTcpClosed(PseudoTcp*, uint32 error) override { error_ = error; }
  WriteResult TcpWritePacket(PseudoTcp*, const char* data, size_t len) override;

  // Moves application bytes; returns false on corrupted data.
  bool Pump(bool reading) {
    char buf[8192];
    while (sent_ < to_send_ && tcp.State() == PseudoTcp::TCP_ESTABLISHED) {
      size_t n = std::min(sizeof(buf), to_send_ - sent_);
      if (pending_.empty()) {
        pending_.resize(n);
        out_.Fill(&pending_[0], n);
      }
      int r = tcp.Send(pending_.data(), pending_.size());
      if (r <= 0) break;
      sent_ += r;
      pending_.erase(0, r);
    }
    while (reading) {
      int r = tcp.Recv(buf, sizeof(buf));
      if (r <= 0) break;
      char expect[8192];
      in_.Fill(expect, r);
      if (memcmp(buf, expect, r) != 0) return false;
      received_ += r;
    }
    return true;
  }
  bool done() const { return sent_ == to_send_ && received_ == to_recv_; }
  size_t received() const { return received_; }

  PseudoTcp tcp;
  SimLink* link = nullptr;
  size_t refuse_above = 0;
  uint32 error_ = 0;

 private:
  ByteStream out_, in_;
  std::string pending_;
  size_t to_send_, to_recv_;
  size_t sent_ = 0, received_ = 0;
};

// One direction of the link: random loss, duplication, a rate-limited queue
// with tail drop, and per-datagram jitter that reorders.
class SimLink {
 public:
  SimLink(const LinkProfile& p, uint32 seed) : p_(p), rng_(seed) {}

  void Push(const char* data, size_t len, uint32 now) {
    if (Chance(p_.loss)) return;
    if (waiting_ >= p_.queue) return;
    int copies = Chance(p_.dup) ? 2 : 1;
    // Serialisation through the queue at the link rate.
    uint32 start = (used_ && talk_base::TimeDiff(busy_until_, now) > 0)
                       ? busy_until_
                       : now;
    used_ = true;
    busy_until_ = start + static_cast<uint32>(len / p_.rate);
    for (int i = 0; i < copies; ++i) {
      uint32 jitter = p_.jitter ? rng_() % (p_.jitter + 1) : 0;
      uint32 at = busy_until_ + p_.delay + jitter;
      q_.push(InFlight{at, order_++, std::string(data, len)});
    }
    ++waiting_;
  }

  bool Next(uint32* at) const {
    if (q_.empty()) return false;
    *at = q_.top().at;
    return true;
  }

  // Hands over every datagram due at `now`.
  void Deliver(uint32 now, PseudoTcp* to) {
    while (!q_.empty() && talk_base::TimeDiff(q_.top().at, now) <= 0) {
      InFlight f = q_.top();
      q_.pop();
      if (waiting_ > 0) --waiting_;
      to->NotifyPacket(f.data.data(), f.data.size());
    }
  }

 private:
  struct InFlight {
    uint32 at;
    uint64 order;
    std::string data;
    bool operator<(const InFlight& o) const {
      int32 d = talk_base::TimeDiff(at, o.at);
      return d != 0 ? d > 0 : order > o.order;
    }
  };
  bool Chance(double p) {
    return p > 0 && std::uniform_real_distribution<double>(0, 1)(rng_) < p;
  }

  LinkProfile p_;
  std::mt19937 rng_;
  std::priority_queue<InFlight> q_;
  uint32 busy_until_ = 0;
  bool used_ = false;
  size_t waiting_ = 0;
  uint64 order_ = 0;
};

IPseudoTcpNotify::WriteResult SimEndpoint::TcpWritePacket(PseudoTcp*,
                                                          const char* data,
                                                          size_t len) {
  if (refuse_above && len > refuse_above) return WR_TOO_LARGE;
  link->Push(data, len, PseudoTcp::Now());
  return WR_SENT;
}

std::string Describe(PseudoTcp& t) {
  PseudoTcpInspector i(&t);
  std::ostringstream s;
  s << "state " << t.State() << " snd_una " << i.send_unacked() << " snd_nxt "
    << i.send_next() << " buffered " << i.buffered() << " segs "
    << i.send_segments() << " wnd " << i.send_window() << " cwnd " << i.cwnd()
    << " rto " << i.rto() << " dup " << i.dup_acks() << " rcv_nxt "
    << i.recv_next() << " free " << i.free_recv_space() << " ooo "
    << i.recv_segments();
  return s.str();
}

class PseudoTcpLossyLinkTest : public ::testing::TestWithParam<LinkProfile> {};

// Every byte arrives intact and in order in both directions, with no stall,
// and a graceful close then completes.
TEST_P(PseudoTcpLossyLinkTest, DeliversEveryByte) {
  const LinkProfile& p = GetParam();
  talk_base::ScopedFakeClock clock(p.clock_start);
  SimEndpoint a(p.seed * 2 + 1, p.seed * 2 + 2, p.bytes_ab, p.bytes_ba);
  SimEndpoint b(p.seed * 2 + 2, p.seed * 2 + 1, p.bytes_ba, p.bytes_ab);
  SimLink ab(p, p.seed * 7 + 3), ba(p, p.seed * 7 + 5);
  a.link = &ab;
  b.link = &ba;
  a.refuse_above = b.refuse_above = p.refuse_above;
  a.tcp.SetInitialSequenceForTest(p.seq_start, p.seq_start);
  b.tcp.SetInitialSequenceForTest(p.seq_start, p.seq_start);
  a.tcp.NotifyMTU(1280);
  b.tcp.NotifyMTU(1280);
  ASSERT_EQ(0, a.tcp.Connect());

  // No progress for longer than the retransmission back-off (capped at
  // 60 s) could explain is a stall.
  const uint32 kStallLimit = 300000;
  uint32 last_progress = clock.TimeMs();
  size_t last_total = 0;
  bool closing = false;
  for (uint64 step = 0;; ++step) {
    ASSERT_LT(step, 50000000u) << "runaway loop";
    uint32 now = clock.TimeMs();
    ab.Deliver(now, &b.tcp);
    ba.Deliver(now, &a.tcp);
    bool a_reads = !p.reader_pause || (now / 500) % 2 == 0 ||
                   talk_base::TimeDiff(now, p.clock_start) < 0;
    ASSERT_TRUE(a.Pump(true)) << "corrupted data at A";
    ASSERT_TRUE(b.Pump(a_reads)) << "corrupted data at B";
    ASSERT_EQ(0u, a.error_) << "A closed";
    ASSERT_EQ(0u, b.error_) << "B closed";
    // The buffers' stream events are posted to this thread; nobody listens.
    if ((step & 1023) == 0) talk_base::RunPending();

    size_t total = a.received() + b.received();
    if (total != last_total) {
      last_total = total;
      last_progress = now;
    }
    ASSERT_LT(talk_base::TimeDiff(now, last_progress),
              static_cast<int32>(kStallLimit))
        << "stalled at " << b.received() << " of " << p.bytes_ab << "\n A "
        << Describe(a.tcp) << "\n B " << Describe(b.tcp);

    if (a.done() && b.done() && !closing) {
      closing = true;
      a.tcp.Close(false);
      b.tcp.Close(false);
    }

    // Next event: a datagram or a timer.
    long wait = 1000;
    long t;
    bool a_alive = a.tcp.GetNextClock(now, t);
    if (a_alive) wait = std::min(wait, t);
    bool b_alive = b.tcp.GetNextClock(now, t);
    if (b_alive) wait = std::min(wait, t);
    if (closing && !a_alive && !b_alive) break;
    uint32 at;
    if (ab.Next(&at)) wait = std::min<long>(wait, talk_base::TimeDiff(at, now));
    if (ba.Next(&at)) wait = std::min<long>(wait, talk_base::TimeDiff(at, now));
    if (p.reader_pause) wait = std::min<long>(wait, 500 - now % 500);
    if (wait > 0) clock.AdvanceTime(static_cast<uint32>(wait));
    now = clock.TimeMs();
    if (a_alive) a.tcp.NotifyClock(now);
    if (b_alive) b.tcp.NotifyClock(now);
  }
  EXPECT_EQ(p.bytes_ab, b.received());
  EXPECT_EQ(p.bytes_ba, a.received());
}

const uint32 kNearWrap = 0xFFFFFFFFu - 300000;
const uint32 kClock = 1000000;
const size_t MB = 1024 * 1024;

INSTANTIATE_TEST_SUITE_P(
    Profiles, PseudoTcpLossyLinkTest,
    ::testing::Values(LinkProfile{"clean", 1, 4 * MB, 0, 0, 0, 10, 0, 10000,
                                  1000, 0, 0, 0, kClock},
                      LinkProfile{"loss5_reorder", 2, 3 * MB, 256 * 1024, 0.05,
                                  0, 20, 15, 2000, 100, 0, 0, 0, kClock},
                      LinkProfile{"loss20_dup_reorder", 3, 1 * MB, 64 * 1024,
                                  0.20, 0.05, 15, 30, 2000, 100, 0, 0, 0,
                                  kClock},
                      LinkProfile{"loss1_bottleneck", 4, 8 * MB, 0, 0.01, 0.01,
                                  25, 3, 500, 40, 0, 0, 0, kClock},
                      LinkProfile{"both_ways_loss10", 5, 2 * MB, 2 * MB, 0.10,
                                  0.02, 5, 10, 5000, 200, 0, 0, 0, kClock},
                      LinkProfile{"sequence_and_clock_wrap", 6, 6 * MB, 1 * MB,
                                  0.03, 0.01, 10, 8, 3000, 200, 0, 0, kNearWrap,
                                  0xFFFFFFFFu - 20000},
                      LinkProfile{"reader_pauses", 7, 2 * MB, 0, 0.02, 0, 10, 5,
                                  3000, 200, 0, 700, 0, kClock},
                      LinkProfile{"path_refuses_large", 8, 1 * MB, 0, 0.02, 0,
                                  10, 5, 3000, 200, 600, 0, 0, kClock},
                      LinkProfile{"loss2_50MB", 9, 50 * MB, 0, 0.02, 0.005, 5,
                                  4, 20000, 500, 0, 0, 0, kClock}),
    [](const ::testing::TestParamInfo<LinkProfile>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace cricket
