#include "talk/p2p/base/stunserver_testutil.h"

#include <stdlib.h>

#include <sstream>
#include <vector>

#include "talk/base/netpeer_testutil.h"
#include "talk/base/tool_testutil.h"

namespace cricket {
namespace testing {

LocalStunServer::LocalStunServer() { Start(); }

LocalStunServer::LocalStunServer(const std::string& run_prefix,
                                 const std::string& host)
    : run_prefix_(run_prefix), listen_host_(host) {
  Start();
}

void LocalStunServer::Start() {
  // scripts/test.sh names a folder for the run, to stop whatever a killed
  // test leaves behind.
  const char* base = getenv("RK_SERVICE_TMPDIR");
  std::string pattern =
      std::string(base && *base ? base : "/tmp") + "/rk_stun_XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  if (!mkdtemp(dir.data())) {
    log_ = "mkdtemp failed";
    return;
  }
  dir_ = dir.data();
  std::istringstream lines(Script("stun-start --stun-port 0"));
  std::string line;
  int port = 0;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "RK_SERVICE_STUN_HOST") host_ = value;
    if (key == "RK_SERVICE_STUN_PORT") port = atoi(value.c_str());
  }
  if (!host_.empty()) port_ = port;
}

LocalStunServer::~LocalStunServer() {
  if (dir_.empty()) return;
  Script("stun-stop");
  if (system(("rm -rf '" + dir_ + "'").c_str()) != 0) log_ += "rm failed\n";
}

bool LocalStunServer::Available() {
  return talk_base::HaveProgram("turnserver");
}

std::string LocalStunServer::Script(const std::string& command) {
  std::string env;
  if (!listen_host_.empty())
    env = run_prefix_ + " env RK_SERVICE_STUN_HOST=" + listen_host_ + " ";
  std::string cmd = env + "bash '" + talk_base::SourceDir() +
                    "/scripts/local-service.sh' " + command + " --dir '" +
                    dir_ + "' 2>&1";
  int status = 0;
  std::string output = talk_base::RunTool(cmd, "", &status);
  log_ += output;
  return output;
}

}  // namespace testing
}  // namespace cricket
