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
//
// With --outage, each run measures how a session comes back after the path
// between the two client sides was cut (both ways, the server host still
// reachable): after its first frame, the frames per second over SECONDS
// (the earlier rate), then for each cut of the list (seconds) the path goes,
// comes back, and the run notes the time from the return to the next frame
// and the frames per second over the SECONDS after that frame, as a ratio
// to the earlier rate. The goals: that frame within 3 s, at least half the
// earlier rate, and the session never ended.
// Needs root (network namespaces), prosody, coturn and Xvnc.
//
//   remotecontrol_bench [--c1 open|cone|sym] [--c2 open|cone|sym]
//                       [--outage [--cuts S,S,...]] [RUNS] [SECONDS] [FPS]
//   (defaults: open hosts, 5 runs, 4 s, 60 frames/s; FPS 0 draws each frame
//   as soon as Xvnc has taken the one before; with --outage: cuts
//   5,5,5,15,15,15, 5 s, 20 frames/s)
// RK_BENCH_LOG=N: the library logs at level N (1 verbose .. 4 errors), with
// time stamps, into the log file named on the first line.

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/benchtable.h"
#include "rkcore/src/rkcore/export/rkcore.h"
#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/vnc/vnc_testutil.h"
#include "talk/base/logging.h"
#include "talk/base/timeutils.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/privatex.h"

namespace {

using rkbench::Figure;
using rkbench::Median;
typedef std::chrono::steady_clock Clock;

const char kCode[] = "bench-code";
const int kRfbPort = 5900;  // on c2's own loopback, which nothing else uses
const int kEncoding = 0;    // tight
const int kQuality = 2;     // the viewer's default: 8-bit pixels

// A matcher of output lines that begin with prefix.
std::function<bool(const std::string&)> Starting(const std::string& prefix) {
  return [prefix](const std::string& line) { return line.compare(0, prefix.size(), prefix) == 0; };
}

double Ms(Clock::time_point since, Clock::time_point until) {
  return std::chrono::duration<double, std::milli>(until - since).count();
}

// What the callbacks saw of one viewer (any thread; under g_lock).
struct Viewer {
  Clock::time_point port_ready;  // state 1: the task's tunnel is up
  Clock::time_point connected;   // state 6
  Clock::time_point first;      // first frame
  bool is_port_ready = false;
  bool is_connected = false;
  bool has_frame = false;
  bool ended = false;  // state 7
  int end_first = 0;   // the numbers beside state 7
  int end_second = 0;
  long frames = 0;     // distinct frame numbers
  long calls = 0;      // frame callbacks
  unsigned last = ~0u;
  Clock::time_point latest;  // when the last distinct frame came
};

// Where the figures go: the library and the RFB library print their own
// lines on standard output and error, which go to a log file.
FILE* g_out = stdout;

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
  if (msg == JNI::E_VNC_STATE_PORT_READY && !v.is_port_ready) {
    v.is_port_ready = true;
    v.port_ready = now;
  } else if (msg == JNI::E_VNC_STATE_CONNECTED && !v.is_connected) {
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
    v.latest = now;
    g_changed.notify_all();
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

// Distinct frames per second of a viewer over `seconds` from now; -1 when
// the viewer ended.
double RateFromNow(int id, double seconds) {
  const Viewer before = Snapshot(id);
  const Clock::time_point start = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const Viewer after = Snapshot(id);
  if (after.ended)
    return -1;
  return (after.frames - before.frames) / (Ms(start, Clock::now()) / 1000.0);
}

// The same for a viewer that shows frames, after a settling second.
double FrameRate(int id, double seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return RateFromNow(id, seconds);
}

// One run's figures (-1: not measured).
struct Run {
  double tunnel_ms = -1;     // query to the open tunnel (the item's port)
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
    fprintf(g_out, "  QueryRemoteControl answered %d\n", id);
    return false;
  }
  const bool shown = WaitFor(
      [id] { return g_viewers[id].has_frame || g_viewers[id].ended; }, 90000);
  Viewer v = Snapshot(id);
  if (!shown || !v.has_frame) {
    fprintf(g_out, "  query %d: no frame (%s, state 7 with %d %d)\n", id,
           shown ? "ended" : "time-out", v.end_first, v.end_second);
    TerminateRemoteControl(id, 0);
    WaitFor([id] { return g_viewers[id].ended; }, 15000);
    return false;
  }
  if (v.is_port_ready)
    run->tunnel_ms = Ms(start, v.port_ready);
  if (v.is_connected)
    run->connected_ms = Ms(start, v.connected);
  run->first_ms = Ms(start, v.first);
  run->tunnel_fps = FrameRate(id, seconds);
  TerminateRemoteControl(id, 0);
  if (!WaitFor([id] { return g_viewers[id].ended; }, 15000))
    fprintf(g_out, "  query %d: the viewer did not end after terminate\n", id);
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
    fprintf(g_out, "  rkvConnect answered %d\n", id);
    return false;
  }
  const bool shown = WaitFor(
      [id] { return g_viewers[id].has_frame || g_viewers[id].ended; }, 20000);
  const Viewer v = Snapshot(id);
  if (shown && v.has_frame) {
    run->direct_first_ms = Ms(start, v.first);
    run->direct_fps = FrameRate(id, seconds);
  } else {
    fprintf(g_out, "  direct viewer %d: no frame\n", id);
  }
  rkvDisconnect(id);
  WaitFor([id] { return g_viewers[id].ended; }, 15000);
  return shown && v.has_frame;
}

