#pragma once
// Hosts made of network namespaces for tests that need real networks between
// their peers (NATs, loss, delay, blocked paths): scripts/netrig.sh builds
// them, and they go when the object goes, when the test fails, and when the
// test process is killed (a guard process removes them as soon as the test's
// end of its input pipe closes; it runs in a session of its own, so what
// stops the test's process groups never cuts its teardown short). Call from
// the test's thread.
//
// The hosts: "srv" (the server host), "c1" and "c2" (the clients), "wan" (the
// core router) and, for a client behind a NAT, "nat1"/"nat2"; see
// scripts/netrig.sh for the addresses.

#include <sys/types.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "talk/base/ipaddress.h"
#include "talk/base/netpeer_testutil.h"
#include "testsupport/realpeer.h"

namespace talk_base {

class NetRig {
 public:
  struct Options {
    // How each client reaches the outside: "open", "cone" or "sym".
    std::string c1 = "open";
    std::string c2 = "open";
    // What the core router drops between the client sides: "none", "udp",
    // "tcp", "direct" (everything) or "relayonly" (everything, and every UDP
    // packet of either side, to the server too).
    std::string block = "none";
    int loss_percent = 0;  // of everything the core router forwards
    int delay_ms = 0;      // added to everything the core router forwards
  };
  struct Host {
    std::string netns;      // the namespace's name
    IPAddress address;      // the host's own address
    IPAddress outside;      // where the server sees it (its NAT's address)
  };
  enum Result { kUp, kRefused, kFailed };

  NetRig();
  ~NetRig();
  NetRig(const NetRig&) = delete;
  NetRig& operator=(const NetRig&) = delete;

  // Builds the hosts; kRefused where the system forbids namespaces,
  // kFailed on any other failure (log() says why).
  Result Start(const Options& options);
  // Removes the hosts now (also done when the object goes).
  void Stop();
  // Changes what the core router drops between the client sides (a value
  // of Options::block) while the hosts run: an outage of the path between
  // the clients, with the server still reachable, and its end. False (log()
  // says why) when the rig refused it.
  bool SetBlock(const std::string& block);
  // Removes client host `host`'s ("c1" or "c2") default route, or puts it
  // back, while the hosts run: an outage of the host's own network, where
  // every send off its own link is refused at once with ENETUNREACH
  // instead of vanishing on the way, and its end. False (log() says why)
  // when the rig refused it.
  bool SetDefaultRoute(const std::string& host, bool present);

  // Null for a host this rig does not have.
  const Host* host(const std::string& name) const;
  // Runs a shell command inside a host; its standard output and error.
  std::string Exec(const std::string& host, const std::string& command,
                   int* status);
  // What starts a program inside a host: "ip netns exec NAMESPACE".
  std::string ExecPrefix(const std::string& host) const;
  const std::string& log() const { return log_; }
  // The process that started the guard and stops its group when this
  // process dies (for tests of the teardown that follows); -1 before Start.
  pid_t guard_keeper() const { return guard_.group(); }

 private:
  std::string Script(const std::string& args, int* status);

  std::string prefix_;
  PeerProcess guard_;
  std::map<std::string, Host> hosts_;
  std::string log_;
};

// Moves the calling thread into a host's namespace while the object lives:
// sockets the thread makes meanwhile belong to that host, and keep doing so
// afterwards.
class ScopedNetns {
 public:
  explicit ScopedNetns(const std::string& netns);
  ~ScopedNetns();
  ScopedNetns(const ScopedNetns&) = delete;
  ScopedNetns& operator=(const ScopedNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int saved_ = -1;
  bool ok_ = false;
};

}  // namespace talk_base

// Ends the test unless `result` (of NetRig::Start or alike) is kUp: where
// the system refuses namespaces the test is skipped (and fails under CI,
// which must run it); any other failure fails the test with `log`.
#define RK_REQUIRE_NETRIG_UP(result, log)                                \
  do {                                                                   \
    ::talk_base::NetRig::Result rk_rig_result = (result);                \
    RK_REQUIRE_PEER(rk_rig_result != ::talk_base::NetRig::kRefused,     \
                    "network namespaces refused (needs root): " +       \
                        std::string(log));                               \
    ASSERT_EQ(::talk_base::NetRig::kUp, rk_rig_result) << (log);         \
  } while (0)

// Starts `rig` with `options`, as above.
#define RK_START_NETRIG(rig, options) \
  RK_REQUIRE_NETRIG_UP((rig).Start(options), (rig).log())
