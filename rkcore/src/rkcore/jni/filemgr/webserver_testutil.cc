/*
 * Test fixtures for the web server. TestServer starts a server through mg_start with its static
 * Callback, which appends each MG_EV_LOG text to logs_ under mutex_ and then passes the event to
 * the optional handler. logs() copies that list under the same lock, so the test thread can read
 * it while server threads add to it. Exchange connects to the chosen port, sends a raw request
 * with SendAll and reads with ReadAll until the connection ends; StatusOf, HeaderOf and BodyOf
 * then split the reply. The rest are file, folder, quoting and descriptor-count helpers.
 */
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace webserver {

bool TestServer::Start(const std::vector<std::string>& options) {
  // A second Start first ends the context of the earlier one.
  Stop();
  std::vector<std::string> opts = options;
  bool has_ports = false;
  // Names sit at even indexes only; a trailing name without a value is not looked at. "p" counts
  // as a ports option too.
  for (size_t i = 0; i + 1 < opts.size(); i += 2) {
    if (opts[i] == "listening_ports" || opts[i] == "p") has_ports = true;
  }
  if (!has_ports) {
    opts.push_back("listening_ports");
    opts.push_back("127.0.0.1:0");
  }
  std::vector<const char*> argv;
  for (const std::string& o : opts) argv.push_back(o.c_str());
  // mg_start wants a null-terminated array; the pointers stay valid because opts outlives the
  // call.
  argv.push_back(nullptr);
  ctx_ = mg_start(&TestServer::Callback, this, argv.data());
  if (ctx_ == nullptr) return false;
  // With port 0 the system picks the port, so it is read back from the context.
  port_ = ListeningPort(ctx_);
  mg_set_io_timeout(ctx_, 5000);
  return true;
}

void TestServer::Stop() {
  if (ctx_ != nullptr) mg_stop(ctx_);
  ctx_ = nullptr;
}

std::vector<std::string> TestServer::logs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

bool TestServer::Logged(const std::string& text) {
  for (const std::string& line : logs()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

void* TestServer::Callback(mg_event event, mg_connection* conn,
                           const mg_request_info* info) {
  TestServer* self = static_cast<TestServer*>(info->callback_data);
  if (event == MG_EV_LOG) {
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->logs_.push_back(info->log_text);
  }
  // With no handler set, the callback returns nullptr.
  return self->handler ? self->handler(event, conn, info) : nullptr;
}

int ListeningPort(mg_context* ctx) { return listening_port(ctx); }

bool SendAll(int fd, const std::string& data) {
  // With no stream and no TLS session, push writes to fd; success means every byte was reported
  // written.
  return push(nullptr, fd, nullptr, data.data(),
              static_cast<int64_t>(data.size())) ==
         static_cast<int64_t>(data.size());
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    int n = static_cast<int>(recv(fd, buf, sizeof(buf), 0));
    // A signal to the test process (the server's exec children end and
    // report) interrupts the read; it is not the end of the reply.
    if (n < 0 && errno == EINTR)
      continue;
    // Zero means the peer closed; any other failure, such as the receive time-out, ends the read
    // with what arrived so far.
    if (n <= 0)
      return out;
    out.append(buf, n);
  }
}

std::string Exchange(int port, const std::string& request, int timeout_ms) {
  int fd = ConnectLoopback(port, timeout_ms);
  if (fd < 0) return "";
  std::string reply;
  if (SendAll(fd, request)) reply = ReadAll(fd);
  close(fd);
  return reply;
}

int StatusOf(const std::string& reply) {
  int status = 0;
  // %*s skips the version, so "HTTP/1.1 404 Not Found" gives 404; a reply that does not match
  // gives 0.
  if (sscanf(reply.c_str(), "HTTP/%*s %d", &status) != 1) return 0;
  return status;
}

std::string HeaderOf(const std::string& reply, const std::string& name) {
  size_t end = reply.find("\r\n\r\n");
  // With no blank line, end is npos and the whole reply is taken as the head.
  std::string head = reply.substr(0, end);
  std::istringstream lines(head);
  std::string line;
  while (std::getline(lines, line)) {
    // getline splits on '\n' only, so the '\r' of each CRLF is dropped here.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
      // Spaces after the colon are skipped: "Content-Length: 12" yields "12".
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? "" : line.substr(v);
    }
  }
  return "";
}

std::string BodyOf(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  // The 4 skips the blank line's CRLFCRLF.
  return end == std::string::npos ? "" : reply.substr(end + 4);
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::set<std::string> FolderEntries(const std::string& folder) {
  std::set<std::string> names;
  DIR* d = opendir(folder.c_str());
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  closedir(d);
  return names;
}

int64_t LargestFileIn(const std::string& folder) {
  int64_t largest = 0;
  for (const std::string& name : FolderEntries(folder)) {
    struct stat st;
    // Names are joined to folder without a separator, so folder must end in '/'.
    if (stat((folder + name).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        st.st_size > largest)
      largest = st.st_size;
  }
  return largest;
}

std::string Quote(const std::string& text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'') {
      // Closes the quote, adds an escaped quote and reopens: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

namespace {
int CountEntries(const char* folder) {
  DIR* d = opendir(folder);
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(d)) {
    // Skipping every name that starts with '.' also drops "." and "..".
    if (e->d_name[0] != '.') n++;
  }
  closedir(d);
  return n;
}
}  // namespace

// The open directory stream is itself listed in /proc/self/fd, so one is subtracted; a failed
// opendir gives -2.
int CountOpenFds() { return CountEntries("/proc/self/fd") - 1; }

}  // namespace webserver