// What one cut of the path did to a session (-1: not measured).
struct Cut {
  double seconds = 0;    // how long the path was gone
  double first_ms = -1;  // from the path's return to the next new frame
  double fps = -1;       // over SECONDS after that frame
  double ratio = -1;     // to the rate before the cuts
  bool ended = false;    // the session ended by the end of the window
};

// A query of bob's number; after its first frame and its rate over
// `seconds`, the path between the client sides goes for each of `cuts` and
// comes back. False (the reason printed) when the rig refused a change or
// no first frame came.
bool Outages(talk_base::NetRig& rig, const std::string& number, double seconds,
             const std::vector<double>& cuts, double* earlier,
             std::vector<Cut>* out) {
  const int id = QueryRemoteControl(number.c_str(), kCode, false, kEncoding, kQuality);
  if (id <= 0) {
    fprintf(g_out, "  QueryRemoteControl answered %d\n", id);
    return false;
  }
  if (!WaitFor([id] { return g_viewers[id].has_frame || g_viewers[id].ended; }, 90000) ||
      !Snapshot(id).has_frame) {
    fprintf(g_out, "  query %d: no first frame\n", id);
    TerminateRemoteControl(id, 0);
    WaitFor([id] { return g_viewers[id].ended; }, 15000);
    return false;
  }
  *earlier = FrameRate(id, seconds);
  bool ok = true;
  for (double length : cuts) {
    Cut cut;
    cut.seconds = length;
    LOG(LS_INFO) << "bench: t=" << talk_base::Time() << " the path between the clients goes for " << length << " s";
    if (!rig.SetBlock("direct")) {
      fprintf(g_out, "  the rig did not cut the path:\n%s\n", rig.log().c_str());
      ok = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(length));
    if (!rig.SetBlock("none")) {
      fprintf(g_out, "  the rig did not restore the path:\n%s\n", rig.log().c_str());
      ok = false;
      break;
    }
    const Clock::time_point back = Clock::now();
    LOG(LS_INFO) << "bench: t=" << talk_base::Time() << " the path is back";
    const long before = Snapshot(id).frames;
    Clock::time_point frame;
    const bool came = WaitFor(
        [id, before, &frame] {
          const Viewer& v = g_viewers[id];
          if (v.frames > before)
            frame = v.latest;
          return v.frames > before || v.ended;
        },
        30000);
    if (came && frame != Clock::time_point()) {
      cut.first_ms = Ms(back, frame);
      cut.fps = RateFromNow(id, seconds);
      if (cut.fps >= 0 && *earlier > 0)
        cut.ratio = cut.fps / *earlier;
    }
    cut.ended = Snapshot(id).ended;
    out->push_back(cut);
    if (cut.ended)
      break;
  }
  TerminateRemoteControl(id, 0);
  if (!WaitFor([id] { return g_viewers[id].ended; }, 15000))
    fprintf(g_out, "  query %d: the viewer did not end after terminate\n", id);
  return ok;
}

