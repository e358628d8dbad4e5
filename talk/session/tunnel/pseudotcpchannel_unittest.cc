// The tunnel stream's contract and the channel's teardown orders, over two
// session managers joined by a stanza bus and linked fake transport channels,
// on the test clock. One thread plays all three roles here; the threads test
// keeps them apart.
#include "talk/session/tunnel/pseudotcpchannel.h"

#include <errno.h>

#include <functional>
#include <random>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/byteorder.h"
#include "talk/base/logcapture_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/p2p/client/session.h"
#include "talk/p2p/client/stanzabus_testutil.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/session/tunnel/tunneltest_testutil.h"

namespace cricket {
namespace {

using testing::ChannelLink;
using testing::LinkedChannel;
using testing::StreamWatcher;
using testing::TunnelChannelOf;
using testing::TunnelSide;

const char kAlice[] = "alice@x.test/rk_a";
const char kBob[] = "bob@x.test/rk_b";

std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xff);
  return s;
}

// Alice and Bob signed in on one bus. Tunnels go from Alice to Bob.
class World {
 public:
  World() : alice(&pump, &bus, kAlice), bob(&pump, &bus, kBob) {}
  ~World() {
    a.reset();
    b.reset();
    watchers.clear();
    alice.Shutdown();
    bob.Shutdown();
    Run(10);
  }

  talk_base::Thread* thread() { return talk_base::Thread::Current(); }
  // Runs what is due and moves the test clock in `step` ms steps, at most
  // `limit` ms, until done() holds.
  bool RunUntil(const std::function<bool()>& done, uint32 limit = 10000, uint32 step = 10) {
    cricket::testing::RunDue(thread());
    for (uint32 t = 0; t < limit && !done(); t += step)
      cricket::testing::AdvanceAndRun(thread(), &clock, step);
    return done();
  }
  void Run(uint32 ms) { cricket::testing::AdvanceAndRun(thread(), &clock, ms); }

  // Opens a tunnel; Bob answers with `answer` (default: AcceptTunnel).
  // Watchers are made as soon as the streams exist, so they see the first
  // event.
  void Open(const std::string& text = "v",
            const std::function<talk_base::StreamInterface*(Session*)>& answer = nullptr,
            bool join = true) {
    bob.answer = [this, answer](Session* session, const std::string&) {
      talk_base::StreamInterface* s =
          answer ? answer(session) : bob.tunnels->AcceptTunnel(session);
      if (s)
        b.reset(Watch(s));
    };
    talk_base::StreamInterface* s = alice.tunnels->CreateTunnel(buzz::Jid(kBob), text);
    ASSERT_NE(nullptr, s);
    a.reset(Watch(s));
    cricket::testing::RunDue(thread());
    ASSERT_EQ(1u, bob.incoming.size());
    sb = bob.manager->GetSession(bob.incoming[0].sid);
    sid = bob.incoming[0].sid;
    sa = alice.manager->GetSession(sid);
    if (join && sa && sb && TunnelChannelOf(sa) && TunnelChannelOf(sb)) {
      ASSERT_TRUE(testing::JoinTunnel(sa, sb));
      ASSERT_TRUE(RunUntil([this] { return Opened(a.get()) && (!b || Opened(b.get())); }));
    }
  }
  StreamWatcher* Watch(talk_base::StreamInterface* s) {
    StreamWatcher* w = new StreamWatcher(s, watch_mode);
    w->close_on_close = close_on_close;
    return w;
  }
  static bool Opened(StreamWatcher* w) { return w && w->CountEvents(talk_base::SE_OPEN) > 0; }
  ChannelLink* link() {
    LinkedChannel* c = sa ? TunnelChannelOf(sa) : nullptr;
    return c && c->link() ? c->link().get() : nullptr;
  }

  talk_base::ScopedFakeClock clock;
  testing::ScopedLinkedChannelFactory factory;
  buzz::testing::StanzaBus bus;
  talk_base::TestTaskPump pump;
  TunnelSide alice;
  TunnelSide bob;
  std::unique_ptr<StreamWatcher> a;
  std::unique_ptr<StreamWatcher> b;
  std::vector<std::unique_ptr<StreamWatcher> > watchers;
  StreamWatcher::Mode watch_mode = StreamWatcher::NOTE_ONLY;
  bool close_on_close = false;
  Session* sa = nullptr;
  Session* sb = nullptr;
  std::string sid;
};

