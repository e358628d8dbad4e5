#pragma once
// The network rig's remote-desktop road, shared by the rig tests: the
// local service on the server host, on host c2 a VNC server (Xvnc) showing
// a known picture and bob's host program signed in with an authorisation
// code, on host c1 alice's host program that asks for his desktop; and a
// session streaming his animated desktop to her, with the outages it must
// outlive. Call from the test's thread.
#include <signal.h>
#include <stdio.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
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

namespace rkroad {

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

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)),
                     std::istreambuf_iterator<char>());
}

// The bytes after the first `lines` lines of a dump or a PPM.
inline std::string Pixels(const std::string& file, int lines) {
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
inline std::string Differences(const std::string& got, const std::string& want) {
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
inline bool IsState(const std::string& line, int task, int state) {
  const std::string prefix =
      "vnc " + std::to_string(task) + " E_VNC_EVENT_STATE(0) ";
  if (line.compare(0, prefix.size(), prefix) != 0)
    return false;
  size_t open = line.find('(', prefix.size());
  return open != std::string::npos &&
         line.compare(open, std::to_string(state).size() + 3,
                      "(" + std::to_string(state) + ") ") == 0;
}

inline int LastNumber(const std::string& line) {
  return atoi(line.c_str() + line.rfind(' ') + 1);
}

// The number after `command` on the first line "command <n>" at or after
// `from`; -1 when none came.
inline int Answer(Host& host, const std::string& command, size_t from) {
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
  ::rkroad::Road road(&rs);                                             \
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

// Deliveries per second to alice's viewer over `ms` from now; -1 when not
// told.
inline double DeliveryRate(Road& road, int task, int ms) {
  const long before = road.Frames(task);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  const long after = road.Frames(task);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return before < 0 || after < 0 ? -1 : (after - before) / seconds;
}

// A session streaming bob's animated desktop to alice, and the rate her
// viewer showed before anything happened to it.
struct Stream {
  int task = -1;
  int bob_task = -1;
  size_t a = 0, b = 0;  // where the session's lines begin
  double earlier = 0;   // deliveries per second
};

// Starts it on a road that came up; a fatal failure when it does not
// stream.
inline void StartStream(Road& road, Stream* stream) {
  std::string why;
  ASSERT_TRUE(road.Animate(20, &why)) << why;
  Host& alice = road.alice();
  Host& bob = road.bob();
  stream->a = alice.Count();
  stream->b = bob.Count();
  stream->task = road.Query();
  ASSERT_GT(stream->task, 0);
  ASSERT_GE(alice.WaitForPrefix("frame " + std::to_string(stream->task) + " ",
                                kConnectMs, stream->a),
            0)
      << alice.Output();
  stream->bob_task = road.BobTask(stream->b);
  ASSERT_GT(stream->bob_task, 0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  stream->earlier = DeliveryRate(road, stream->task, 5000);
  ASSERT_GT(stream->earlier, 5) << "the animation does not reach the viewer";
}

// How long after an outage's end (the path between the client sides
// dropped, or one host's own route gone) its first frame may come, beyond
// the outage's length, from what the protocols promise: the session may run
// on a TCP pair (the product's phase order tries TCP first, and on the open
// road it does), whose kernel doubles its retransmission time-out all
// through the cut, also while a missing route refuses its sends, so its
// next retransmission comes up to the cut's length after the return, plus
// its first time-out (about a second at most). A UDP pair or the relay
// answers at the channel's next ping instead, but a route that still looks
// writable is only given up after 5 unanswered pings about 1 s apart and
// twice its round-trip estimate (at most 3 s), about 8 s; the earlier of
// the two brings the route back. The tunnel then resends at once, and one
// RFB update follows. So: the cut + 1 s (the kernel's first time-out) +
// 1 s (a ping and its answer) + 1 s (the resend and an update) + 2 s for a
// loaded machine.
const double kRecoveryS = 5.0;

// One outage of `seconds` while `stream` runs: `cut` begins it, `restore`
// ends it (also on every way out of here). The first frame after the return
// is waited for (the bound only ends a broken run) and must come within
// `first_frame_s`; over the 5 s after it the viewer shows at least half the
// rate it showed before; the session never ended on either side, and both
// sides stayed signed in.
inline void ExpectStreamOutlives(Road& road, const Stream& stream,
                          const std::function<bool()>& cut,
                          const std::function<bool()>& restore, int seconds,
                          double first_frame_s) {
  Host& alice = road.alice();
  Host& bob = road.bob();
  struct Restore {
    const std::function<bool()>& restore;
    ~Restore() { restore(); }
  } restore_on_exit{restore};
  ASSERT_TRUE(cut()) << road.rs()->rig().log();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  ASSERT_TRUE(restore()) << road.rs()->rig().log();
  const auto back = std::chrono::steady_clock::now();
  const long at_return = road.Frames(stream.task);
  ASSERT_GE(at_return, 0);
  long now_count = at_return;
  while (now_count == at_return &&
         std::chrono::steady_clock::now() - back < std::chrono::seconds(30)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    now_count = road.Frames(stream.task);
  }
  ASSERT_GT(now_count, at_return)
      << "no frame within 30 s of the network's return\nalice:\n"
      << alice.Output() << "\nbob:\n" << bob.Output();
  const double first_s =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count();
  EXPECT_LT(first_s, first_frame_s)
      << "the first frame came " << first_s << " s after the network's return";
  const double after = DeliveryRate(road, stream.task, 5000);
  // The figures, for runs that pass as well.
  printf("first frame %.2f s after the return; %.1f deliveries/s after it, "
         "%.1f before\n",
         first_s, after, stream.earlier);
  EXPECT_GE(after, stream.earlier / 2)
      << "first frame after " << first_s << " s; " << after
      << " deliveries/s after the return against " << stream.earlier << " before";
  EXPECT_LT(Road::WaitState(alice, stream.task, 7, 0, stream.a), 0) << alice.Output();
  EXPECT_LT(Road::WaitState(alice, stream.task, 9, 0, stream.a), 0) << alice.Output();
  EXPECT_LT(Road::WaitState(bob, stream.bob_task, 56, 0, stream.b), 0) << bob.Output();
  EXPECT_LT(alice.WaitForPrefix("state ", 0, stream.a), 0) << alice.Output();
  EXPECT_LT(bob.WaitForPrefix("state ", 0, stream.b), 0) << bob.Output();
}

}  // namespace rkroad
