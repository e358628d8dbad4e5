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
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/privatex.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

using rktest::Host;
using rktest::PeerProcess;

const char kCode[] = "rig-code";
// The client's local VNC server port when nobody sets another, and the
// password its viewers present.
const char kVncPort[] = "1230";
const char kVncPassword[] = "530862";
const int kWidth = 320;
const int kHeight = 200;

// Long enough for a session across the rig on a loaded machine.
const int kConnectMs = 45000;
const int kReplyMs = 10000;
// How long a viewer may take to show the far side's screen once its first
// frame came (or the screen changed).
const int kFramesMs = 30000;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The bytes after the first `lines` lines of a dump or a PPM.
std::string Pixels(const std::string& file, int lines) {
  size_t at = 0;
  for (int i = 0; i < lines && at != std::string::npos; ++i) {
    at = file.find('\n', at);
    if (at != std::string::npos)
      ++at;
  }
  return at == std::string::npos ? std::string() : file.substr(at);
}

// Where two RGB pictures of the screen's size differ; empty when they are
// the same.
std::string Differences(const std::string& got, const std::string& want) {
  if (got.size() != want.size())
    return "sizes " + std::to_string(got.size()) + " and " +
           std::to_string(want.size());
  size_t pixels = 0, first = 0;
  for (size_t i = 0; i < got.size(); i += 3) {
    if (got.compare(i, 3, want, i, 3) != 0 && pixels++ == 0)
      first = i / 3;
  }
  if (pixels == 0)
    return "";
  return std::to_string(pixels) + " pixels, the first at (" +
         std::to_string(first % kWidth) + "," + std::to_string(first / kWidth) +
         ")";
}

// A state report of a task: "vnc <task> E_VNC_EVENT_STATE(0) <name>(<state>)
// <p0> <p1>".
bool IsState(const std::string& line, int task, int state) {
  const std::string prefix =
      "vnc " + std::to_string(task) + " E_VNC_EVENT_STATE(0) ";
  if (line.compare(0, prefix.size(), prefix) != 0)
    return false;
  size_t open = line.find('(', prefix.size());
  return open != std::string::npos &&
         line.compare(open, std::to_string(state).size() + 3,
                      "(" + std::to_string(state) + ") ") == 0;
}

int LastNumber(const std::string& line) {
  return atoi(line.c_str() + line.rfind(' ') + 1);
}

// The number after `command` on the first line "command <n>" at or after
// `from`; -1 when none came.
int Answer(Host& host, const std::string& command, size_t from) {
  int at = host.WaitForPrefix(command + " ", kReplyMs, from);
  return at < 0 ? -1 : atoi(host.Line(at).c_str() + command.size() + 1);
}

// Skips the test unless the programs a road starts are installed.
#define RK_REQUIRE_ROAD_PROGRAMS() \
  do {                              \
    RK_REQUIRE_PROGRAM("Xvnc");     \
    RK_REQUIRE_PROGRAM("x11vnc");   \
    RK_REQUIRE_PROGRAM("xev");      \
    RK_REQUIRE_PROGRAM("xdotool");  \
  } while (0)

// Starts the service on a rig of open hosts and a road on it, as `rs` and
// `road` (the test skips where a program or namespaces are missing).
#define RK_START_OPEN_ROAD(rs, road)                          \
  RK_REQUIRE_ROAD_PROGRAMS();                                 \
  talk_base::RigService rs;                                   \
  RK_START_RIG_SERVICE(rs, talk_base::NetRig::Options());     \
  Road road(&rs);                                             \
  do {                                                        \
    std::string rk_why;                                       \
    ASSERT_TRUE(road.Start(&rk_why)) << rk_why;               \
  } while (0)

// Everything one path shape needs: the rig with the service, bob's screen on
// c2, the two signed-in hosts.
class Road {
 public:
  explicit Road(talk_base::RigService* rs) : rs_(rs), tmp_("rk_rdrig") {}