// Before the session is accepted there is no pseudo-TCP: the stream is
// opening and blocks. A stream given up then ends the tunnel once the
// session is accepted, and its channel goes with the session.
TEST(TunnelStream, StreamClosedBeforeAcceptEndsTheTunnel) {
  World w;
  w.close_on_close = true;
  std::unique_ptr<StreamWatcher> bob_stream;
  w.bob.answer = [&](Session* session, const std::string&) {
    bob_stream.reset(w.Watch(w.bob.tunnels->AcceptTunnel(session)));
  };
  talk_base::StreamInterface* s = w.alice.tunnels->CreateTunnel(buzz::Jid(kBob), "v");
  ASSERT_NE(nullptr, s);
  EXPECT_EQ(talk_base::SS_OPENING, s->GetState());
  char byte = 0;
  size_t n = 0;
  int error = 0;
  EXPECT_EQ(talk_base::SR_BLOCK, s->Read(&byte, 1, &n, &error));
  EXPECT_EQ(talk_base::SR_BLOCK, s->Write(&byte, 1, &n, &error));
  delete s;
  // Alice's channel stays while its session may still call it.
  EXPECT_EQ(1, PseudoTcpChannel::live_count());
  EXPECT_TRUE(w.RunUntil([&] { return bob_stream && bob_stream->closed_event(); }));
  EXPECT_EQ(0, bob_stream->close_error());
  EXPECT_TRUE(w.RunUntil([] { return PseudoTcpChannel::live_count() == 0; }));
  EXPECT_TRUE(w.alice.destroyed_sids.size() == 1 && w.bob.destroyed_sids.size() == 1);
}

TEST(TunnelStream, FirstEventIsOpenWithReadAndWriteAndBytesFlowBothWays) {
  World w;
  w.Open();
  ASSERT_TRUE(w.b);
  for (StreamWatcher* s : {w.a.get(), w.b.get()}) {
    ASSERT_FALSE(s->events.empty());
    EXPECT_EQ(talk_base::SE_OPEN | talk_base::SE_READ | talk_base::SE_WRITE, s->events[0].first);
    EXPECT_EQ(0, s->events[0].second);
    EXPECT_EQ(talk_base::SS_OPEN, s->stream->GetState());
  }
  w.a->mode = w.b->mode = StreamWatcher::READ_ALL;
  const std::string there = Pattern(300000, 1), back = Pattern(200000, 2);
  w.a->Send(there);
  w.b->Send(back);
  EXPECT_TRUE(w.RunUntil([&] {
    return w.b->received.size() == there.size() && w.a->received.size() == back.size();
  }, 60000));
  EXPECT_TRUE(w.b->received == there);
  EXPECT_TRUE(w.a->received == back);
  EXPECT_EQ(2, PseudoTcpChannel::live_count());
}

// An echo tunnel over a link that drops 1% of the datagrams: every byte
// comes back, in order.
TEST(TunnelStream, EchoAcrossALossyLinkKeepsEveryByte) {
  World w;
  w.Open();
  ASSERT_TRUE(w.b);
  w.link()->set_drop_rate(0.01, 7);
  w.a->mode = StreamWatcher::READ_ALL;
  w.b->mode = StreamWatcher::ECHO;
  std::mt19937 rng(42);
  std::string data(2 << 20, '\0');
  for (char& c : data)
    c = static_cast<char>(rng());
  w.a->Send(data);
  EXPECT_TRUE(w.RunUntil([&] { return w.a->received.size() == data.size(); }, 600000, 50));
  EXPECT_TRUE(w.a->received == data);
  EXPECT_GT(w.link()->dropped(), 0);
}

