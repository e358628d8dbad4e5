#include "talk/base/netrig_testutil.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <sstream>

#include "talk/base/tool_testutil.h"

namespace talk_base {

namespace {

std::string Quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace

NetRig::NetRig() {
  // One prefix per process and rig: parallel tests never share a host.
  static std::atomic<int> next(0);
  prefix_ = "rk" + std::to_string(getpid()) + "_" + std::to_string(next++);
}

NetRig::~NetRig() { Stop(); }

std::string NetRig::Script(const std::string& args, int* status) {
  std::string command = "{ bash " + Quote(SourceDir() + "/scripts/netrig.sh") +
                        " " + args + " 2>&1; }";
  std::string output = RunTool(command, "", status);
  log_ += output;
  return output;
}

NetRig::Result NetRig::Start(const Options& options) {
  Stop();
  // The guard first: whatever "up" builds goes even if the test dies while
  // it runs. setsid forks it into a session of its own, so it neither gets
  // the signals with which its keeper stops the keeper's group nor dies with
  // the keeper: when this process dies, the keeper ends after its grace, and
  // the guard's teardown goes on however long the hosts take to go. The end
  // of its input is what ends it. Once it says it is guarding, it is out of
  // the keeper's reach.
  if (!guard_.Start({"setsid", "--fork", "--wait", "bash",
                     SourceDir() + "/scripts/netrig.sh", "guard", prefix_}) ||
      guard_.WaitForLine([](const std::string& l) { return l == "guarding"; },
                         60000) < 0) {
    log_ += "cannot start the guard: " + guard_.Errors() + "\n";
    guard_.Stop();
    return kFailed;
  }
  std::ostringstream args;
  args << "up " << prefix_ << " --c1 " << Quote(options.c1) << " --c2 "
       << Quote(options.c2) << " --block " << Quote(options.block)
       << " --loss " << options.loss_percent << " --delay "
       << options.delay_ms;
  int status = -1;
  std::istringstream lines(Script(args.str(), &status));
  if (status == 3)
    return kRefused;
  if (status != 0)
    return kFailed;
  std::string line;
  bool ready = false;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string kind, name, netns, address, outside;
    words >> kind >> name >> netns >> address >> outside;
    if (kind == "ready")
      ready = true;
    if (kind != "host")
      continue;
    Host h;
    h.netns = netns;
    if (!IPFromString(address, &h.address) ||
        !IPFromString(outside, &h.outside)) {
      log_ += "bad host line: " + line + "\n";
      return kFailed;
    }
    hosts_[name] = h;
  }
  return ready ? kUp : kFailed;
}

void NetRig::Stop() {
  if (hosts_.empty() && !guard_.running())
    return;
  int status = -1;
  Script("down " + prefix_, &status);
  hosts_.clear();
  guard_.Stop();
}

bool NetRig::SetBlock(const std::string& block) {
  if (hosts_.empty())
    return false;
  int status = -1;
  Script("block " + prefix_ + " " + Quote(block), &status);
  return status == 0;
}

bool NetRig::SetDefaultRoute(const std::string& host, bool present) {
  if (hosts_.empty())
    return false;
  int status = -1;
  Script("route " + prefix_ + " " + Quote(host) + (present ? " on" : " off"),
         &status);
  return status == 0;
}

const NetRig::Host* NetRig::host(const std::string& name) const {
  auto it = hosts_.find(name);
  return it == hosts_.end() ? nullptr : &it->second;
}

std::string NetRig::ExecPrefix(const std::string& name) const {
  const Host* h = host(name);
  return h ? "ip netns exec " + h->netns : "false";
}

std::string NetRig::Exec(const std::string& name, const std::string& command,
                         int* status) {
  return RunTool("{ " + ExecPrefix(name) + " sh -c " + Quote(command) +
                     " 2>&1; }",
                 "", status);
}

ScopedNetns::ScopedNetns(const std::string& netns) {
  saved_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  int target = open(("/var/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
  if (saved_ >= 0 && target >= 0)
    ok_ = setns(target, CLONE_NEWNET) == 0;
  if (target >= 0)
    close(target);
}

ScopedNetns::~ScopedNetns() {
  if (saved_ < 0)
    return;
  if (ok_ && setns(saved_, CLONE_NEWNET) != 0)
    abort();  // the thread would stay in a namespace about to go
  close(saved_);
}

}  // namespace talk_base
