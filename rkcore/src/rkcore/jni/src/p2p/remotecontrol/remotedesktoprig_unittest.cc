// ctest-labels: remote realpeer slow
// ctest-timeout: 600
// The product's main road across the network rig: the local service (XMPP,
// STUN, relay) on the server host; on host c2 a VNC server (Xvnc on
// 127.0.0.1 at the client's default VNC port, with the password every
// viewer presents) showing a known picture, and bob's host program signed in
// with an authorisation code; on host c1 alice's host program asks for bob's
// desktop by number and code. Her viewer must show exactly bob's screen, her
// pointer and keys must reach bob's X server, the end of a session must
// reach the other side (also when her process is killed), and refusals must
// come back with their codes without
// bob's VNC server being touched. One rig and one pair of signed-in
// processes per path shape, the scenarios in sequence.
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotedesktoprig_testutil.h"

namespace {

using namespace rkroad;  // the road's fixture and its helpers
using rktest::Host;

// The whole road and its refusals over one path shape.
void RunRoad(talk_base::RigService* rs) {
  Road road(rs);
  std::string why;
  ASSERT_TRUE(road.Start(&why)) << why;
  Host& alice = road.alice();
  Host& bob = road.bob();

  // The main road: the viewer connects, shows bob's screen, drives his X
  // server, and ends; bob hears the end.
  {
    SCOPED_TRACE("query with the right code");
    size_t a = alice.Count(), b = bob.Count();
    int task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    EXPECT_GE(Road::WaitState(alice, task, 6, 0, a), 0)
        << "the viewer never reported its connected state";
    road.ExpectInput(task);
    road.AliceEnds(task, road.BobTask(b), b);
    // Her own close is a plain end: the viewer goes (7) without a reason.
    EXPECT_GE(Road::WaitState(alice, task, 7, kConnectMs, a), 0);
    EXPECT_LT(Road::WaitState(alice, task, 9, 2000, a), 0) << alice.Output();
  }
  {
    SCOPED_TRACE("a second query in the same sign-in");
    size_t b = bob.Count();
    int task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    road.AliceEnds(task, road.BobTask(b), b);
  }
  {
    SCOPED_TRACE("a wrong code");
    size_t mark = road.VncMark();
    size_t a = alice.Count(), b = bob.Count();
    int task = Road::Ask(alice, "query bob wrong-code");
    ASSERT_GT(task, 0);
    EXPECT_EQ(-2, road.AliceStateError(task, 8, kConnectMs, a));
    EXPECT_FALSE(road.VncSince("Connections: accepted", mark, 0));
    EXPECT_LT(bob.WaitForText("(55) ", 0, b), 0);
  }
  {
    SCOPED_TRACE("a request without a code, accepted by bob");
    size_t b = bob.Count();
    int task = Road::Ask(alice, "request bob");
    ASSERT_GT(task, 0);
    int bob_task = road.BobAsked(b);
    ASSERT_GT(bob_task, 0);
    bob.Send("accept " + std::to_string(bob_task));
    road.ExpectScreen(task);
    road.AliceEnds(task, bob_task, b);
  }
  {
    SCOPED_TRACE("a request without a code, refused by bob");
    size_t mark = road.VncMark();
    size_t a = alice.Count(), b = bob.Count();
    int task = Road::Ask(alice, "request bob");
    ASSERT_GT(task, 0);
    int bob_task = road.BobAsked(b);
    ASSERT_GT(bob_task, 0);
    bob.Send("terminate " + std::to_string(bob_task) + " 1");
    EXPECT_EQ(-14, road.AliceStateError(task, 8, kConnectMs, a));
    EXPECT_FALSE(road.VncSince("Connections: accepted", mark, 0));
  }
  {
    SCOPED_TRACE("an invitation from bob");
    size_t a = alice.Count(), b = bob.Count();
    int bob_task = Road::Ask(bob, "invite alice");
    ASSERT_GT(bob_task, 0);
    EXPECT_GE(Road::WaitState(bob, bob_task, 54, kConnectMs, b), 0);
    // Alice's side takes it at once, under a task of its own.
    int frame = alice.WaitForPrefix("frame ", kConnectMs, a);
    ASSERT_GE(frame, 0) << alice.Output();
    int task = atoi(alice.Line(frame).c_str() + 6);
    road.ExpectScreen(task);
    road.ExpectInput(task);
    road.AliceEnds(task, bob_task, b);
  }
  {
    SCOPED_TRACE("bob signs out while connected");
    size_t a = alice.Count(), b = bob.Count();
    int task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    size_t mark = road.VncMark();
    bob.Send("logout");
    // Alice's viewer loses its connection (7) or hears the end (9).
    EXPECT_GE(road.AliceEnd(task, a), 0) << alice.Output();
    EXPECT_TRUE(road.VncSince("Connections: closed", mark, kConnectMs));
    bob.Send("login");
    ASSERT_TRUE(road.SignedIn(bob, b));
  }
  {
    SCOPED_TRACE("alice signs out while connected");
    size_t a = alice.Count(), b = bob.Count();
    int task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    int bob_task = road.BobTask(b);
    size_t mark = road.VncMark();
    alice.Send("logout");
    EXPECT_GE(Road::WaitState(bob, bob_task, 56, kConnectMs, b), 0)
        << bob.Output();
    EXPECT_TRUE(road.VncSince("Connections: closed", mark, kConnectMs));
    alice.Send("login");
    ASSERT_TRUE(road.SignedIn(alice, a));
  }
  {
    SCOPED_TRACE("the XMPP server restarts while connected");
    size_t a = alice.Count(), b = bob.Count();
    int task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    size_t mark = road.VncMark();
    ASSERT_TRUE(road.rs()->service()->RestartXmpp())
        << road.rs()->service()->log();
    auto back = std::chrono::steady_clock::now();
    // The session ends with the stream, and the viewer says why: the
    // connection underneath went away.
    EXPECT_EQ(-18, road.AliceStateError(task, 9, kConnectMs, a))
        << alice.Output();
    EXPECT_TRUE(road.VncSince("Connections: closed", mark, kConnectMs));
    // Both sign in again by themselves within 20 s of the server's return.
    for (Host* h : {&alice, &bob}) {
      size_t from = h == &alice ? a : b;
      EXPECT_GE(h->WaitForPrefix("relogin ", kReplyMs, from), 0)
          << h->Output();
      EXPECT_TRUE(road.SignedIn(*h, from)) << h->Output();
    }
    EXPECT_LE(std::chrono::steady_clock::now() - back,
              std::chrono::seconds(20));
    // A new session works with the same code.
    b = bob.Count();
    task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    road.AliceEnds(task, road.BobTask(b), b);
  }
  {
    SCOPED_TRACE("bob's VNC server is not there");
    size_t a = alice.Count(), b = bob.Count();
    // Bob's host takes its commands on a thread of its own: the query must
    // not overtake the new port.
    bob.Send("vncport 1231");
    ASSERT_GE(bob.WaitForPrefix("vncport", kReplyMs, b), 0) << bob.Output();
    int task = road.Query();
    ASSERT_GT(task, 0);
    // Bob's side tries it and ends the session with the server's own
    // disconnect: the viewer is not left waiting for a desktop.
    EXPECT_GT(road.BobTask(b), 0);
    EXPECT_EQ(-20, road.AliceStateError(task, 9, kConnectMs, a))
        << alice.Output();
    EXPECT_LT(Road::WaitState(alice, task, 6, 0, a), 0);
    b = bob.Count();
    bob.Send(std::string("vncport ") + kVncPort);
    ASSERT_GE(bob.WaitForPrefix("vncport", kReplyMs, b), 0) << bob.Output();
    // The next query in the same sign-ins shows the desktop again.
    b = bob.Count();
    task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    road.AliceEnds(task, road.BobTask(b), b);
  }
  {
    SCOPED_TRACE("alice's process killed while connected");
    size_t b = bob.Count();
    int task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    int bob_task = road.BobTask(b);
    ASSERT_GT(bob_task, 0);
    // Over three keep-alive periods a live viewer's session stands.
    size_t a = alice.Count();
    EXPECT_LT(Road::WaitState(bob, bob_task, 56, 35000, b), 0);
    EXPECT_LT(Road::WaitState(alice, task, 7, 0, a), 0);
    EXPECT_LT(Road::WaitState(alice, task, 9, 0, a), 0);
    size_t mark = road.VncMark();
    ASSERT_EQ(0, kill(alice.pid(), SIGKILL));
    auto killed = std::chrono::steady_clock::now();
    // Bob's side ends the session and lets go of the desktop within about
    // three keep-alive periods, well before its transport would give up.
    EXPECT_GE(Road::WaitState(bob, bob_task, 56, 40000, b), 0) << bob.Output();
    EXPECT_TRUE(road.VncSince("Connections: closed", mark, 40000));
    EXPECT_LT(std::chrono::steady_clock::now() - killed,
              std::chrono::seconds(35));
    // Bob stays signed in and serves the next viewer.
    EXPECT_LT(bob.WaitForPrefix("state ", 0, b), 0) << bob.Output();
    road.StartAlice();
    ASSERT_TRUE(road.SignedIn(road.alice(), 0)) << road.alice().Output();
    b = bob.Count();
    task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    road.AliceEnds(task, road.BobTask(b), b);
  }
  {
    SCOPED_TRACE("bob's process killed while connected");
    Host& viewer = road.alice();
    size_t a = viewer.Count();
    int task = road.Query();
    ASSERT_GT(task, 0);
    road.ExpectScreen(task);
    ASSERT_EQ(0, kill(bob.pid(), SIGKILL));
    // Alice's viewer hears that the far side went away, not a bare end.
    EXPECT_EQ(-20, road.AliceStateError(task, 9, kConnectMs, a))
        << viewer.Output();
    EXPECT_GE(Road::WaitState(viewer, task, 7, kConnectMs, a), 0);
  }
  EXPECT_EQ(0, road.alice().Quit());
}

void RunShape(const talk_base::NetRig::Options& options) {
  RK_REQUIRE_ROAD_PROGRAMS();
  talk_base::RigService rs;
  RK_START_RIG_SERVICE(rs, options);
  RunRoad(&rs);
}

TEST(RemoteDesktopRig, OpenHosts) { RunShape(talk_base::NetRig::Options()); }

long MsSince(std::chrono::steady_clock::time_point then) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - then)
                               .count());
}

