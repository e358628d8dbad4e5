// The relay test server on its own: listens on the given address and ports
// (0: a free one), prints one line "ready ip=... udp=... tcp=... ssltcp=..."
// once it serves, and runs until SIGTERM or SIGINT.
//
//   rk_relay_server [--ip IP] [--udp-port N] [--tcp-port N]
//                   [--ssltcp-port N] [--mode normal|silent|refuse]
//                   [--answer-delay MS] [--no-lock]

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/ipaddress.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/relayserver_testutil.h"

namespace {

// Set only by OnSignal and read by the main loop, which ends once it becomes 1.
volatile sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

int Usage() {
  fprintf(stderr,
          "usage: rk_relay_server [--ip IP] [--udp-port N] [--tcp-port N] "
          "[--ssltcp-port N] [--mode normal|silent|refuse] "
          "[--answer-delay MS] [--no-lock]\n");
  return 2;
}

// Accepts only a whole decimal number from 0 to 65535. Empty text or trailing characters fail: for
// "80x", strtol stops at 'x', so *end is non-zero. 0 is accepted and asks for a free port.
bool ParsePort(const char* text, int* port) {
  char* end = nullptr;
  long value = strtol(text, &end, 10);
  if (!*text || *end || value < 0 || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ip_text = "127.0.0.1";
  int udp = 0, tcp = 0, ssltcp = 0;
  cricket::testing::RelayTestServer::Mode mode =
      cricket::testing::RelayTestServer::kNormal;
  bool lock = true;
  int answer_delay = 0;
  // Every option except --no-lock takes the following argument as its value. A missing value, an
  // unknown option or a bad value ends with Usage and status 2 before anything is opened.
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--no-lock") {
      lock = false;
      continue;
    }
    if (!value) return Usage();
    ++i;
    if (arg == "--ip") {
      ip_text = value;
    } else if (arg == "--udp-port") {
      if (!ParsePort(value, &udp)) return Usage();
    } else if (arg == "--tcp-port") {
      if (!ParsePort(value, &tcp)) return Usage();
    } else if (arg == "--ssltcp-port") {
      if (!ParsePort(value, &ssltcp)) return Usage();
    } else if (arg == "--answer-delay") {
      char* end = nullptr;
      long ms = strtol(value, &end, 10);
      // The same whole-number check as ParsePort, limited to 0 to 600000 ms.
      if (!*value || *end || ms < 0 || ms > 600000) return Usage();
      answer_delay = static_cast<int>(ms);
    } else if (arg == "--mode") {
      std::string m = value;
      if (m == "normal") mode = cricket::testing::RelayTestServer::kNormal;
      else if (m == "silent") mode = cricket::testing::RelayTestServer::kSilent;
      else if (m == "refuse") mode = cricket::testing::RelayTestServer::kRefuse;
      else return Usage();
    } else {
      return Usage();
    }
  }
  talk_base::IPAddress ip;
  // The address is checked before any socket exists, so a bad --ip exits with status 2 rather than
  // 1.
  if (!talk_base::IPFromString(ip_text, &ip)) {
    fprintf(stderr, "rk_relay_server: bad address '%s'\n", ip_text.c_str());
    return 2;
  }

  signal(SIGTERM, OnSignal);
  signal(SIGINT, OnSignal);

  talk_base::PhysicalSocketServer ss;
  talk_base::Thread thread(&ss);
  talk_base::BasicPacketSocketFactory factory(&ss);
  cricket::testing::RelayTestServer server(&ss, &factory, "", ip, udp, tcp,
                                           ssltcp);
  // ok() is false when a listener could not be set up, and the program exits with 1 before
  // printing "ready".
  if (!server.ok()) {
    fprintf(stderr, "rk_relay_server: cannot listen (a port is taken?)\n");
    return 1;
  }
  server.set_mode(mode);
  server.set_grant_lock(lock);
  server.set_answer_delay(&thread, answer_delay);
  // The ports are read back from the server's addresses, so a requested port 0 is printed as the
  // port actually bound.
  printf("ready ip=%s udp=%d tcp=%d ssltcp=%d\n", ip_text.c_str(),
         server.udp_address().port(), server.tcp_address().port(),
         server.ssltcp_address().port());
  fflush(stdout);

  // Signals interrupt the wait; the flag ends the loop.
  while (!g_stop) {
    // Each turn first dispatches every queued message without waiting. These include the
    // answer-delay messages posted to this thread. It then waits at most 500 ms for socket events.
    talk_base::Message msg;
    while (thread.Get(&msg, 0)) thread.Dispatch(&msg);
    ss.Wait(500, true);
  }
  return 0;
}
