#pragma once
// The local stand-in for the service (scripts/local-service.sh: prosody with
// the project's configuration and module, and whatever else the script
// starts) for one test, on free loopback ports in a fresh run folder under
// RK_SERVICE_TMPDIR. Everything it starts runs in one process group kept by
// a PeerProcess, so it stops when the object goes, when the test fails, and
// when the test process is killed. Accounts: alice / "alice-pass",
// bob / "bob-pass", carol / "carol-pass" on the domain "rokva.test".

#include <memory>
#include <string>
#include <vector>

#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace rktest {

class LocalService {
 public:
  // What the object runs.
  enum Part {
    kXmpp,       // the XMPP server (and, with --with-stun or --with-relay,
                 // those servers too): local-service.sh start
    kStunOnly,   // the STUN server alone: local-service.sh stun-start
    kRelayOnly,  // the relay test server alone: relay-server.sh start
  };

  // env: extra "NAME=value" settings for the script (RK_SERVICE_* values).
  explicit LocalService(const std::vector<std::string>& env = {});
  // The same with extra arguments for the script's "start" (--with-stun,
  // --with-relay), run through `prefix`: the words that start a program
  // elsewhere, such as a network test host's "ip netns exec NAMESPACE"
  // (give RK_SERVICE_IP and RK_SERVICE_STUN_HOST of that host in env).
  LocalService(const std::vector<std::string>& env,
               const std::vector<std::string>& start_args,
               const std::vector<std::string>& prefix);
  // One part of the service, started and stopped the same way.
  LocalService(Part part, const std::vector<std::string>& env,
               const std::vector<std::string>& start_args,
               const std::vector<std::string>& prefix);
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // False when the service did not come up; `log()` then says why.
  bool running() const { return port_ != 0; }
  // The XMPP server's port; for a part alone, the STUN server's or the relay
  // server's UDP port (Setting() has the others).
  int port() const { return port_; }
  const std::string& domain() const { return domain_; }
  // The XMPP server's process, and the process group of all the service.
  int pid() const { return pid_; }
  int group() const { return group_; }
  // The script's output so far (and, after a failed start, its errors).
  const std::string& log() const { return log_; }
  // Any other "NAME=value" line the script printed (empty when none).
  std::string Setting(const std::string& name) const;

  // Kills the XMPP server at once: its connections drop without a word.
  void Kill();
  // Starts the XMPP server again (after Kill, or stopping it first) on the
  // same port with the same accounts and records; pid() becomes the new
  // server's. The other parts keep running. False (log() says why) when it
  // did not come up. The new server runs in a group of its own, kept and
  // ended like the first.
  bool RestartXmpp();
  // The orderly stop of the project's script, then the group's.
  void Stop();

 private:
  void Start(const std::vector<std::string>& env,
             const std::vector<std::string>& start_args);
  // The script and its command for starting (true) or stopping the part.
  std::vector<std::string> Command(bool start) const;

  Part part_ = kXmpp;
  std::vector<std::string> prefix_;
  std::vector<std::string> settings_;  // the script's environment
  PeerProcess service_;  // the group: the start script and what it left
  std::vector<std::unique_ptr<PeerProcess>> restarts_;  // likewise
  std::string dir_;
  std::string log_;
  std::string domain_;
  std::vector<std::string> values_;
  int port_ = 0;
  int pid_ = 0;
  int group_ = 0;
};

}  // namespace rktest

// Ends the test when the local service is not there (prosody missing): a
// failure under CI, a skip otherwise.
#define RK_REQUIRE_LOCAL_SERVICE() RK_REQUIRE_PROGRAM("prosody")