  // Sets everything up; false (with the reason in `why`) when a part did
  // not come up.
  bool Start(std::string* why) {
    if (tmp_.path().empty())
      return *why = "no temporary folder", false;
    const std::string passwd = tmp_.path() + "passwd";
    PeerProcess store;
    if (!store.Start({"x11vnc", "-storepasswd", kVncPassword, passwd}) ||
        store.Wait(10000) != 0)
      return *why = "x11vnc -storepasswd: " + store.Errors(), false;
    // A display number Xvnc finds free itself (other tests run X servers on
    // this machine too), written to its standard output, which its log
    // joins.
    if (!xvnc_.Start(In("c2", rktest::PrivateX({"sh", "-c", "exec \"$@\" 2>&1", "sh", "Xvnc",
                               "-displayfd", "1", "-geometry",
                               std::to_string(kWidth) + "x" +
                                   std::to_string(kHeight),
                               "-depth", "24", "-rfbport", kVncPort,
                               "-localhost", "-interface", "127.0.0.1",
                               "-SecurityTypes", "VncAuth", "-PasswordFile",
                               passwd, "-nolisten", "tcp", "-AlwaysShared",
                               "-noreset"}))))
      return *why = "Xvnc did not start", false;
    int number = xvnc_.WaitForLine(
        [](const std::string& l) {
          return !l.empty() && l.find_first_not_of("0123456789") == std::string::npos;
        },
        20000);
    if (number < 0)
      return *why = "Xvnc: " + xvnc_.Output(), false;
    display_ = ":" + xvnc_.Line(number);
    if (!Draw(7, why))
      return false;
    if (!StartXev(why))
      return false;

    bob_ = NewHost("c2", "rkhost", "bob", "rk_bob", "bob-pass");
    StartAlice();
    if (!SignedIn(*bob_, 0) || !SignedIn(*alice_, 0))
      return *why = "a client did not sign in:\n" + bob_->Output() +
                    alice_->Output(),
             false;
    bob_->Send(std::string("setcode ") + kCode);
    alice_jid_ = "alice@" + rs_->service()->domain() + "/rk_alice";
    return bob_->WaitForPrefix("setcode", kReplyMs) >= 0 ||
           (*why = "setcode was not taken", false);
  }

  // A host program on rig host `host` signed in as `user`.
  std::unique_ptr<Host> NewHost(const std::string& host,
                                const std::string& program,
                                const std::string& user,
                                const std::string& resource,
                                const std::string& password) {
    const std::string server = rs_->xmpp_address().ipaddr().ToString();
    // The service's STUN server, where the library's sessions look for it.
    return std::unique_ptr<Host>(new Host(
        Prefix(host), program, rs_->service()->domain(), server,
        std::to_string(rs_->xmpp_address().port()), user, resource, password,
        {"RK_CORE_STUN_HOST=" + server}));
  }

  // Draws picture `seed` on bob's screen; what ExpectScreen compares with.
  bool Draw(int seed, std::string* why) {
    PeerProcess draw;
    if (!draw.Start(In("c2", {"env", "DISPLAY=" + display_,
                              rktest::BinaryDir() + "/service/vnc/rkxdraw",
                              std::to_string(seed),
                              tmp_.path() + "screen.rgb"})) ||
        draw.Wait(20000) != 0)
      return *why = "rkxdraw: " + draw.Errors(), false;
    screen_ = Pixels(ReadFile(tmp_.path() + "screen.rgb"), 1);
    return screen_.size() == size_t(kWidth) * kHeight * 3 ||
           (*why = "rkxdraw's dump has the wrong size", false);
  }

  // Keeps bob's screen changing `fps` times a second until the road goes.
  bool Animate(int fps, std::string* why) {
    if (!animation_.Start(In("c2", {"env", "DISPLAY=" + display_,
                                    rktest::BinaryDir() + "/service/vnc/rkxdraw",
                                    "--animate", std::to_string(fps)})) ||
        animation_.WaitForLine(
            [](const std::string& l) { return l.compare(0, 10, "animating ") == 0; },
            20000) < 0)
      return *why = "rkxdraw --animate: " + animation_.Errors(), false;
    return true;
  }

