// The desktop application's connect time across the network rig, against
// the same viewer connected straight to the same VNC server, as a ratio
// measured in one run:
//   - app: the time from pressing Return in the application's connect
//     window (the code typed) to the application's first remote frame (its
//     frame view logs "first frame WxH" as that frame is installed);
//   - direct: the time from rkvConnect to the first frame callback, the
//     library's viewer on the far host's own loopback, with the encoding and
//     quality that the application asks for.
//
// The rig's server host runs the local service with the registration
// endpoint. On client host c2: Xvnc 1024x768 on 127.0.0.1 at the client's
// default VNC port with the viewers' fixed password, a known picture drawn
// on it (service/vnc/rkxdraw), and the far computer's tools/rkhost signed in
// with an account and an authorisation code. On client host c1: the
// application (app/ui/rokva) on a private X server (Xvfb), driven with
// xdotool: its first start registers an account; each run starts it anew
// (it signs in with that account), types the far number and the code, and
// quits it after the first frame. Every deployment value of the application
// and the library points into the rig. The direct viewer runs in this
// process from c2's namespace.
// Needs root (network namespaces), prosody, coturn, Xvnc, Xvfb, xdotool.
//
//   appconnect_bench [--c1 open|cone|sym] [--c2 open|cone|sym]
//                    [--loss PERCENT] [--delay MS] [RUNS]
//   (defaults: open hosts, no loss or delay, 5 runs)

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bench/benchtable.h"
#include "rkcore/src/rkcore/export/rkcore.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/privatex.h"
#include "testsupport/xwindow.h"

namespace {

using rkbench::Figure;
using rkbench::Median;
typedef std::chrono::steady_clock Clock;

// One of the accounts the rig's service always has.
const char kFarNumber[] = "bob";
const char kFarPassword[] = "bob-pass";
const char kFarCode[] = "314159";
const char kVncPassword[] = "530862";  // the one every viewer of the client presents
const int kVncPort = 1230;             // the client's default local VNC server port
const int kEncoding = 0;               // what the connect window asks for
const int kQuality = 2;                // "middle", the registered default

// Where the figures go: the viewer library prints lines of its own on
// standard output.
FILE* g_out = stdout;

double Ms(Clock::time_point since, Clock::time_point until) {
  return std::chrono::duration<double, std::milli>(until - since).count();
}

// The direct viewer's first frame (library threads; under g_lock).
std::mutex g_lock;
std::condition_variable g_changed;
int g_viewer = 0;  // the viewer being timed
bool g_framed = false;
Clock::time_point g_first;

void OnEvent(int, int, int, void*, void*) {}

void OnFrame(int id, void* rgb, int, int, int, int, int) {
  const Clock::time_point now = Clock::now();
  std::lock_guard<std::mutex> hold(g_lock);
  if (rgb != nullptr && id == g_viewer && !g_framed) {
    g_framed = true;
    g_first = now;
    g_changed.notify_all();
  }
}

// Runs a short program to its end (at most 30 s); true when it exited 0.
bool RunProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                std::string* out = nullptr) {
  rktest::PeerProcess p;
  if (!p.Start(argv, env))
    return false;
  const int status = p.Wait(30000);
  if (out != nullptr)
    *out = p.Output();
  return status == 0;
}

// What the runs share: the hosts, the application's display and settings.
struct Rig {
  std::string c1, c2;
  std::vector<std::string> app_env;  // for the application on c1
  std::vector<std::string> x_env;    // for xdotool on the application's display
  std::string rokva;
};