void PrintCut(const std::string& run, const Cut& cut) {
  fprintf(g_out, "%4s %6.0f %13s %11s %8s %6s\n", run.c_str(), cut.seconds,
          Figure(cut.first_ms, "%.0f").c_str(), Figure(cut.fps, "%.1f").c_str(),
          Figure(cut.ratio, "%.2f").c_str(), cut.ended ? "yes" : "no");
  fflush(g_out);
}

// The runs with cuts, and per cut length the worst of them against the
// goals; 0 when every cut met them.
int RunOutages(talk_base::NetRig& rig, const std::string& number, int runs, double seconds,
               const std::vector<double>& cuts) {
  fprintf(g_out, "%4s %6s %13s %11s %8s %6s\n", "run", "cut s", "1st frame ms",
          "after f/s", "ratio", "ended");
  std::map<double, std::vector<Cut>> by_length;
  int incomplete = 0;
  for (int i = 1; i <= runs; ++i) {
    double earlier = -1;
    std::vector<Cut> done;
    if (!Outages(rig, number, seconds, cuts, &earlier, &done))
      ++incomplete;
    fprintf(g_out, "%4d before: %.1f f/s\n", i, earlier);
    for (const Cut& cut : done) {
      PrintCut(std::to_string(i), cut);
      by_length[cut.seconds].push_back(cut);
    }
    if (done.size() < cuts.size())
      ++incomplete;
  }
  fprintf(g_out, "worst per cut length (goals: 1st frame <= 3000 ms, ratio >= 0.50, "
          "never ended):\n");
  int failed = incomplete;
  for (const auto& entry : by_length) {
    double worst_first = 0, worst_ratio = 1e9;
    int ended = 0, missing = 0;
    for (const Cut& cut : entry.second) {
      if (cut.first_ms < 0 || cut.ratio < 0)
        ++missing;
      worst_first = std::max(worst_first, cut.first_ms);
      if (cut.ratio >= 0)
        worst_ratio = std::min(worst_ratio, cut.ratio);
      ended += cut.ended ? 1 : 0;
    }
    const bool met = missing == 0 && ended == 0 && worst_first <= 3000 && worst_ratio >= 0.5;
    failed += met ? 0 : 1;
    fprintf(g_out, "  %4.0f s cuts: %zu, worst 1st frame %s ms, worst ratio %s, "
            "no frame %d, ended %d: %s\n", entry.first, entry.second.size(),
            Figure(missing ? -1 : worst_first, "%.0f").c_str(),
            Figure(worst_ratio < 1e9 ? worst_ratio : -1, "%.2f").c_str(), missing, ended,
            met ? "met" : "NOT met");
  }
  fflush(g_out);
  return failed == 0 ? 0 : 1;
}