  // Frame deliveries to alice's viewer `task` so far; -1 when not told.
  long Frames(int task) {
    const std::string id = std::to_string(task);
    size_t from = alice_->Count();
    alice_->Send("frames " + id);
    int at = alice_->WaitForPrefix("frames " + id + " ", kReplyMs, from);
    long count = -1;
    if (at >= 0)
      sscanf(alice_->Line(at).c_str(), "frames %*d %ld", &count);
    return count;
  }

  // Alice's host (again), on c1; the build that can also ask without a
  // code.
  void StartAlice() {
    alice_ = NewHost("c1", "rkhost_static", "alice", "rk_alice", "alice-pass");
  }

  Host& alice() { return *alice_; }
  Host& bob() { return *bob_; }
  talk_base::RigService* rs() { return rs_; }
  const std::string& alice_jid() const { return alice_jid_; }

  bool SignedIn(Host& host, size_t from) {
    return host.WaitForPrefix("state ENGINE_STATE_OPEN(", 30000, from) >= 0;
  }

  // Xvnc's log: a mark before something happens, and what came since.
  size_t VncMark() { return xvnc_.Lines().size(); }
  bool VncSince(const std::string& what, size_t mark, int timeout_ms) {
    return xvnc_.WaitForLine(
               [&](const std::string& l) { return l.find(what) != std::string::npos; },
               timeout_ms, mark) >= 0;
  }