// command, run in the network namespace host.
std::vector<std::string> OnHost(const std::string& host,
                                const std::vector<std::string>& command) {
  std::vector<std::string> argv = {"ip", "netns", "exec", host};
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// The application's display, as xdotool on c1 reaches it.
rktest::XDisplay AppDisplay(const Rig& rig) { return {OnHost(rig.c1, {}), rig.x_env}; }

bool Xdo(const Rig& rig, const std::vector<std::string>& args) {
  std::vector<std::string> argv = OnHost(rig.c1, {"xdotool"});
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProgram(argv, rig.x_env);
}

// Starts the application on c1 and waits until it has signed in and shows
// its main window.
bool StartApp(const Rig& rig, rktest::PeerProcess* app) {
  // Its log goes to standard error; merged, so that the lines are read as
  // they come.
  if (!app->Start({"ip", "netns", "exec", rig.c1, "sh", "-c", "exec \"$0\" 2>&1", rig.rokva},
                  rig.app_env))
    return false;
  auto signed_in = [](const std::string& line) {
    return line.find("OnXmppStateCallback >> 3 ") != std::string::npos;
  };
  return app->WaitForLine(signed_in, 60000) >= 0 &&
         rktest::FocusXWindow(AppDisplay(rig), "Rokva个人版", 60000, nullptr);
}

// One connect through the application: the time from Return in the connect
// window to the first frame, or -1.
double AppConnect(const Rig& rig, std::string* why) {
  rktest::PeerProcess app;
  app.set_stop_grace_ms(10000);
  if (!StartApp(rig, &app)) {
    *why = "the application did not sign in: " + app.Output().substr(0, 2000);
    return -1;
  }
  const std::string connect_window = std::string("授权码验证－") + kFarNumber;
  std::string xdotool;
  if (!Xdo(rig, {"type", "--delay", "20", kFarNumber}) || !Xdo(rig, {"key", "Return"}) ||
      !rktest::FocusXWindow(AppDisplay(rig), connect_window, 60000, &xdotool) ||
      !Xdo(rig, {"type", "--delay", "20", kFarCode})) {
    *why = "xdotool found no connect window: " + xdotool;
    return -1;
  }
  const size_t from = app.Lines().size();
  const Clock::time_point pressed = Clock::now();
  if (!Xdo(rig, {"key", "Return"})) {
    *why = "xdotool could not press Return";
    return -1;
  }
  auto first_frame = [](const std::string& line) {
    return line.find("first frame ") != std::string::npos;
  };
  const int line = app.WaitForLine(first_frame, 90000, from);
  const Clock::time_point framed = Clock::now();
  if (line < 0) {
    const std::string out = app.Output();
    *why = "no frame came: " + out.substr(out.size() > 3000 ? out.size() - 3000 : 0);
    return -1;
  }
  // Quitting ends the session on both sides.
  app.Stop();
  return Ms(pressed, framed);
}

// One viewer straight to Xvnc on c2's loopback: rkvConnect to its first
// frame, or -1.
double DirectConnect(const Rig& rig) {
  std::unique_lock<std::mutex> hold(g_lock);
  g_framed = false;
  const Clock::time_point start = Clock::now();
  {
    // The viewer's thread, started here, and its socket stay in c2.
    talk_base::ScopedNetns in(rig.c2);
    const std::string host = "127.0.0.1:" + std::to_string(kVncPort);
    g_viewer = in.ok() ? rkvConnect(host.c_str(), kVncPassword, kEncoding, kQuality) : -1;
  }
  if (g_viewer <= 0)
    return -1;
  const bool framed =
      g_changed.wait_for(hold, std::chrono::seconds(20), [] { return g_framed; });
  const int id = g_viewer;
  g_viewer = 0;
  hold.unlock();
  rkvDisconnect(id);
  return framed ? Ms(start, g_first) : -1;
}

void Row(const std::string& name, double app, double direct) {
  fprintf(g_out, "%4s %12s %12s %8s\n", name.c_str(), Figure(app, "%.0f").c_str(),
         Figure(direct, "%.1f").c_str(),
         Figure(app > 0 && direct > 0 ? app / direct : -1, "%.1f").c_str());
  fflush(g_out);
}

}  // namespace

