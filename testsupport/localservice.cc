/*
 * Starts a local service for a test by running a bash script from the source tree through a
 * PeerProcess. It then reads the KEY=VALUE lines the script prints to learn the port, domain and
 * server pid. The chosen part selects the script and its start and stop commands. The environment
 * carries port 0 and three test accounts, with the caller's entries appended after them.
 * RestartXmpp reruns the script with xmpp-restart and keeps each restart's process. Stop runs the
 * matching stop command and stops every process, and the destructor then removes the run folder.
 */
#include "testsupport/localservice.h"

#include <signal.h>
#include <stdlib.h>

#include <sstream>

#include "testsupport/realpeer.h"

namespace rktest {

namespace {

// Only a hung script reaches it: on a loaded machine each of prosodyctl's
// account registrations alone can take many seconds, and a minute was
// seen running out just as a healthy start printed its last line.
constexpr int kScriptTimeoutMs = 300000;

}  // namespace

LocalService::LocalService(const std::vector<std::string>& env) { Start(env, {}); }

LocalService::LocalService(const std::vector<std::string>& env,
                           const std::vector<std::string>& start_args,
                           const std::vector<std::string>& prefix)
    : prefix_(prefix) {
  Start(env, start_args);
}

LocalService::LocalService(Part part, const std::vector<std::string>& env,
                           const std::vector<std::string>& start_args,
                           const std::vector<std::string>& prefix)
    : part_(part), prefix_(prefix) {
  Start(env, start_args);
}

std::vector<std::string> LocalService::Command(bool start) const {
  std::vector<std::string> argv = prefix_;
  // The relay has a script of its own; the XMPP and STUN-only parts share local-service.sh and
  // differ by command.
  const std::string script =
      part_ == kRelayOnly ? "/scripts/relay-server.sh" : "/scripts/local-service.sh";
  const char* command = nullptr;
  switch (part_) {
    case kXmpp:
      command = start ? "start" : "stop";
      break;
    case kStunOnly:
      command = start ? "stun-start" : "stun-stop";
      break;
    case kRelayOnly:
      command = start ? "start" : "stop";
      break;
  }
  argv.insert(argv.end(), {"bash", SourceDir() + script, command, "--dir", dir_});
  return argv;
}

void LocalService::Start(const std::vector<std::string>& env,
                         const std::vector<std::string>& start_args) {
  dir_ = MakeRunFolder("rk_service");
  // Without a folder nothing is started, and only the log records why.
  if (dir_.empty()) {
    log_ = "no run folder\n";
    return;
  }
  std::vector<std::string> settings = {
      "RK_SERVICE_PORT=0",
      "RK_SERVICE_ACCOUNTS=alice:alice-pass bob:bob-pass carol:carol-pass"};
  // The caller's entries follow the two defaults in the list.
  settings.insert(settings.end(), env.begin(), env.end());
  settings_ = settings;
  // The script starts the service in the background and ends; the service
  // stays in the group the PeerProcess keeps.
  std::vector<std::string> argv = Command(true);
  argv.insert(argv.end(), start_args.begin(), start_args.end());
  if (!service_.Start(argv, settings)) {
    // With bash right after the prefix, argv[prefix_.size() + 1] is the script path and the
    // element after it is the command.
    log_ = "could not run " + argv[prefix_.size() + 1] + "\n";
    return;
  }
  group_ = service_.group();
  // Waits only for the script, which ends once the service runs in the background; its output and
  // errors go to the log either way.
  int status = service_.Wait(kScriptTimeoutMs);
  log_ = service_.Output() + service_.Errors();
  if (status != 0) {
    log_ += argv[prefix_.size() + 1] + " " + argv[prefix_.size() + 2] +
            " ended with " + std::to_string(status) + "\n";
    return;
  }
  // For example, with kStunOnly a line RK_SERVICE_STUN_PORT=40001 sets port_ to 40001, while
  // RK_SERVICE_PORT in the same output is not used as the port.
  const char* port_name = part_ == kStunOnly    ? "RK_SERVICE_STUN_PORT"
                          : part_ == kRelayOnly ? "RK_SERVICE_RELAY_UDP_PORT"
                                                : "RK_SERVICE_PORT";
  std::istringstream lines(service_.Output());
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    // Every line with '=' is kept in order for Setting; lines without one are dropped.
    values_.push_back(line);
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == port_name)
      port_ = atoi(value.c_str());
    else if (key == "RK_SERVICE_DOMAIN")
      domain_ = value;
    else if (key == "RK_SERVICE_PID")
      pid_ = atoi(value.c_str());
  }
}

LocalService::~LocalService() {
  Stop();
  RemoveFolder(dir_);
}

std::string LocalService::Setting(const std::string& name) const {
  for (const std::string& line : values_) {
    // Matches the name followed by '=' at the start of a line, so PORT does not match PORT2. The
    // first match wins, and an unknown name gives an empty string.
    if (line.compare(0, name.size() + 1, name + "=") == 0)
      return line.substr(name.size() + 1);
  }
  return "";
}

void LocalService::Kill() {
  // Only the server pid the script reported gets SIGKILL; nothing is waited for here.
  if (pid_ > 0)
    kill(pid_, SIGKILL);
}

bool LocalService::RestartXmpp() {
  // Refused for the relay and STUN parts, without a run folder, and while port_ is 0, which Stop
  // sets.
  if (part_ != kXmpp || dir_.empty() || port_ == 0)
    return false;
  std::vector<std::string> argv = prefix_;
  argv.insert(argv.end(), {"bash", SourceDir() + "/scripts/local-service.sh",
                           "xmpp-restart", "--dir", dir_});
  // The server stays in the script's group, which this object keeps.
  restarts_.push_back(std::make_unique<PeerProcess>());
  PeerProcess& restart = *restarts_.back();
  if (!restart.Start(argv, settings_)) {
    log_ += "could not run local-service.sh xmpp-restart\n";
    return false;
  }
  int status = restart.Wait(kScriptTimeoutMs);
  log_ += restart.Output() + restart.Errors();
  if (status != 0)
    return false;
  std::istringstream lines(restart.Output());
  std::string line;
  while (std::getline(lines, line)) {
    // Only the new server pid is taken; the port and domain from the first start stay.
    if (line.compare(0, 15, "RK_SERVICE_PID=") == 0)
      pid_ = atoi(line.c_str() + 15);
  }
  return true;
}

void LocalService::Stop() {
  // The stop script runs only when a run folder exists and the service process has a group.
  if (!dir_.empty() && service_.group() > 0) {
    PeerProcess stop;
    if (stop.Start(Command(false)))
      stop.Wait(kScriptTimeoutMs);
  }
  service_.Stop();
  for (auto& restart : restarts_)
    restart->Stop();
  // With port_ 0, a later RestartXmpp refuses.
  port_ = 0;
}

}  // namespace rktest