// While alice watches bob's animated desktop, one side's host loses its own
// network (its default route removed) for longer than a session stands a
// transport that cannot send: 50 s after a side's channel stops being
// writable its session gives up, and the controlled side's viewer watch
// ends its session 25 s after the viewer's last sign of life, whichever
// comes first. Each side ends on its own, still without a network, within
// 10 s of its give-up: alice's viewer says why (a negative reason, then the
// viewer closed), bob's application hears the end (56) and his VNC server
// is let go. Nothing is left once the network is back: the side that kept
// its network kept its sign-in, and the next session streams again.
void RunGiveUp(const std::string& lost) {
  RK_START_OPEN_ROAD(rs, road);
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(StartStream(road, &stream));
  Host& alice = road.alice();
  Host& bob = road.bob();
  talk_base::NetRig& rig = rs.rig();
  struct Restore {
    talk_base::NetRig& rig;
    const std::string& host;
    ~Restore() { rig.SetDefaultRoute(host, true); }
  } restore{rig, lost};
  const size_t a = alice.Count(), b = bob.Count();
  const size_t mark = road.VncMark();
  ASSERT_TRUE(rig.SetDefaultRoute(lost, false)) << rig.log();
  const auto cut = std::chrono::steady_clock::now();
  // The session's time-out runs from when the channel stops being writable,
  // which a channel whose sends are all refused learns within a few
  // seconds; the last 10 s are the end's own bound.
  const int kGiveUpS = 50, kNoticeS = 5, kEndS = 10;
  const int kOutageS = kGiveUpS + kNoticeS + kEndS + 10;
  long viewer_gone = -1, viewer_closed = -1, bob_ended = -1;
  for (int i = 0; i < 10 * kOutageS &&
                  (viewer_gone < 0 || viewer_closed < 0 || bob_ended < 0);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (viewer_gone < 0 && Road::WaitState(alice, stream.task, 9, 0, a) >= 0)
      viewer_gone = MsSince(cut);
    if (viewer_closed < 0 && Road::WaitState(alice, stream.task, 7, 0, a) >= 0)
      viewer_closed = MsSince(cut);
    if (bob_ended < 0 && Road::WaitState(bob, stream.bob_task, 56, 0, b) >= 0)
      bob_ended = MsSince(cut);
  }
  // The figures, for runs that pass as well.
  printf("after the cut: alice's viewer ended (9) at %ld ms, closed (7) at "
         "%ld ms; bob's side ended (56) at %ld ms\n",
         viewer_gone, viewer_closed, bob_ended);
  const long bound = (kGiveUpS + kNoticeS + kEndS) * 1000L;
  EXPECT_GE(viewer_gone, 0) << "alice's viewer never ended\n" << alice.Output();
  EXPECT_LT(viewer_gone, bound);
  EXPECT_GE(viewer_closed, viewer_gone);
  EXPECT_LT(viewer_closed, bound);
  EXPECT_LT(road.AliceStateError(stream.task, 9, 0, a), 0)
      << "the viewer's end says no reason";
  EXPECT_GE(bob_ended, 0) << "bob's side never ended\n" << bob.Output();
  EXPECT_LT(bob_ended, bound);
  EXPECT_TRUE(road.VncSince("Connections: closed", mark, kEndS * 1000));
  // Neither side ended before a give-up: a 15 s outage is outlived.
  EXPECT_GT(std::min(viewer_gone, bob_ended), 15000);

  // The network comes back: both are signed in (again) and the next session
  // streams.
  std::this_thread::sleep_until(cut + std::chrono::seconds(kOutageS));
  ASSERT_TRUE(rig.SetDefaultRoute(lost, true)) << rig.log();
  // The other side's sign-in stood. The lost side's may need a new one,
  // which alice's probe of bob waits for.
  Host& kept = lost == "c1" ? bob : alice;  // c1 is alice's host
  EXPECT_LT(kept.WaitForPrefix("state ", 0, &kept == &bob ? b : a), 0)
      << kept.Output();
  size_t back = alice.Count();
  alice.Send("probe bob");
  for (int i = 0; i < 6; ++i) {
    int probe = alice.WaitForPrefix("probe ", kReplyMs, back);
    if (probe >= 0 && alice.Line(probe).find("timeout") == std::string::npos)
      break;
    back = alice.Count();
    alice.Send("probe bob");
  }
  const size_t a2 = alice.Count(), b2 = bob.Count();
  const int task = road.Query();
  ASSERT_GT(task, 0);
  ASSERT_GE(alice.WaitForPrefix("frame " + std::to_string(task) + " ",
                                kConnectMs, a2),
            0)
      << alice.Output();
  EXPECT_GT(DeliveryRate(road, task, 3000), 5);
  road.AliceEnds(task, road.BobTask(b2), b2);
  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
}