// Each successful Read brings one more read event unless one is queued, so
// a reader that takes little at a time is called until it sees a block;
// readable notices that arrive while one is queued or unanswered make one.
TEST(TunnelStream, ReadEventsFollowSuccessfulReadsAndNoticesCoalesce) {
  World w;
  w.Open();
  ASSERT_TRUE(w.b);
  // The pseudo-TCP's segments: no coalescing of the writes on the sender.
  int before = w.b->CountEvents(talk_base::SE_READ);
  for (int i = 0; i < 3; ++i) {
    w.a->Send(Pattern(1000, i));
    w.Run(500);  // each write goes out and is acknowledged on its own
  }
  // The first arrival made one event; the others came while it was
  // unanswered.
  EXPECT_EQ(before + 1, w.b->CountEvents(talk_base::SE_READ));

  w.b->mode = StreamWatcher::READ_ONE;
  w.b->chunk = 100;
  int events_before = static_cast<int>(w.b->events.size());
  char buf[100];
  size_t n = 0;
  int error = 0;
  ASSERT_EQ(talk_base::SR_SUCCESS, w.b->stream->Read(buf, sizeof(buf), &n, &error));
  ASSERT_EQ(100u, n);
  w.Run(10);
  // 29 more successful reads, each from the event the one before queued,
  // then one read event whose read blocked.
  EXPECT_EQ(29, w.b->reads_ok);
  EXPECT_EQ(1, w.b->reads_blocked);
  EXPECT_EQ(30, static_cast<int>(w.b->events.size()) - events_before);
  EXPECT_EQ(2900u, w.b->received.size());

  // A read that blocked arms the notice again: new bytes bring one event.
  int reads = w.b->CountEvents(talk_base::SE_READ);
  w.b->mode = StreamWatcher::NOTE_ONLY;
  w.a->Send("x");
  w.Run(500);
  EXPECT_EQ(reads + 1, w.b->CountEvents(talk_base::SE_READ));
}

TEST(TunnelStream, NoEventReachesAClosedStream) {
  World w;
  w.Open();
  ASSERT_TRUE(w.b);
  w.a->Send(Pattern(5000, 3));
  w.Run(500);
  talk_base::StreamInterface* s = w.b->stream;
  w.b->stream = nullptr;  // the test closes it by hand below
  size_t seen = w.b->events.size();
  char buf[10];
  size_t n = 0;
  int error = 0;
  // This read queues a read event; Close must take it back.
  ASSERT_EQ(talk_base::SR_SUCCESS, s->Read(buf, sizeof(buf), &n, &error));
  s->Close();
  w.a->Send(Pattern(5000, 4));
  w.Run(2000);
  EXPECT_EQ(seen, w.b->events.size());
  error = 0;
  EXPECT_EQ(talk_base::SR_ERROR, s->Read(buf, sizeof(buf), &n, &error));
  EXPECT_EQ(ENOTCONN, error);
  error = 0;
  EXPECT_EQ(talk_base::SR_ERROR, s->Write(buf, sizeof(buf), &n, &error));
  EXPECT_EQ(ENOTCONN, error);
  EXPECT_EQ(talk_base::SS_CLOSED, s->GetState());
  s->Close();  // a second close changes nothing
  delete s;
}

// A pseudo-TCP datagram of conversation 0 that resets the connection.
std::string ResetSegment() {
  std::string seg(PseudoTcp::HEADER_SIZE, '\0');
  seg[13] = static_cast<char>(PseudoTcp::FLAG_RESET);
  return seg;
}

// Every way a tunnel ends: the close code each side's stream sees, and
// every channel deleted exactly once (the live count returns to 0 and never
// below; under ASan a second delete would fail the test).
TEST(TunnelStream, TeardownOrdersEndInOneDeleteEach) {
  struct Case {
    const char* name;
    // Ends the tunnel once it is open (or answered).
    std::function<void(World&)> end;
    // Bob's answer; null: AcceptTunnel.
    std::function<talk_base::StreamInterface*(World&, Session*)> answer;
    int alice_close;  // expected SE_CLOSE error; 99: none expected
    int bob_close;
  };
  const std::vector<Case> cases = {
      {"user closes the stream",
       [](World& w) {
         w.a->Send(Pattern(100000, 5));
         w.a->CloseStream();
       },
       nullptr, 99, 0},
      {"far side ends the session", [](World& w) { w.sb->Terminate(); }, nullptr, 0, 0},
      {"pseudo-TCP gives up (ECONNABORTED)",
       [](World& w) {
         w.link()->set_drop_rate(1.0);
         w.a->Send("lost");
       },
       nullptr, ECONNABORTED, 0},
      {"peer resets (ECONNRESET)",
       [](World& w) { w.link()->Inject(TunnelChannelOf(w.sa), ResetSegment()); }, nullptr,
       ECONNRESET, 0},
      {"declined before Connect",
       nullptr,
       [](World& w, Session* s) {
         w.bob.tunnels->DeclineTunnel(s);
         return static_cast<talk_base::StreamInterface*>(nullptr);
       },
       -1, 99},
      {"accepted without asking for the stream",
       [](World& w) { w.a->CloseStream(); },
       [](World& w, Session* s) {
         s->Accept(w.bob.tunnels->CreateAnswer(s->remote_description()));
         return static_cast<talk_base::StreamInterface*>(nullptr);
       },
       99, 99},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(0, PseudoTcpChannel::live_count());
    {
      World w;
      std::function<talk_base::StreamInterface*(Session*)> answer;
      if (c.answer)
        answer = [&w, &c](Session* s) { return c.answer(w, s); };
      // Each side reads what comes and closes its stream when told the
      // tunnel closed.
      w.watch_mode = StreamWatcher::READ_ALL;
      w.close_on_close = true;
      w.Open("v", answer);
      if (c.end)
        c.end(w);
      EXPECT_TRUE(w.RunUntil([] { return PseudoTcpChannel::live_count() == 0; }, 600000, 100))
          << PseudoTcpChannel::live_count();
      if (c.alice_close != 99) {
        ASSERT_TRUE(w.a->closed_event());
        EXPECT_EQ(c.alice_close, w.a->close_error());
      }
      if (c.bob_close != 99) {
        ASSERT_TRUE(w.b && w.b->closed_event());
        EXPECT_EQ(c.bob_close, w.b->close_error());
      }
      // A channel is never deleted under an open stream, and nothing comes
      // after the close.
      for (StreamWatcher* s : {w.a.get(), w.b.get()}) {
        if (s && s->closed_event()) {
          EXPECT_TRUE(s->events.back().first & talk_base::SE_CLOSE);
        }
      }
      // The sessions went with their channels.
      EXPECT_EQ(nullptr, w.alice.manager->GetSession(w.sid));
      EXPECT_EQ(nullptr, w.bob.manager->GetSession(w.sid));
    }
    EXPECT_EQ(0, PseudoTcpChannel::live_count());
  }
}