int main(int argc, char** argv) {
  talk_base::NetRig::Options options;
  int runs = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--c1" || arg == "--c2") && i + 1 < argc) {
      (arg == "--c1" ? options.c1 : options.c2) = argv[++i];
    } else if ((arg == "--loss" || arg == "--delay") && i + 1 < argc) {
      (arg == "--loss" ? options.loss_percent : options.delay_ms) = atoi(argv[++i]);
    } else if (!arg.empty() && isdigit(static_cast<unsigned char>(arg[0]))) {
      runs = std::max(1, atoi(arg.c_str()));
    } else {
      fprintf(stderr, "usage: %s [--c1 open|cone|sym] [--c2 open|cone|sym] "
              "[--loss PERCENT] [--delay MS] [RUNS]\n", argv[0]);
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  rktest::SetDirsFromProgram();
  const std::string bin = rktest::BinaryDir();
  Rig rig;
  rig.rokva = bin + "/app/ui/rokva";
  const std::string regdecode = bin + "/service/registration/regdecode";
  for (const std::string& program : {rig.rokva, regdecode, bin + "/tools/rkhost",
                                     bin + "/service/vnc/rkxdraw"}) {
    if (access(program.c_str(), X_OK) != 0) {
      fprintf(stderr, "%s is not built\n", program.c_str());
      return 2;
    }
  }

  // The service's script reads this from the environment: the registration
  // endpoint, which the application's first start needs.
  setenv("RK_SERVICE_REG_DECODER", regdecode.c_str(), 1);
  talk_base::RigService rs;
  if (rs.Start(options) != talk_base::NetRig::kUp) {
    fprintf(stderr, "the rig with the local service did not start (root, prosody and coturn "
            "needed):\n%s\n", rs.log().c_str());
    return 1;
  }
  const std::string reg_port = rs.service()->Setting("RK_SERVICE_REG_PORT");
  if (reg_port.empty()) {
    fprintf(stderr, "the registration endpoint did not start:\n%s\n", rs.log().c_str());
    return 1;
  }
  rig.c1 = rs.rig().host("c1")->netns;
  rig.c2 = rs.rig().host("c2")->netns;
  const std::string domain = rs.service()->domain();
  const std::string server = rs.xmpp_address().ipaddr().ToString();
  const std::string port = std::to_string(rs.xmpp_address().port());
  // Left alone, the library would look up the product's own STUN and relay
  // hosts, outside the rig.
  const std::vector<std::string> deployment = {"RK_CORE_STUN_HOST=" + server,
                                               "RK_CORE_RELAY_HOST=" + server};

  // The far computer's screen.
  char folder[] = "/tmp/rk_appconnect_bench.XXXXXX";
  if (mkdtemp(folder) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string run = folder;
  // Goes on every way out, after the programs that use it (declared later).
  struct Remove {
    std::string path;
    ~Remove() { RunProgram({"rm", "-rf", path}, {}); }
  } remove_run{run};
  rktest::PeerProcess xvnc, far, xvfb;
  if (!RunProgram({"x11vnc", "-storepasswd", kVncPassword, run + "/vncpasswd"}, {})) {
    fprintf(stderr, "x11vnc could not store the VNC password\n");
    return 1;
  }
  std::string display;
  if (xvnc.Start(OnHost(rig.c2, rktest::PrivateX({"Xvnc", "-displayfd", "1", "-geometry",
                  "1024x768", "-depth", "24", "-rfbport", std::to_string(kVncPort),
                  "-localhost", "-interface", "127.0.0.1", "-SecurityTypes", "VncAuth",
                  "-PasswordFile", run + "/vncpasswd", "-nolisten", "tcp", "-AlwaysShared",
                  "-noreset"}))))
    display = xvnc.ReadLine(20000);
  std::string drawn;
  if (display.empty() ||
      !RunProgram({"ip", "netns", "exec", rig.c2, bin + "/service/vnc/rkxdraw", "7",
                   run + "/screen.rgb"},
                  {"DISPLAY=:" + display}, &drawn)) {
    fprintf(stderr, "Xvnc did not start or show a picture in c2: %s\n",
            xvnc.Errors().substr(0, 500).c_str());
    return 1;
  }

  std::vector<std::string> far_env = deployment;
  if (!far.Start({"ip", "netns", "exec", rig.c2, bin + "/tools/rkhost", kFarNumber, domain,
                  "rk_m", kFarPassword, server, port},
                 far_env) ||
      far.WaitForLine(
          [](const std::string& line) { return line.rfind("state ENGINE_STATE_OPEN(", 0) == 0; },
          30000) < 0) {
    fprintf(stderr, "the far computer did not sign in on c2: %s\n",
            far.Output().substr(0, 800).c_str());
    return 1;
  }
  far.Send(std::string("setcode ") + kFarCode + "\n");

  // The application's display, and its settings folder, which keeps the
  // account its first start registers.
  std::string app_display;
  // On the application's host, where xdotool runs too: both reach it by
  // that host's own (abstract) socket.
  if (xvfb.Start(OnHost(rig.c1, rktest::PrivateX({"Xvfb", "-displayfd", "1", "-screen", "0",
                                                  "1600x1000x24", "-nolisten", "tcp",
                                                  "-noreset"}))))
    app_display = xvfb.ReadLine(30000);
  if (app_display.empty()) {
    fprintf(stderr, "Xvfb did not start: %s\n", xvfb.Errors().substr(0, 500).c_str());
    return 1;
  }
  const std::string config = run + "/app-config";
  if (mkdir(config.c_str(), 0700) != 0) {
    perror("mkdir");
    return 1;
  }
  rig.x_env = {"DISPLAY=:" + app_display};
  rig.app_env = {"DISPLAY=:" + app_display, "QT_QPA_PLATFORM=xcb", "XDG_CONFIG_HOME=" + config,
                 "XDG_RUNTIME_DIR=" + config, "LC_ALL=C.UTF-8",
                 "RK_APP_XMPP_SERVER=" + server + ":" + port, "RK_APP_XMPP_DOMAIN=" + domain,
                 "RK_APP_REG_URL=http://" + server + ":" + reg_port};
  rig.app_env.insert(rig.app_env.end(), deployment.begin(), deployment.end());

  // The direct viewer's library, in this process; its own lines go nowhere.
  const int figures = dup(1);
  if (figures >= 0 && (g_out = fdopen(figures, "w")) != nullptr)
    (void)!freopen("/dev/null", "w", stdout);
  else
    g_out = stdout;
  SetVNCCallback(&OnEvent, &OnFrame);
  Init(0);

  fprintf(g_out, "connect time of the desktop application across the network rig (c1 %s, c2 %s, "
         "loss %d%%, delay %d ms)\n", options.c1.c_str(), options.c2.c_str(),
         options.loss_percent, options.delay_ms);
  fprintf(g_out, "far desktop: Xvnc 1024x768 on c2 (%s); viewer: encoding %d, quality %d\n"
         "app = Return in the connect window to the application's first frame;\n"
         "direct = rkvConnect to Xvnc on c2's loopback to the first frame\n",
         drawn.empty() ? "a known picture" : drawn.substr(0, drawn.find('\n')).c_str(),
         kEncoding, kQuality);
  fprintf(g_out, "%4s %12s %12s %8s\n", "run", "app ms", "direct ms", "ratio");
  std::vector<double> app_ms, direct_ms;
  bool complete = true;
  for (int i = 1; i <= runs; ++i) {
    std::string why;
    const double app = AppConnect(rig, &why);
    if (app < 0) {
      fprintf(stderr, "run %d: %s\n", i, why.c_str());
      complete = false;
    }
    const double direct = DirectConnect(rig);
    complete = complete && direct >= 0;
    app_ms.push_back(app);
    direct_ms.push_back(direct);
    Row(std::to_string(i), app, direct);
  }
  Row("med", Median(app_ms), Median(direct_ms));

  Unint();
  far.Send("quit\n");
  far.Wait(10000);
  return complete ? 0 : 1;
}