TEST(RemoteDesktopRig, ViewerHostsGiveUpEndsTheSessionOnBothSides) {
  RunGiveUp("c1");
}

TEST(RemoteDesktopRig, ControlledHostsGiveUpEndsTheSessionOnBothSides) {
  RunGiveUp("c2");
}

// What a client may hold under the flood below. AddressSanitizer's shadow
// memory, redzones and quarantine add a multiple of that.
#if defined(__SANITIZE_ADDRESS__)
const long kFloodMaxRssKib = 300 * 1024;
#else
const long kFloodMaxRssKib = 100 * 1024;
#endif

// Another account of the same service floods bob while alice watches his
// desktop: 400 invitations, then 2,000 session initiates with wrong codes,
// sent as raw stanzas through carol's client. Bob answers every one in
// bounded time with a bounded number of descriptors and bounded memory,
// stays signed in, and alice's session keeps its frames.
TEST(RemoteDesktopRig, HostileAccountFloodsTheControlledSide) {
  RK_START_OPEN_ROAD(rs, road);
  std::string why;
  Host& alice = road.alice();
  Host& bob = road.bob();
  int task = road.Query();
  ASSERT_GT(task, 0);
  road.ExpectScreen(task);
  const int bob_task = road.BobTask(0);
  ASSERT_GT(bob_task, 0);
  std::unique_ptr<Host> carol =
      road.NewHost("c1", "rkhost", "carol", "rk_carol", "carol-pass");
  ASSERT_TRUE(road.SignedIn(*carol, 0)) << carol->Output();

  const std::string domain = rs.service()->domain();
  const std::string from = "carol@" + domain + "/rk_carol";
  const int kInvitations = 400, kCodes = 2000;
  const size_t b = bob.Count();
  const int descriptors = bob.OpenDescriptors();
  ASSERT_GT(descriptors, 0);
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kInvitations + kCodes; ++i) {
    std::string number = std::to_string(i);
    std::string description =
        i < kInvitations
            ? "sRequestRemoteControl"
            : "vpwd:!" + std::string(32 - number.size(), 'f') + number + "!";
    carol->Send("send <iq type=\"set\" id=\"fl" + number + "\" to=\"bob@" +
                domain + "/rk_bob\"><session xmlns=\"http://www.rokva.com/"
                "session\" type=\"initiate\" id=\"90" + number +
                "\" initiator=\"" + from + "\"><description xmlns=\""
                "http://www.rokva.com/session/tunnel\"><type>" + description +
                "</type></description></session></iq>");
  }
  // Every initiate reaches bob's hub, which traces it first.
  int most = descriptors;
  size_t seen = 0;
  for (int round = 0; round < 1800 && seen < size_t(kInvitations + kCodes);
       ++round) {
    most = std::max(most, bob.OpenDescriptors());
    std::vector<std::string> lines = bob.Lines();
    seen = 0;
    for (size_t i = b; i < lines.size(); ++i)
      seen += lines[i].find("IncomingTunnel from " + from) != std::string::npos;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(size_t(kInvitations + kCodes), seen);
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            std::chrono::seconds(180));
  // A few sessions of carol's at a time, not hundreds.
  EXPECT_LT(most, descriptors + 150) << "from " << descriptors;
  EXPECT_GT(bob.PeakRssKib(), 0);
  EXPECT_LT(bob.PeakRssKib(), kFloodMaxRssKib);

  // Still signed in: no closed stream, and a probe is answered.
  EXPECT_LT(bob.WaitForPrefix("state ENGINE_STATE_CLOSED", 0, b), 0);
  size_t a = alice.Count();
  alice.Send("probe bob");
  int probe = alice.WaitForPrefix("probe ", kReplyMs, a);
  ASSERT_GE(probe, 0);
  EXPECT_EQ(std::string::npos, alice.Line(probe).find("timeout"));
  // Alice's session shows what bob's screen shows now.
  ASSERT_TRUE(road.Draw(8, &why)) << why;
  road.ExpectScreen(task);
  road.AliceEnds(task, bob_task, b);
  EXPECT_EQ(0, carol->Quit());
  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
}