TEST(TunnelStream, UserCloseDeliversEverythingWrittenBeforeIt) {
  World w;
  w.Open();
  ASSERT_TRUE(w.b);
  w.b->mode = StreamWatcher::READ_ALL;
  const std::string data = Pattern(200000, 9);
  w.a->Send(data);
  // Close with bytes still waiting in the watcher: flush what fits first.
  ASSERT_TRUE(w.RunUntil([&] { return w.a->pending.empty(); }, 60000));
  w.a->CloseStream();
  ASSERT_TRUE(w.RunUntil([&] { return w.b->closed_event(); }, 60000));
  EXPECT_EQ(data.size(), w.b->received.size());
  EXPECT_TRUE(w.b->received == data);
}

// Transport send errors. A would-block counts as a lost datagram and a
// too-large one makes the pseudo-TCP step its segments down. A path that
// cannot carry datagrams for now (this computer's network or route gone, the
// transport's connection not connected) refuses every send for 20 s, well
// past the first time-outs: the refused segments count as lost, the bytes
// arrive once sends go again, and the stream never closes. Errors that
// describe the call itself, which no change of path mends, still close the
// stream with ECONNABORTED at the time-out they hit.
TEST(TunnelStream, TransportSendErrors) {
  struct Row {
    int error;
    int count;     // sends that fail; -1: all of them for the outage
    uint32 outage;  // ms
    bool closes;
    const char* log;
  };
  const Row rows[] = {
      {EWOULDBLOCK, -1, 5000, false, "Blocking"},
      {EMSGSIZE, 1, 5000, false, "EMSGSIZE"},
      {ENETUNREACH, -1, 20000, false, "PseudoTcpChannel::TcpWritePacket"},
      {ENETDOWN, -1, 20000, false, "PseudoTcpChannel::TcpWritePacket"},
      {EHOSTUNREACH, -1, 20000, false, "PseudoTcpChannel::TcpWritePacket"},
      {ENOTCONN, -1, 20000, false, "PseudoTcpChannel::TcpWritePacket"},
      {ECONNREFUSED, -1, 20000, false, "PseudoTcpChannel::TcpWritePacket"},
      {EADDRNOTAVAIL, -1, 20000, false, "PseudoTcpChannel::TcpWritePacket"},
      {ENOBUFS, -1, 20000, false, "PseudoTcpChannel::TcpWritePacket"},
      {EPERM, -1, 20000, false, "PseudoTcpChannel::TcpWritePacket"},
      {EINVAL, -1, 120000, true, "PseudoTcpChannel::TcpWritePacket"},
      {EFAULT, -1, 120000, true, "PseudoTcpChannel::TcpWritePacket"},
      {ENOTSOCK, -1, 120000, true, "PseudoTcpChannel::TcpWritePacket"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.error);
    World w;
    w.Open();
    ASSERT_TRUE(w.b);
    w.b->mode = StreamWatcher::READ_ALL;
    talk_base::LogCapture log(talk_base::LS_VERBOSE);
    w.link()->set_send_error(row.error, row.count);
    const std::string data = Pattern(3000, 1);
    w.a->Send(data);
    if (row.closes) {
      EXPECT_TRUE(w.RunUntil([&] { return w.a->closed_event(); }, row.outage, 100));
      EXPECT_EQ(ECONNABORTED, w.a->close_error());
    } else {
      w.RunUntil([&] { return w.a->closed_event(); }, row.outage, 100);
      EXPECT_FALSE(w.a->closed_event());
      w.link()->set_send_error(0);
      EXPECT_TRUE(w.RunUntil([&] { return w.b->received.size() == data.size(); }, 120000, 100));
      EXPECT_TRUE(w.b->received == data);
      EXPECT_FALSE(w.a->closed_event());
      EXPECT_FALSE(w.b->closed_event());
    }
    EXPECT_NE(std::string::npos, log.text().find(row.log));
  }
}

