#pragma once

// The command-line host program (tools/rkhost) as a client process of its
// own for the tests of the exported interface: commands go to its standard
// input, its output lines are waited for with bounded waits. It runs under
// the test-support launcher, so it ends with the test; the local service is
// the test-support one. Also the VNC test server for the exported viewer.

#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "testsupport/localservice.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace rktest {

class Host {
 public:
  // Signs `user` in to the service as `resource`; env: extra "NAME=value"
  // settings for the program.
  Host(const LocalService& service, const std::string& user,
       const std::string& resource, const std::string& password,
       const std::vector<std::string>& env = {})
      : Host(service.domain(), std::to_string(service.port()), user, resource,
             password, env) {}
  // Against any server on 127.0.0.1 at `port`; the host's own log (its
  // standard error) goes to the file `log_path` when one is given.
  Host(const std::string& domain, const std::string& port,
       const std::string& user, const std::string& resource,
       const std::string& password, const std::vector<std::string>& env,
       const std::string& log_path = "") {
    Start({}, "rkhost", domain, "127.0.0.1", port, user, resource, password,
          env, log_path);
  }
  // Elsewhere: started through `prefix` (the words that start a program in
  // a network test host, "ip netns exec NAMESPACE"), as `program` of the
  // build's tools folder (rkhost or rkhost_static), against the server at
  // server_ip:port; env: extra "NAME=value" settings.
  Host(const std::vector<std::string>& prefix, const std::string& program,
       const std::string& domain, const std::string& server_ip,
       const std::string& port, const std::string& user,
       const std::string& resource, const std::string& password,
       const std::vector<std::string>& env = {}) {
    Start(prefix, program, domain, server_ip, port, user, resource, password,
          env, "");
  }

  void Send(const std::string& line) { process_.Send(line + "\n"); }

  // The index of the first line at or after `from` that satisfies match, or
  // -1 after timeout_ms.
  int WaitFor(const std::function<bool(const std::string&)>& match,
              int timeout_ms, size_t from = 0) {
    return process_.WaitForLine(match, timeout_ms, from);
  }
  int WaitForPrefix(const std::string& prefix, int timeout_ms,
                    size_t from = 0) {
    return WaitFor(
        [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; },
        timeout_ms, from);
  }
  int WaitForText(const std::string& text, int timeout_ms, size_t from = 0) {
    return WaitFor(
        [&](const std::string& l) { return l.find(text) != std::string::npos; },
        timeout_ms, from);
  }
  std::vector<std::string> Lines() { return process_.Lines(); }
  std::string Line(int index) { return process_.Line(index); }
  size_t Count() { return process_.Lines().size(); }
  pid_t pid() const { return process_.pid(); }
  // The peak resident set of the host process so far, in KiB (VmHWM); -1
  // when it cannot be read.
  long PeakRssKib() const {
    std::ifstream file("/proc/" + std::to_string(pid()) + "/status");
    std::string status((std::istreambuf_iterator<char>(file)),
                       std::istreambuf_iterator<char>());
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + 6);
  }
  // The descriptors the host process has open now; -1 when they cannot be
  // counted.
  int OpenDescriptors() const {
    DIR* dir = opendir(("/proc/" + std::to_string(pid()) + "/fd").c_str());
    if (dir == nullptr)
      return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
      count += entry->d_name[0] != '.';
    closedir(dir);
    return count;
  }
  std::string Output() const { return process_.Output(); }
  std::string Errors() const { return process_.Errors(); }

  // Sends quit and waits (bounded) for the exit: the exit code, or -1 when
  // it did not end in time.
  int Quit(int timeout_ms = 60000) {
    Send("quit");
    return process_.Wait(timeout_ms);
  }

 private:
  void Start(const std::vector<std::string>& prefix, const std::string& program,
             const std::string& domain, const std::string& server_ip,
             const std::string& port, const std::string& user,
             const std::string& resource, const std::string& password,
             const std::vector<std::string>& env,
             const std::string& log_path) {
    std::vector<std::string> argv = prefix;
    if (!log_path.empty()) {
      argv.insert(argv.end(),
                  {"sh", "-c", "exec \"$@\" 2>\"$RK_HOST_LOG\"", "sh"});
    }
    argv.insert(argv.end(), {BinaryDir() + "/tools/" + program, user, domain,
                             resource, password, server_ip, port});
    std::vector<std::string> settings = env;
    if (!log_path.empty())
      settings.push_back("RK_HOST_LOG=" + log_path);
    process_.Start(argv, settings);
  }

  PeerProcess process_;
};

// Starts the VNC test server (service/vnc/rkvnctestserver) with args under
// server; its RFB port, or 0 when it did not start.
inline int StartVncTestServer(PeerProcess* server,
                              const std::vector<std::string>& args) {
  std::vector<std::string> argv = {BinaryDir() + "/service/vnc/rkvnctestserver"};
  argv.insert(argv.end(), args.begin(), args.end());
  int rfb = 0, control = 0;
  if (!server->Start(argv) ||
      sscanf(server->ReadLine(60000).c_str(), "rfb %d control %d", &rfb,
             &control) != 2)
    return 0;
  return rfb;
}

}  // namespace rktest