// While alice watches bob's animated desktop, the path between the two
// client sides goes both ways (the server stays reachable) for 5 s, then
// twice for 15 s (the second long cut is the one that found time-outs
// backed off to 16 s behind connections that still looked writable). The
// session never ends, a frame comes within what the protocols promise
// after each return (kRecoveryS), and over the 5 s after that frame the
// viewer shows at least half its earlier rate. How fast it comes back is a
// speed goal of remotecontrol_bench --outage, not of this test.
TEST(RemoteDesktopRig, SessionComesBackAfterOutages) {
  RK_START_OPEN_ROAD(rs, road);
  Stream stream;
  ASSERT_NO_FATAL_FAILURE(StartStream(road, &stream));
  for (int cut : {5, 15, 15}) {
    SCOPED_TRACE(std::to_string(cut) + " s without a path");
    ASSERT_NO_FATAL_FAILURE(ExpectStreamOutlives(
        road, stream, [&] { return rs.rig().SetBlock("direct"); },
        [&] { return rs.rig().SetBlock("none"); }, cut, cut + kRecoveryS));
  }
  road.AliceEnds(stream.task, stream.bob_task, stream.b);
  EXPECT_EQ(0, road.alice().Quit());
  EXPECT_EQ(0, road.bob().Quit());
}

TEST(RemoteDesktopRig, BothBehindConeNats) {
  talk_base::NetRig::Options options;
  options.c1 = "cone";
  options.c2 = "cone";
  RunShape(options);
}

// Neither side's UDP gets out and the sides cannot reach each other: the
// relay, reached over TCP by both, is the only path.
TEST(RemoteDesktopRig, BothOnlyReachTheRelayOverTcp) {
  talk_base::NetRig::Options options;
  options.block = "relayonly";
  RunShape(options);
}

}  // namespace
