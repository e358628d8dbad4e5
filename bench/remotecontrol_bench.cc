// Remote control across the network rig, measured in one run:
//   - the time from QueryRemoteControl to the first frame that the frame
//     callback delivers (and to the viewer's connected state on the way);
//   - the frames per second the viewer shows through the tunnel, against the
//     same viewer connected straight to the same VNC server (rkvConnect on
//     the far host's loopback), as a ratio.
//
// The rig's server host runs the local service. On client host c2: Xvnc on
// 127.0.0.1 with a display it picks itself; rkxdraw --animate redraws the
// middle quarter of its screen FPS times a second and numbers each frame in
// the top row; bob's rkhost is signed in with an authorisation code and
// Xvnc's port. This process is alice on c1: it signs in from c1's namespace
// (the login thread, and with it every socket of the sign-in and the task
// viewers it starts, stay there) and queries bob's number with the code. The
// direct viewer is started from c2's namespace. Frames per second count the
// distinct frame numbers the frame callback saw (the viewer may deliver one
// frame of the server in several calls). Each run does one query (until its
// first frame, then SECONDS of frames, then terminate) and one direct
// connection of SECONDS; the table ends with the medians.
// Needs root (network namespaces), prosody, coturn and Xvnc.
//
//   remotecontrol_bench [--c1 open|cone|sym] [--c2 open|cone|sym]
//                       [RUNS] [SECONDS] [FPS]
//   (defaults: open hosts, 5 runs, 4 s, 30 frames/s; FPS 0 draws each frame
//   as soon as Xvnc has taken the one before)

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rkcore/src/rkcore/export/rkcore.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"

namespace {

typedef std::chrono::steady_clock Clock;

const char kCode[] = "bench-code";
const int kRfbPort = 5900;  // on c2's own loopback, which nothing else uses
const int kEncoding = 0;    // tight
const int kQuality = 2;     // the viewer's default: 8-bit pixels

double Ms(Clock::time_point since, Clock::time_point until) {
  return std::chrono::duration<double, std::milli>(until - since).count();
}

// What the callbacks saw of one viewer (any thread; under g_lock).
struct Viewer {
  Clock::time_point connected;  // state 6
  Clock::time_point first;      // first frame
  bool is_connected = false;
  bool has_frame = false;
  bool ended = false;  // state 7
  int end_first = 0;   // the numbers beside state 7
  int end_second = 0;
  long frames = 0;     // distinct frame numbers
  long calls = 0;      // frame callbacks
  unsigned last = ~0u;
};

std::mutex g_lock;
std::condition_variable g_changed;
std::map<int, Viewer> g_viewers;
int g_sign_in = 0;  // the last sign-in state

void OnState(int state, int, int) {
  std::lock_guard<std::mutex> hold(g_lock);
  g_sign_in = state;
  g_changed.notify_all();
}

void OnEvent(int id, int event, int msg, void* p0, void* p1) {
  if (event != 0)
    return;
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(g_lock);
  Viewer& v = g_viewers[id];
  if (msg == JNI::E_VNC_STATE_CONNECTED && !v.is_connected) {
    v.is_connected = true;
    v.connected = now;
  } else if (msg == JNI::E_VNC_STATE_ENDED) {
    v.ended = true;
    v.end_first = p0 ? *static_cast<int*>(p0) : 0;
    v.end_second = p1 ? *static_cast<int*>(p1) : 0;
  }
  g_changed.notify_all();
}

void OnFrame(int id, void* rgb, int size, int, int, int width, int) {
  const Clock::time_point now = Clock::now();
  if (rgb == nullptr || width < 32 || size < 32 * 3)
    return;
  // Only the top row's frame number is read.
  const uint8_t* bytes = static_cast<const uint8_t*>(rgb);
  const unsigned number =
      vnctest::FrameCounter(std::vector<uint8_t>(bytes, bytes + 32 * 3), 32);
  std::lock_guard<std::mutex> hold(g_lock);
  Viewer& v = g_viewers[id];
  ++v.calls;
  if (!v.has_frame) {
    v.has_frame = true;
    v.first = now;
    g_changed.notify_all();
  }
  if (number != v.last) {
    v.last = number;
    ++v.frames;
  }
}

// Waits (bounded) until done() holds under g_lock.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  std::unique_lock<std::mutex> hold(g_lock);
  return g_changed.wait_for(hold, std::chrono::milliseconds(timeout_ms), done);
}