// A path that stays unusable is given up as a silent one is, at the oldest
// segment's last send with its time-outs backed off, minutes after the
// outage began, not at the first time-out.
TEST(TunnelStream, PathUnusableForGoodClosesWhenASilentPathWould) {
  int32 closed_after[2] = {0, 0};
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "silent");
    World w;
    w.Open();
    ASSERT_TRUE(w.b);
    if (refused)
      w.link()->set_send_error(ENETUNREACH);
    else
      w.link()->set_drop_rate(1.0);
    const uint32 start = talk_base::Time();
    w.a->Send(Pattern(3000, 2));
    ASSERT_TRUE(w.RunUntil([&] { return w.a->closed_event(); }, 2000000, 1000));
    EXPECT_EQ(ECONNABORTED, w.a->close_error());
    closed_after[refused] = talk_base::TimeDiff(talk_base::Time(), start);
  }
  EXPECT_GT(closed_after[false], 300000);
  EXPECT_EQ(closed_after[false], closed_after[true]);
}

// The responder's path often turns writable only after the initiator's
// connect has arrived. Its refused connect reply leaves as soon as the path
// is writable and the reply is acknowledged at once, so both ends open
// within milliseconds of the test clock instead of after the 3 s initial
// retransmission time-out (or the 100 ms acknowledgement delay).
TEST(TunnelStream, ConnectReplyRefusedByTheTransportLeavesOnceWritable) {
  World w;
  w.Open("v", nullptr, false);
  ASSERT_TRUE(w.b);
  talk_base::LogCapture log(talk_base::LS_VERBOSE);
  ASSERT_TRUE(testing::JoinTunnel(w.sa, w.sb, false));
  ASSERT_TRUE(w.RunUntil([&] { return log.text().find("Blocking") != std::string::npos; }, 100, 1));
  w.Run(45);
  EXPECT_FALSE(World::Opened(w.a.get()));
  EXPECT_FALSE(World::Opened(w.b.get()));
  TunnelChannelOf(w.sb)->SetWritable(true);
  EXPECT_TRUE(w.RunUntil([&] { return World::Opened(w.a.get()) && World::Opened(w.b.get()); }, 10, 1));
  w.a->mode = w.b->mode = StreamWatcher::READ_ALL;
  w.b->Send("RFB 003.008\n");
  EXPECT_TRUE(w.RunUntil([&] { return w.a->received == "RFB 003.008\n"; }, 10, 1));
}