  // Waits for the viewer's first frame and compares what the viewer holds
  // with bob's screen.
  void ExpectScreen(int task) {
    const std::string id = std::to_string(task);
    int frame = alice_->WaitForPrefix("frame " + id + " ", kConnectMs);
    ASSERT_GE(frame, 0) << "no frame for viewer " << id << "\nalice:\n"
                        << alice_->Output() << "\nbob:\n" << bob_->Output();
    EXPECT_EQ("frame " + id + " " + std::to_string(kWidth) + " " +
                  std::to_string(kHeight),
              alice_->Line(frame));
    // The frame fills in over several deliveries; the last one must be the
    // far side's screen. While the viewer differs, frames keep coming: five
    // seconds without one is a stalled session, not a slow one.
    const std::string path = tmp_.path() + "frame" + id + ".ppm";
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFramesMs);
    std::string differences;
    for (int i = 0; i < 200; ++i) {
      size_t from = alice_->Count();
      // The count before the save: a frame that comes after the save is
      // waited for, one that came before it is in the saved picture.
      alice_->Send("frames " + id);
      int frames = alice_->WaitForPrefix("frames " + id + " ", kReplyMs, from);
      ASSERT_GE(frames, 0);
      long count = -1;
      sscanf(alice_->Line(frames).c_str(), "frames %*d %ld", &count);
      ASSERT_GE(count, 0) << alice_->Line(frames);
      alice_->Send("save " + id + " " + path);
      int saved = alice_->WaitForPrefix("saved " + id + " ", kReplyMs, from);
      ASSERT_GE(saved, 0);
      ASSERT_EQ("saved " + id + " " + std::to_string(kWidth) + " " +
                    std::to_string(kHeight),
                alice_->Line(saved));
      differences = Differences(Pixels(ReadFile(path), 3), screen_);
      if (differences.empty())
        break;
      ASSERT_LT(std::chrono::steady_clock::now(), deadline)
          << "viewer " << id << " still differs from the far side's screen "
          << "after " << kFramesMs << " ms: " << differences << "\nalice:\n"
          << alice_->Output() << "\nbob:\n" << bob_->Output();
      alice_->Send("next " + id + " " + std::to_string(count));
      int next = alice_->WaitForPrefix("next " + id + " ", kReplyMs, from);
      ASSERT_GE(next, 0);
      ASSERT_NE("next " + id + " -1", alice_->Line(next))
          << "no frame for 5 s while viewer " << id << " differs from the far "
          << "side's screen: " << differences << "\nalice:\n"
          << alice_->Output() << "\nbob:\n" << bob_->Output();
    }
    EXPECT_EQ("", differences)
        << "viewer " << id << " differs from the far side's screen";
  }

  // Pointer moves, a button and a key from alice's viewer, as bob's X server
  // delivers them to its root window.
  void ExpectInput(int task) {
    const std::string id = std::to_string(task);
    size_t from = xev_.Lines().size();
    alice_->Send("pointer " + id + " 123 45 0");
    EXPECT_GE(XevEvent("MotionNotify", "root:(123,45)", from), 0)
        << xev_.Output();
    from = xev_.Lines().size();
    alice_->Send("pointer " + id + " 200 100 1");
    alice_->Send("pointer " + id + " 200 100 0");
    EXPECT_GE(XevEvent("ButtonPress", "root:(200,100)", from), 0);
    EXPECT_GE(XevEvent("ButtonRelease", "root:(200,100)", from), 0);
    from = xev_.Lines().size();
    alice_->Send("key " + id + " 0x61 1");
    alice_->Send("key " + id + " 0x61 0");
    EXPECT_GE(XevEvent("KeyPress", "keysym 0x61, a)", from), 0);
    EXPECT_GE(XevEvent("KeyRelease", "keysym 0x61, a)", from), 0);
  }

  // Bob's side of alice's task: the task id of his controlled item, from its
  // "connecting to the VNC server" report (55) at or after `from`.
  int BobTask(size_t from) {
    int at = bob_->WaitFor(
        [&](const std::string& l) {
          return l.compare(0, 4, "vnc ") == 0 &&
                 IsState(l, atoi(l.c_str() + 4), 55) &&
                 l.find(") " + alice_jid_) != std::string::npos;
        },
        kConnectMs, from);
    return at < 0 ? -1 : atoi(bob_->Line(at).c_str() + 4);
  }

  // Waits for a state report of a task of a host; its line, or -1.
  static int WaitState(Host& host, int task, int state, int timeout_ms,
                       size_t from) {
    return host.WaitFor(
        [&](const std::string& l) { return IsState(l, task, state); },
        timeout_ms, from);
  }

  // The error code of viewer state `state` of alice's task: the last number
  // of its report; 1 when none came.
  int AliceStateError(int task, int state, int timeout_ms, size_t from = 0) {
    int at = WaitState(*alice_, task, state, timeout_ms, from);
    return at < 0 ? 1 : LastNumber(alice_->Line(at));
  }

  // The line where alice's task lost its viewer connection (viewer state 7)
  // or heard of the end (9); -1 when none came.
  int AliceEnd(int task, size_t from) {
    return alice_->WaitFor(
        [&](const std::string& l) {
          return IsState(l, task, 7) || IsState(l, task, 9);
        },
        kConnectMs, from);
  }

  // Alice's query with the right code: its task id, or -1.
  int Query() { return Ask(*alice_, std::string("query bob ") + kCode); }

  // Sends a command that answers "<word> <task>"; the task, or -1.
  static int Ask(Host& host, const std::string& command) {
    size_t from = host.Count();
    host.Send(command);
    return Answer(host, command.substr(0, command.find(' ')), from);
  }

  // Bob's application hears of alice's request without a code (type 10):
  // the task id it got, or -1.
  int BobAsked(size_t from) {
    int asked = bob_->WaitForPrefix("request ", kConnectMs, from);
    if (asked < 0)
      return -1;
    const std::string line = bob_->Line(asked);
    EXPECT_NE(std::string::npos, line.find(" " + alice_jid_ + " 10")) << line;
    return atoi(line.c_str() + 8);
  }

  // Alice ends her task; bob's side of it hears the end (56).
  void AliceEnds(int task, int bob_task, size_t from) {
    alice_->Send("terminate " + std::to_string(task) + " 0");
    int end = WaitState(*bob_, bob_task, 56, kConnectMs, from);
    ASSERT_GE(end, 0) << bob_->Output();
    EXPECT_NE(std::string::npos, bob_->Line(end).find(") " + alice_jid_));
  }

 private:
  std::vector<std::string> Prefix(const std::string& host) {
    return {"ip", "netns", "exec", rs_->rig().host(host)->netns};
  }
  std::vector<std::string> In(const std::string& host,
                              std::vector<std::string> argv) {
    std::vector<std::string> all = Prefix(host);
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }

  // xev on bob's root window; ready once it reports a key that xdotool
  // typed.
  bool StartXev(std::string* why) {
    if (!xev_.Start(In("c2", {"env", "DISPLAY=" + display_, "xev", "-root",
                              "-event", "keyboard", "-event", "mouse"})))
      return *why = "xev did not start", false;
    // xev may take many seconds to reach the X server on a loaded machine;
    // the bound only ends a broken run.
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (std::chrono::steady_clock::now() < give_up) {
      size_t from = xev_.Lines().size();
      PeerProcess type;
      if (!type.Start(In("c2", {"env", "DISPLAY=" + display_, "xdotool",
                                "key", "Escape"})) ||
          type.Wait(10000) != 0)
        return *why = "xdotool: " + type.Errors(), false;
      if (XevEvent("KeyRelease", "keysym 0xff1b", from, 1000) >= 0)
        return true;
    }
    return *why = "xev saw no key: " + xev_.Output() + xev_.Errors(), false;
  }

  // The index of the first event of `type` at or after line `from` whose
  // next three lines hold `detail`; -1 when none came in time.
  int XevEvent(const std::string& type, const std::string& detail,
               size_t from, int timeout_ms = kReplyMs) {
    for (;;) {
      int at = xev_.WaitForLine(
          [&](const std::string& l) { return l.compare(0, type.size(), type) == 0; },
          timeout_ms, from);
      if (at < 0)
        return -1;
      for (int i = 1; i <= 3; ++i) {
        if (xev_.WaitForLine([](const std::string&) { return true; }, 2000,
                             size_t(at + i)) < 0)
          break;
        if (xev_.Line(at + i).find(detail) != std::string::npos)
          return at;
      }
      from = size_t(at) + 1;
    }
  }

  talk_base::RigService* rs_;
  rktest::TempFolder tmp_;
  PeerProcess xvnc_;
  PeerProcess xev_;
  PeerProcess animation_;
  std::string display_;
  std::string screen_;
  std::unique_ptr<Host> bob_;
  std::unique_ptr<Host> alice_;
  std::string alice_jid_;
};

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
    bob.Send("vncport 1231");
    int task = road.Query();
    ASSERT_GT(task, 0);
    // Bob's side tries it and ends the session with the server's own
    // disconnect: the viewer is not left waiting for a desktop.
    EXPECT_GT(road.BobTask(b), 0);
    EXPECT_EQ(-20, road.AliceStateError(task, 9, kConnectMs, a))
        << alice.Output();
    EXPECT_LT(Road::WaitState(alice, task, 6, 0, a), 0);
    bob.Send(std::string("vncport ") + kVncPort);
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
// network for 15 s (its default route removed: every send refused at once,
// as when a laptop's wireless drops) and gets it back. Whatever the tunnel
// under the session makes of that, nothing may be left frozen: when that
// side's stream closes under it (the pseudo-TCP gives up on sends that are
// refused), its side ends within 10 s, still without a network (alice's
// viewer with its reason, bob's application with 56, bob's VNC server let
// go), and once the network is back the other side ends too; when the
// stream holds, the frames come back. Before, the closed stream reached
// nobody: a frozen picture for good, and a session on the far side that
// kept answering keep-alives.
void RunNetworkLoss(const std::string& lost) {
  RK_START_OPEN_ROAD(rs, road);
  std::string why;
  ASSERT_TRUE(road.Animate(20, &why)) << why;
  Host& alice = road.alice();
  Host& bob = road.bob();
  const bool viewer_lost = lost == "c1";  // alice's host; c2 is bob's
  Host& loser = viewer_lost ? alice : bob;
  const size_t a = alice.Count(), b = bob.Count();
  const int task = road.Query();
  ASSERT_GT(task, 0);
  const std::string id = std::to_string(task);
  ASSERT_GE(alice.WaitForPrefix("frame " + id + " ", kConnectMs, a), 0)
      << alice.Output();
  const int bob_task = road.BobTask(b);
  ASSERT_GT(bob_task, 0);
  const size_t mark = road.VncMark();

  // The route as it is, to put back on every way out.
  talk_base::NetRig& rig = rs.rig();
  int status = -1;
  std::string route = rig.Exec(lost, "ip route show default", &status);
  route = route.substr(0, route.find('\n'));
  ASSERT_TRUE(status == 0 && route.compare(0, 8, "default ") == 0)
      << route << rig.log();
  struct Restore {
    talk_base::NetRig& rig;
    const std::string& host;
    const std::string& route;
    bool Run() {
      int status = -1;
      rig.Exec(host, "ip route replace " + route, &status);
      return status == 0;
    }
    ~Restore() { Run(); }
  } restore{rig, lost, route};
  rig.Exec(lost, "ip route del default", &status);
  ASSERT_EQ(0, status) << rig.log();
  const auto cut = std::chrono::steady_clock::now();
  // Until the frames come back after the route's return, or the stream is
  // seen closed. The library's own line of the tunnel's end leaves a host
  // with the host's next line: each count of frames brings one.
  const long at_cut = road.Frames(task);
  ASSERT_GE(at_cut, 0);
  bool restored = false;
  std::chrono::steady_clock::time_point back, closed_at;
  int closed = -1;
  long count = at_cut, at_return = -1;
  for (int i = 0; i < 400 && closed < 0 && (at_return < 0 || count == at_return);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!restored &&
        std::chrono::steady_clock::now() - cut >= std::chrono::seconds(15)) {
      ASSERT_TRUE(restore.Run()) << rig.log();
      restored = true;
      back = std::chrono::steady_clock::now();
      at_return = road.Frames(task);
      ASSERT_GE(at_return, 0);
    }
    count = road.Frames(task);
    if (!viewer_lost)
      bob.Send("frames " + id);
    closed = loser.WaitForText("Tunnel closed with error", 0,
                               viewer_lost ? a : b);
  }
  closed_at = std::chrono::steady_clock::now();
  printf("%s's stream %s\n", lost.c_str(), closed >= 0 ? "closed" : "held");
  if (closed >= 0) {
    // Its side ends on its own, network or not: alice's viewer says why
    // (the tunnel under the session failed), bob's application hears of
    // the end and his VNC server is let go.
    if (viewer_lost) {
      EXPECT_GE(Road::WaitState(alice, task, 9, 10000, a), 0)
          << alice.Output();
      EXPECT_GE(Road::WaitState(alice, task, 7, 10000, a), 0)
          << alice.Output();
      EXPECT_EQ(-25, road.AliceStateError(task, 9, 0, a));
    } else {
      int end = Road::WaitState(bob, bob_task, 56, 10000, b);
      ASSERT_GE(end, 0) << bob.Output();
      EXPECT_NE(std::string::npos, bob.Line(end).find(" SessionError"))
          << bob.Line(end);
      EXPECT_TRUE(road.VncSince("Connections: closed", mark, 10000));
    }
    EXPECT_LT(MsSince(closed_at), 10000);
    if (!restored) {
      std::this_thread::sleep_until(cut + std::chrono::seconds(15));
      ASSERT_TRUE(restore.Run()) << rig.log();
      back = std::chrono::steady_clock::now();
    }
    // The other side hears of the end once the lost side reaches the
    // server again (its connection there resends what waited).
    if (viewer_lost) {
      EXPECT_GE(Road::WaitState(bob, bob_task, 56, 15000, b), 0)
          << bob.Output();
      EXPECT_TRUE(road.VncSince("Connections: closed", mark, 10000));
    } else {
      EXPECT_GE(Road::WaitState(alice, task, 9, 15000, a), 0)
          << alice.Output();
      EXPECT_GE(Road::WaitState(alice, task, 7, 10000, a), 0)
          << alice.Output();
    }
    EXPECT_LT(MsSince(std::max(back, closed_at)), 15000);
  } else {
    // The stream held: the frames came back, and nothing ended.
    EXPECT_GT(count, at_return) << "neither a frame nor an end\nalice:\n"
                                << alice.Output() << "\nbob:\n"
                                << bob.Output();
    EXPECT_LT(Road::WaitState(alice, task, 9, 0, a), 0) << alice.Output();
    EXPECT_LT(Road::WaitState(bob, bob_task, 56, 0, b), 0) << bob.Output();
  }
  // Both stay signed in.
  EXPECT_LT(bob.WaitForPrefix("state ", 0, b), 0) << bob.Output();
  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
}