Viewer Snapshot(int id) {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_viewers[id];
}

// Distinct frames per second of a viewer that shows frames: counted over
// `seconds` after a settling second.
double FrameRate(int id, double seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const Viewer before = Snapshot(id);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Viewer after = Snapshot(id);
  if (after.ended)
    return -1;
  return (after.frames - before.frames) / (Ms(start, Clock::now()) / 1000.0);
}

double Median(std::vector<double> values) {
  if (values.empty())
    return -1;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One run's figures (-1: not measured).
struct Run {
  double connected_ms = -1;  // query to the viewer's connected state
  double first_ms = -1;      // query to the first frame
  double tunnel_fps = -1;
  double direct_first_ms = -1;  // rkvConnect to the first frame
  double direct_fps = -1;
};

// A query of bob's number from c1: its first frame, then its frame rate;
// terminated at the end. False (the reason printed) when no frame came.
bool Tunnel(const std::string& number, double seconds, Run* run) {
  const Clock::time_point start = Clock::now();
  const int id = QueryRemoteControl(number.c_str(), kCode, false, kEncoding, kQuality);
  if (id <= 0) {
    printf("  QueryRemoteControl answered %d\n", id);
    return false;
  }
  const bool shown = WaitFor(
      [id] { return g_viewers[id].has_frame || g_viewers[id].ended; }, 90000);
  Viewer v = Snapshot(id);
  if (!shown || !v.has_frame) {
    printf("  query %d: no frame (%s, state 7 with %d %d)\n", id,
           shown ? "ended" : "time-out", v.end_first, v.end_second);
    TerminateRemoteControl(id, 0);
    WaitFor([id] { return g_viewers[id].ended; }, 15000);
    return false;
  }
  if (v.is_connected)
    run->connected_ms = Ms(start, v.connected);
  run->first_ms = Ms(start, v.first);
  run->tunnel_fps = FrameRate(id, seconds);
  TerminateRemoteControl(id, 0);
  if (!WaitFor([id] { return g_viewers[id].ended; }, 15000))
    printf("  query %d: the viewer did not end after terminate\n", id);
  return true;
}

// The same viewer straight to Xvnc on c2's loopback.
bool Direct(const std::string& c2, double seconds, Run* run) {
  const Clock::time_point start = Clock::now();
  int id;
  {
    // The viewer's thread, started here, and its socket stay in c2.
    talk_base::ScopedNetns in(c2);
    const std::string host = "127.0.0.1:" + std::to_string(kRfbPort);
    id = in.ok() ? rkvConnect(host.c_str(), "530862", kEncoding, kQuality) : -1;
  }
  if (id <= 0) {
    printf("  rkvConnect answered %d\n", id);
    return false;
  }
  const bool shown = WaitFor(
      [id] { return g_viewers[id].has_frame || g_viewers[id].ended; }, 20000);
  const Viewer v = Snapshot(id);
  if (shown && v.has_frame) {
    run->direct_first_ms = Ms(start, v.first);
    run->direct_fps = FrameRate(id, seconds);
  } else {
    printf("  direct viewer %d: no frame\n", id);
  }
  rkvDisconnect(id);
  WaitFor([id] { return g_viewers[id].ended; }, 15000);
  return shown && v.has_frame;
}

// Starts Xvnc in host c2 on a display it picks; the display number, or -1.
int StartXvnc(talk_base::RigService& rs, rktest::PeerProcess* xvnc) {
  const std::string c2 = rs.rig().host("c2")->netns;
  if (!xvnc->Start({"ip", "netns", "exec", c2, "Xvnc", "-displayfd", "1", "-geometry",
                    "640x480", "-depth", "24", "-rfbport", std::to_string(kRfbPort),
                    "-localhost", "-interface", "127.0.0.1", "-SecurityTypes", "None",
                    "-nolisten", "tcp", "-AlwaysShared", "-noreset"}))
    return -1;
  const std::string line = xvnc->ReadLine(20000);
  talk_base::ScopedNetns in(c2);
  if (line.empty() || !in.ok() || !xvnc->WaitForPort(kRfbPort))
    return -1;
  return atoi(line.c_str());
}

const char* BuildType() {
#ifdef NDEBUG
  return "optimised build (NDEBUG)";
#else
  return "debug build";
#endif
}

std::string Figure(double value, const char* format) {
  if (value < 0)
    return "-";
  char text[32];
  snprintf(text, sizeof(text), format, value);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  talk_base::NetRig::Options options;
  std::vector<double> numbers;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--c1" || arg == "--c2") && i + 1 < argc) {
      (arg == "--c1" ? options.c1 : options.c2) = argv[++i];
    } else if (!arg.empty() && (isdigit(static_cast<unsigned char>(arg[0])) || arg[0] == '.')) {
      numbers.push_back(atof(arg.c_str()));
    } else {
      fprintf(stderr, "usage: %s [--c1 open|cone|sym] [--c2 open|cone|sym] "
              "[RUNS] [SECONDS] [FPS]\n", argv[0]);
      return 2;
    }
  }
  const int runs = numbers.size() > 0 ? std::max(1, int(numbers[0])) : 5;
  const double seconds = numbers.size() > 1 ? numbers[1] : 4.0;
  const int fps = numbers.size() > 2 ? int(numbers[2]) : 30;
  signal(SIGPIPE, SIG_IGN);
  rktest::SetDirsFromProgram();
  const std::string bin = rktest::BinaryDir();

  talk_base::RigService rs;
  if (rs.Start(options) != talk_base::NetRig::kUp) {
    printf("the rig with the local service did not start (root and prosody needed):\n%s\n",
           rs.log().c_str());
    return 1;
  }
  const std::string c1 = rs.rig().host("c1")->netns;
  const std::string c2 = rs.rig().host("c2")->netns;
  const std::string domain = rs.service()->domain();
  const std::string server = rs.xmpp_address().ipaddr().ToString();
  const std::string port = std::to_string(rs.xmpp_address().port());

  rktest::PeerProcess xvnc, draw, bob;
  const int display = StartXvnc(rs, &xvnc);
  if (display < 0) {
    printf("Xvnc did not start in c2: %s\n", xvnc.Errors().substr(0, 500).c_str());
    return 1;
  }
  if (!draw.Start({"ip", "netns", "exec", c2, bin + "/service/vnc/rkxdraw", "--animate",
                   std::to_string(fps)},
                  {"DISPLAY=:" + std::to_string(display)}) ||
      draw.WaitForLine([](const std::string& l) { return l.compare(0, 10, "animating ") == 0; },
                       20000) < 0) {
    printf("rkxdraw did not animate display :%d: %s\n", display, draw.Errors().c_str());
    return 1;
  }

  // bob on c2 first, so that his presence is there when alice probes.
  if (!bob.Start({"ip", "netns", "exec", c2, bin + "/tools/rkhost", "bob", domain, "rk_m",
                  "bob-pass", server, port}) ||
      bob.WaitForLine([](const std::string& l) { return l.compare(0, 25, "state ENGINE_STATE_OPEN(") == 0; },
                      30000) < 0) {
    printf("bob did not sign in on c2: %s\n", bob.Output().substr(0, 800).c_str());
    return 1;
  }
  bob.Send(std::string("setcode ") + kCode + "\nvncport " + std::to_string(kRfbPort) + "\n");
  if (bob.WaitForLine([](const std::string& l) { return l == "vncport"; }, 10000) < 0) {
    printf("bob took no settings\n");
    return 1;
  }

  SetCallback(nullptr, &OnState, nullptr, nullptr);
  SetVNCCallback(&OnEvent, &OnFrame);
  Init(0);
  {
    // The login thread starts here and keeps c1's namespace.
    talk_base::ScopedNetns in(c1);
    if (!in.ok() || Login("alice", domain.c_str(), "rk_bench", "alice-pass", server.c_str(),
                          atoi(port.c_str())) != 0) {
      printf("alice could not start signing in from c1\n");
      return 1;
    }
  }
  if (!WaitFor([] { return g_sign_in == 3 || g_sign_in == 4 || g_sign_in == 100; }, 30000) ||
      g_sign_in != 3) {
    printf("alice did not sign in from c1 (state %d)\n", g_sign_in);
    Unint();
    return 1;
  }

  printf("remote control across the network rig (c1 %s, c2 %s), %s\n", options.c1.c_str(),
         options.c2.c_str(), BuildType());
  printf("Xvnc 640x480 on c2, its middle quarter redrawn %s; viewer: tight, 8-bit pixels;\n"
         "frames per second counted over %.1f s; direct = rkvConnect to Xvnc on c2's loopback\n",
         fps > 0 ? (std::to_string(fps) + " times a second").c_str()
                 : "as fast as Xvnc takes it",
         seconds);
  printf("%4s %14s %14s %11s %11s %11s %8s\n", "run", "connected ms", "1st frame ms",
         "tunnel f/s", "direct 1st", "direct f/s", "ratio");
  std::vector<Run> all;
  const std::string number = "bob";
  for (int i = 1; i <= runs; ++i) {
    Run run;
    Tunnel(number, seconds, &run);
    Direct(c2, seconds, &run);
    const double ratio =
        run.tunnel_fps > 0 && run.direct_fps > 0 ? run.tunnel_fps / run.direct_fps : -1;
    printf("%4d %14s %14s %11s %11s %11s %8s\n", i, Figure(run.connected_ms, "%.0f").c_str(),
           Figure(run.first_ms, "%.0f").c_str(), Figure(run.tunnel_fps, "%.1f").c_str(),
           Figure(run.direct_first_ms, "%.0f").c_str(), Figure(run.direct_fps, "%.1f").c_str(),
           Figure(ratio, "%.3f").c_str());
    fflush(stdout);
    all.push_back(run);
  }
  auto median = [&all](double Run::*field) {
    std::vector<double> values;
    for (const Run& run : all)
      if (run.*field >= 0)
        values.push_back(run.*field);
    return Median(values);
  };
  const double tunnel = median(&Run::tunnel_fps), direct = median(&Run::direct_fps);
  printf("%4s %14s %14s %11s %11s %11s %8s\n", "med", Figure(median(&Run::connected_ms), "%.0f").c_str(),
         Figure(median(&Run::first_ms), "%.0f").c_str(), Figure(tunnel, "%.1f").c_str(),
         Figure(median(&Run::direct_first_ms), "%.0f").c_str(), Figure(direct, "%.1f").c_str(),
         Figure(tunnel > 0 && direct > 0 ? tunnel / direct : -1, "%.3f").c_str());

  Logout();
  Unint();
  bob.Send("quit\n");
  bob.Wait(10000);
  draw.CloseInput();
  draw.Wait(5000);
  const bool complete = std::all_of(all.begin(), all.end(), [](const Run& run) {
    return run.first_ms >= 0 && run.tunnel_fps >= 0 && run.direct_fps >= 0;
  });
  return complete ? 0 : 1;
}