// After an outage of 20 s the time-outs of the bytes in flight have backed
// off to about 16 s. The transport's word that the path is back, either way
// it comes (writable again after an unwritable spell in which nothing was
// refused, or its route answering again while it stayed writable), makes
// the pseudo-TCP resend at once: the bytes arrive within a second, not at
// the next backed-off time-out.
TEST(TunnelStream, StreamResumesAtOnceWhenTheTransportSaysThePathIsBack) {
  for (bool route_restored : {false, true}) {
    SCOPED_TRACE(route_restored ? "route restored" : "writable again");
    World w;
    w.Open();
    ASSERT_TRUE(w.b);
    w.b->mode = StreamWatcher::READ_ALL;
    const std::string before = Pattern(2000, 3);
    w.a->Send(before);
    ASSERT_TRUE(w.RunUntil([&] { return w.b->received == before; }, 2000, 10));
    w.link()->set_drop_rate(1.0);
    const std::string data = Pattern(20000, 4);
    w.a->Send(data);
    w.RunUntil([] { return false; }, 20000, 10);
    ASSERT_EQ(before, w.b->received);
    w.link()->set_drop_rate(0);
    LinkedChannel* channel = TunnelChannelOf(w.sa);
    ASSERT_NE(nullptr, channel);
    if (route_restored) {
      channel->SignalRouteRestored(channel);
    } else {
      channel->SetWritable(false);
      channel->SetWritable(true);
    }
    EXPECT_TRUE(w.RunUntil([&] { return w.b->received.size() == before.size() + data.size(); },
                           1000, 10))
        << w.b->received.size() - before.size() << " of " << data.size() << " bytes";
    EXPECT_TRUE(w.b->received == before + data);
    EXPECT_FALSE(w.a->closed_event());
  }
}

// No-delay set on both tunnel sessions before their channels connect holds
// from the first segment: a reply written in two short writes arrives at
// once, where Nagle's rule holds the second while the first is in flight,
// until the peer's delayed acknowledgement (100 ms).
TEST(TunnelStream, NoDelaySetBeforeConnectSendsShortTailsAtOnce) {
  for (int nodelay = 0; nodelay <= 1; ++nodelay) {
    SCOPED_TRACE(nodelay);
    World w;
    std::unique_ptr<StreamWatcher> bob_stream;
    w.bob.answer = [&](Session* session, const std::string&) {
      TunnelSession* tunnel = w.bob.tunnels->FindTunnel(session);
      ASSERT_NE(nullptr, tunnel);
      if (nodelay)
        tunnel->SetOption(PseudoTcp::OPTION_NODELAY, 1);
      bob_stream.reset(new StreamWatcher(w.bob.tunnels->AcceptTunnel(session),
                                         StreamWatcher::READ_ALL));
    };
    TunnelSession* tunnel = w.alice.tunnels->CreateTunnelEx(buzz::Jid(kBob), "v");
    ASSERT_NE(nullptr, tunnel);
    if (nodelay)
      tunnel->SetOption(PseudoTcp::OPTION_NODELAY, 1);
    StreamWatcher alice_stream(tunnel->GetStream(), StreamWatcher::READ_ALL);
    cricket::testing::RunDue(w.thread());
    ASSERT_EQ(1u, w.bob.incoming.size());
    Session* sb = w.bob.manager->GetSession(w.bob.incoming[0].sid);
    Session* sa = w.alice.manager->GetSession(w.bob.incoming[0].sid);
    ASSERT_TRUE(sa && sb && bob_stream);
    ASSERT_TRUE(testing::JoinTunnel(sa, sb));
    ASSERT_TRUE(w.RunUntil([&] {
      return World::Opened(&alice_stream) && World::Opened(bob_stream.get());
    }));
    for (int round = 0; round < 3; ++round) {
      const std::string request = Pattern(10, round);
      const std::string head = Pattern(40, round + 10), tail = Pattern(30, round + 20);
      const std::string reply = head + tail;
      alice_stream.received.clear();
      bob_stream->received.clear();
      alice_stream.Send(request);
      ASSERT_TRUE(w.RunUntil([&] { return bob_stream->received == request; }, 300, 1));
      bob_stream->Send(head);
      bob_stream->Send(tail);
      bool quick = w.RunUntil([&] { return alice_stream.received.size() == reply.size(); },
                              20, 1);
      EXPECT_EQ(nodelay == 1, quick);
      ASSERT_TRUE(w.RunUntil([&] { return alice_stream.received == reply; }, 1000, 1));
    }
  }
}

// A route change reports the platform's MTU (no estimate here) with the
// socket's error in the warning.
TEST(TunnelStream, RouteChangeKeepsTheDefaultMtu) {
  World w;
  w.Open();
  talk_base::LogCapture log(talk_base::LS_VERBOSE);
  LinkedChannel* c = TunnelChannelOf(w.sa);
  ASSERT_NE(nullptr, c);
  Candidate remote;
  remote.set_address(talk_base::SocketAddress("127.0.0.1", 9));
  c->SignalRouteChange(c, remote);
  EXPECT_NE(std::string::npos, log.text().find("Failed to estimate MTU, error="));
  EXPECT_NE(std::string::npos, log.text().find("Using MTU of 1280 bytes"));
}

}  // namespace
}  // namespace cricket