TEST(RemoteDesktopRig, NoSessionFreezesWhenTheViewerHostLosesItsNetwork) {
  RunNetworkLoss("c1");
}

TEST(RemoteDesktopRig, NoSessionFreezesWhenTheControlledHostLosesItsNetwork) {
  RunNetworkLoss("c2");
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

// Deliveries per second to alice's viewer over `ms` from now; -1 when not
// told.
double DeliveryRate(Road& road, int task, int ms) {
  const long before = road.Frames(task);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const long after = road.Frames(task);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return before < 0 || after < 0 ? -1 : (after - before) / seconds;
}

// While alice watches bob's animated desktop, the path between the two
// client sides goes both ways (the server stays reachable) for 5 s, then
// twice for 15 s (the second long cut is the one that found time-outs
// backed off to 16 s behind connections that still looked writable). The
// session never ends, a frame comes within 10 s of each return, and over
// the 5 s after that frame the viewer shows at least half its earlier rate.
// (The bound is loose for a loaded machine; the figures of the issue, 3 s
// and five runs, are remotecontrol_bench --outage's.)
TEST(RemoteDesktopRig, SessionComesBackAfterOutages) {
  RK_START_OPEN_ROAD(rs, road);
  std::string why;
  ASSERT_TRUE(road.Animate(20, &why)) << why;
  Host& alice = road.alice();
  Host& bob = road.bob();
  const size_t a = alice.Count(), b = bob.Count();
  const int task = road.Query();
  ASSERT_GT(task, 0);
  ASSERT_GE(alice.WaitForPrefix("frame " + std::to_string(task) + " ", kConnectMs, a), 0)
      << alice.Output();
  const int bob_task = road.BobTask(b);
  ASSERT_GT(bob_task, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double earlier = DeliveryRate(road, task, 5000);
  ASSERT_GT(earlier, 5) << "the animation does not reach the viewer";

  for (int cut : {5, 15, 15}) {
    SCOPED_TRACE(std::to_string(cut) + " s without a path");
    ASSERT_TRUE(rs.rig().SetBlock("direct")) << rs.rig().log();
    std::this_thread::sleep_for(std::chrono::seconds(cut));
    // Restored on every way out of this scope.
    struct Restore {
      talk_base::NetRig& rig;
      ~Restore() { rig.SetBlock("none"); }
    } restore{rs.rig()};
    ASSERT_TRUE(rs.rig().SetBlock("none")) << rs.rig().log();
    const auto back = std::chrono::steady_clock::now();
    const long at_return = road.Frames(task);
    ASSERT_GE(at_return, 0);
    long now_count = at_return;
    while (now_count == at_return &&
           std::chrono::steady_clock::now() - back < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      now_count = road.Frames(task);
    }
    ASSERT_GT(now_count, at_return) << "no frame within 30 s of the path's return\nalice:\n"
                                    << alice.Output() << "\nbob:\n" << bob.Output();
    const double first_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
    EXPECT_LT(first_s, 10.0) << "the first frame came " << first_s
                             << " s after the path's return";
    const double after = DeliveryRate(road, task, 5000);
    EXPECT_GE(after, earlier / 2) << "first frame after " << first_s << " s; " << after
                                  << " deliveries/s after the return against " << earlier
                                  << " before";
    EXPECT_LT(Road::WaitState(alice, task, 7, 0, a), 0) << alice.Output();
    EXPECT_LT(Road::WaitState(alice, task, 9, 0, a), 0) << alice.Output();
    EXPECT_LT(Road::WaitState(bob, bob_task, 56, 0, b), 0) << bob.Output();
  }
  road.AliceEnds(task, bob_task, b);
  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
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
