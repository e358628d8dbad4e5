/*
 * Runs the project's local-service script against a fresh temporary directory. The constructor
 * creates the directory, runs "start --port 0" and reads KEY=VALUE lines for the port, domain and
 * process id. Stop runs "stop", and the destructor stops the service and deletes the directory.
 * Every script output is appended to the log.
 */
#include "talk/xmpp/localservice_testutil.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <cstdio>
#include <sstream>
#include <vector>

namespace buzz {
namespace testing {

LocalService::LocalService() {
  // scripts/test.sh names a folder for the run, to stop whatever a killed
  // test leaves behind.
  const char* base = getenv("RK_SERVICE_TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") +
                        "/rk_service_XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer
  // rather than the string's own storage.
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back('\0');
  // On failure dir_ stays empty and port_ stays 0, so running() is false and both Stop and the
  // destructor do nothing.
  if (!mkdtemp(dir.data())) return;
  dir_ = dir.data();
  std::istringstream lines(Script("start --port 0"));
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    // Lines without '=' are other script output and are skipped. For "RK_SERVICE_PORT=5222" the
    // key is RK_SERVICE_PORT and the port becomes 5222.
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "RK_SERVICE_PORT") port_ = atoi(value.c_str());
    if (key == "RK_SERVICE_DOMAIN") domain_ = value;
    if (key == "RK_SERVICE_PID") pid_ = atoi(value.c_str());
  }
}

LocalService::~LocalService() {
  if (dir_.empty()) return;
  Stop();
  if (system(("rm -rf '" + dir_ + "'").c_str()) != 0) log_ += "rm failed\n";
}

std::string LocalService::Script(const std::string& command) {
  const char* source = getenv("RK_SOURCE_DIR");
  std::string cmd = "bash '" + std::string(source ? source : ".") +
                    "/scripts/local-service.sh' " + command + " --dir '" +
                    dir_ + "' 2>&1";
  std::string output;
  FILE* pipe = popen(cmd.c_str(), "r");
  // If the pipe cannot be opened, the result is empty and nothing is logged.
  if (!pipe) return output;
  char buf[1024];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), pipe)) > 0) output.append(buf, n);
  pclose(pipe);
  // Both streams are logged, because stderr is redirected into the pipe.
  log_ += output;
  return output;
}

void LocalService::Kill() {
  // pid_ stays 0 unless the start output named one, and Kill then does nothing. Kill leaves port_
  // as it was.
  if (pid_ > 0) kill(pid_, SIGKILL);
}

void LocalService::Stop() {
  if (dir_.empty()) return;
  Script("stop");
  // Zeroing the port makes running() report false after the stop.
  port_ = 0;
}

}  // namespace testing
}  // namespace buzz