// Starts Xvnc in host c2 on a display it picks; the display number, or -1.
int StartXvnc(talk_base::RigService& rs, rktest::PeerProcess* xvnc) {
  const std::string c2 = rs.rig().host("c2")->netns;
  std::vector<std::string> command = {"ip", "netns", "exec", c2};
  const std::vector<std::string> server = rktest::PrivateX(
      {"Xvnc", "-displayfd", "1", "-geometry", "640x480", "-depth", "24", "-rfbport",
       std::to_string(kRfbPort), "-localhost", "-interface", "127.0.0.1", "-SecurityTypes",
       "None", "-nolisten", "tcp", "-AlwaysShared", "-noreset"});
  command.insert(command.end(), server.begin(), server.end());
  if (!xvnc->Start(command))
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

void Print(const std::string& name, const Run& run) {
  const double ratio =
      run.tunnel_fps > 0 && run.direct_fps > 0 ? run.tunnel_fps / run.direct_fps : -1;
  fprintf(g_out, "%4s %10s %13s %13s %11s %11s %11s %8s\n", name.c_str(),
          Figure(run.tunnel_ms, "%.0f").c_str(), Figure(run.connected_ms, "%.0f").c_str(),
          Figure(run.first_ms, "%.0f").c_str(), Figure(run.tunnel_fps, "%.1f").c_str(),
          Figure(run.direct_first_ms, "%.0f").c_str(), Figure(run.direct_fps, "%.1f").c_str(),
          Figure(ratio, "%.3f").c_str());
  fflush(g_out);
}

// The runs of queries against direct connections, with the medians; 0 when
// every run measured everything.
int RunComparison(const std::string& c2, const std::string& number, int runs, double seconds) {
  fprintf(g_out, "%4s %10s %13s %13s %11s %11s %11s %8s\n", "run", "tunnel ms",
          "connected ms", "1st frame ms", "tunnel f/s", "direct 1st", "direct f/s", "ratio");
  std::vector<Run> all;
  for (int i = 1; i <= runs; ++i) {
    Run run;
    Tunnel(number, seconds, &run);
    Direct(c2, seconds, &run);
    Print(std::to_string(i), run);
    all.push_back(run);
  }
  auto median = [&all](double Run::*field) {
    std::vector<double> values;
    for (const Run& run : all)
      if (run.*field >= 0)
        values.push_back(run.*field);
    return Median(values);
  };
  Run med;
  for (double Run::*field : {&Run::tunnel_ms, &Run::connected_ms, &Run::first_ms,
                             &Run::tunnel_fps, &Run::direct_first_ms, &Run::direct_fps})
    med.*field = median(field);
  Print("med", med);
  const bool complete = std::all_of(all.begin(), all.end(), [](const Run& run) {
    return run.first_ms >= 0 && run.tunnel_fps >= 0 && run.direct_fps >= 0;
  });
  return complete ? 0 : 1;
}

// Sends standard output and error to a fresh log file; the figures keep
// the old standard output. The log's path, or empty (nothing moved).
std::string MoveOutputToLog() {
  char path[] = "/tmp/remotecontrol_bench_XXXXXX.log";
  const int log = mkstemps(path, 4);
  const int figures = dup(1);
  FILE* out = figures >= 0 ? fdopen(figures, "w") : nullptr;
  if (log < 0 || out == nullptr)
    return "";
  fflush(stdout);
  fflush(stderr);
  dup2(log, 1);
  dup2(log, 2);
  close(log);
  g_out = out;
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  talk_base::NetRig::Options options;
  std::vector<double> numbers;
  bool outage = false;
  std::vector<double> cuts = {5, 5, 5, 15, 15, 15};
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--c1" || arg == "--c2") && i + 1 < argc) {
      (arg == "--c1" ? options.c1 : options.c2) = argv[++i];
    } else if (arg == "--outage") {
      outage = true;
    } else if (arg == "--cuts" && i + 1 < argc) {
      cuts.clear();
      for (const char* at = argv[++i]; *at != 0;) {
        char* end = nullptr;
        const double value = strtod(at, &end);
        if (end == at || value <= 0)
          break;
        cuts.push_back(value);
        at = *end == ',' ? end + 1 : end;
      }
    } else if (!arg.empty() && (isdigit(static_cast<unsigned char>(arg[0])) || arg[0] == '.')) {
      numbers.push_back(atof(arg.c_str()));
    } else {
      fprintf(stderr, "usage: %s [--c1 open|cone|sym] [--c2 open|cone|sym] "
              "[--outage [--cuts S,S,...]] [RUNS] [SECONDS] [FPS]\n", argv[0]);
      return 2;
    }
  }
  const int runs = numbers.size() > 0 ? std::max(1, int(numbers[0])) : 5;
  const double seconds = numbers.size() > 1 ? numbers[1] : outage ? 5.0 : 4.0;
  const int fps = numbers.size() > 2 ? int(numbers[2]) : outage ? 20 : 60;
  signal(SIGPIPE, SIG_IGN);
  const std::string log = MoveOutputToLog();
  if (!log.empty())
    fprintf(g_out, "the library's own output: %s\n", log.c_str());
  rktest::SetDirsFromProgram();
  const std::string bin = rktest::BinaryDir();

  talk_base::RigService rs;
  if (rs.Start(options) != talk_base::NetRig::kUp) {
    fprintf(g_out, "the rig with the local service did not start (root and prosody needed):\n%s\n",
           rs.log().c_str());
    return 1;
  }
  const std::string c1 = rs.rig().host("c1")->netns;
  const std::string c2 = rs.rig().host("c2")->netns;
  const std::string domain = rs.service()->domain();
  const std::string server = rs.xmpp_address().ipaddr().ToString();
  const std::string port = std::to_string(rs.xmpp_address().port());
  // Every deployment value points at the rig's service: left alone, the
  // library would look up the product's own STUN and relay hosts, outside
  // the rig, and NAT figures would have no server-reflexive candidates.
  const std::vector<std::string> deployment = {"RK_CORE_STUN_HOST=" + server,
                                               "RK_CORE_RELAY_HOST=" + server};
  for (const std::string& setting : deployment)
    putenv(const_cast<char*>(setting.c_str()));

  rktest::PeerProcess xvnc, draw, bob;
  const int display = StartXvnc(rs, &xvnc);
  if (display < 0) {
    fprintf(g_out, "Xvnc did not start in c2: %s\n", xvnc.Errors().substr(0, 500).c_str());
    return 1;
  }
  if (!draw.Start({"ip", "netns", "exec", c2, bin + "/service/vnc/rkxdraw", "--animate",
                   std::to_string(fps)},
                  {"DISPLAY=:" + std::to_string(display)}) ||
      draw.WaitForLine(Starting("animating "), 20000) < 0) {
    fprintf(g_out, "rkxdraw did not animate display :%d: %s\n", display, draw.Errors().c_str());
    return 1;
  }

  // bob on c2 first, so that his presence is there when alice probes.
  if (!bob.Start({"ip", "netns", "exec", c2, bin + "/tools/rkhost", "bob", domain, "rk_m",
                  "bob-pass", server, port},
                 deployment) ||
      bob.WaitForLine(Starting("state ENGINE_STATE_OPEN("), 30000) < 0) {
    fprintf(g_out, "bob did not sign in on c2: %s\n", bob.Output().substr(0, 800).c_str());
    return 1;
  }
  bob.Send(std::string("setcode ") + kCode + "\nvncport " + std::to_string(kRfbPort) + "\n");
  if (bob.WaitForLine(Starting("vncport"), 10000) < 0) {
    fprintf(g_out, "bob took no settings\n");
    return 1;
  }

  SetCallback(nullptr, &OnState, nullptr, nullptr);
  SetVNCCallback(&OnEvent, &OnFrame);
  const char* log_level = getenv("RK_BENCH_LOG");
  if (log_level != nullptr)
    talk_base::LogMessage::LogTimestamps(true);
  Init(log_level != nullptr ? atoi(log_level) : 0);
  {
    // The login thread starts here and keeps c1's namespace.
    talk_base::ScopedNetns in(c1);
    if (!in.ok() || Login("alice", domain.c_str(), "rk_bench", "alice-pass", server.c_str(),
                          atoi(port.c_str())) != 0) {
      fprintf(g_out, "alice could not start signing in from c1\n");
      return 1;
    }
  }
  int signed_in = 0;
  WaitFor([&signed_in] {
    signed_in = g_sign_in;
    return signed_in == 3 || signed_in == 4 || signed_in == 100;
  }, 30000);
  if (signed_in != 3) {
    fprintf(g_out, "alice did not sign in from c1 (state %d)\n", signed_in);
    Unint();
    return 1;
  }

  fprintf(g_out, "remote control across the network rig (c1 %s, c2 %s), %s\n", options.c1.c_str(),
         options.c2.c_str(), BuildType());
  fprintf(g_out, "Xvnc 640x480 on c2, its middle quarter redrawn %s; viewer: tight, 8-bit pixels;\n"
         "frames per second counted over %.1f s%s\n",
         fps > 0 ? (std::to_string(fps) + " times a second").c_str()
                 : "as fast as Xvnc takes it",
         seconds, outage ? "; the path between c1 and c2 cut both ways, srv reachable"
                         : "; direct = rkvConnect to Xvnc on c2's loopback");
  const std::string number = "bob";
  const int result = outage ? RunOutages(rs.rig(), number, runs, seconds, cuts)
                            : RunComparison(c2, number, runs, seconds);

  Logout();
  Unint();
  bob.Send("quit\n");
  bob.Wait(10000);
  // Into the log: the far side's view of every run.
  printf("\n--- bob's rkhost on c2 ---\n%s\n%s\n", bob.Output().c_str(), bob.Errors().c_str());
  fflush(stdout);
  draw.CloseInput();
  draw.Wait(5000);
  return result;
}
