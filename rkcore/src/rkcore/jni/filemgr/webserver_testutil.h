#pragma once
// Fixtures for the web server's tests: a server on a loopback port of the
// system's choice that records its log lines, raw HTTP exchanges over
// loopback sockets, and small file helpers.

#include <stdint.h>

#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "testsupport/loopbacklistener.h"

namespace webserver {

// One server for one test; stopped when the object goes. Runs on the test's
// thread; the handler and the log run on server threads.
class TestServer {
 public:
  TestServer() {}
  ~TestServer() { Stop(); }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Options as name, value pairs; "listening_ports" defaults to
  // "127.0.0.1:0" (read back with port()). False when mg_start failed.
  bool Start(const std::vector<std::string>& options);
  void Stop();

  mg_context* ctx() const { return ctx_; }
  int port() const { return port_; }
  // Log lines so far (MG_EV_LOG), and whether one contains text.
  std::vector<std::string> logs();
  bool Logged(const std::string& text);

  // Called for every event before the log is recorded; its result is the
  // callback's result.
  std::function<void*(mg_event, mg_connection*, const mg_request_info*)>
      handler;

 private:
  static void* Callback(mg_event event, mg_connection* conn,
                        const mg_request_info* info);

  mg_context* ctx_ = nullptr;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> logs_;
};

// The local port of a listening socket of ctx (the first in its list).
int ListeningPort(mg_context* ctx);

// A connected TCP socket to 127.0.0.1:port (receive time-out timeout_ms), or
// -1.
using rktest::ConnectLoopback;
bool SendAll(int fd, const std::string& data);
// Reads until the peer closes, a read fails or the time-out passes.
std::string ReadAll(int fd);
// Sends request on a new connection and reads the answer until the server
// closes it; timeout_ms bounds each read and write, for a hung server only.
std::string Exchange(int port, const std::string& request,
                     int timeout_ms = 30000);

// The status code of the first status line in a reply, or 0.
int StatusOf(const std::string& reply);
// The value of the first header of that name in a reply head, or "".
std::string HeaderOf(const std::string& reply, const std::string& name);
// The bytes after the first blank line.
std::string BodyOf(const std::string& reply);

bool WriteFile(const std::string& path, const std::string& data);
std::string ReadFile(const std::string& path);

// The names in a folder, hidden ones included ("." and ".." left out).
std::set<std::string> FolderEntries(const std::string& folder);
// The size of the largest regular file in a folder (ending in '/'), 0 when
// there is none.
int64_t LargestFileIn(const std::string& folder);

// Shell-quotes a text for RunTool command lines.
std::string Quote(const std::string& text);

// Open descriptors of this process.
int CountOpenFds();

}  // namespace webserver
