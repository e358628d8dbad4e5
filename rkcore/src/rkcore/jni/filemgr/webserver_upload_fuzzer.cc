// libFuzzer target: an upload as a peer sends it through the file manager's
// tunnel. The server runs once, in this process, on a loopback port, and
// stores every PUT body with mg_recv_file; each input is the head after the
// request line and the body ("Content-Length: 5\r\n\r\nhello"), sent on a
// fresh connection whose sending side then closes. The server must close
// within 10 s, any answer must begin with a status line, and nothing it
// does may fault (ASan and UBSan watch its threads too). A system call that a
// signal interrupts (libFuzzer's own timer sends them) is repeated, not taken
// for the server's fault; the scratch folder goes when the run ends.

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "talk/base/fileutils.h"
#include "talk/base/pathutils.h"
#include "talk/placefile/placefile.h"

namespace {

std::string g_dir;
std::string g_target;
mg_context* g_ctx = nullptr;

void* OnEvent(mg_event event, mg_connection* conn, const mg_request_info* ri) {
  if (event == MG_EV_NEW_REQUEST && strcmp(ri->uri, "/put") == 0) {
    mg_recv_file(conn, g_target.c_str());
    return conn;
  }
  return event == MG_EV_LOG ? conn : nullptr;  // quiet
}

int g_port = 0;

int ListeningPortOf(mg_context* ctx) {
  if (ctx->listeners == nullptr) return 0;
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getsockname(ctx->listeners->fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return 0;
  return ntohs(addr.sin_port);
}

// At exit: the server first (its workers may still be writing), then its
// folder.
void StopServer() {
  if (g_ctx != nullptr) mg_stop(g_ctx);
  g_ctx = nullptr;
  if (!g_dir.empty())
    talk_base::Filesystem::DeleteFolderAndContents(talk_base::Pathname(g_dir));
}

// A stored body is put in place without flushing it to the disk: what is
// fuzzed is the server, and a disk flush per input would slow the run by
// orders of magnitude.
class NoFlushSteps : public talk_base::PlaceFileSteps {
 public:
  int SyncFile(int) override { return 0; }
  int SyncFolder(const std::string&) override { return 0; }
};

void StartServer() {
  static NoFlushSteps no_flush;
  talk_base::SetPlaceFileStepsForTesting(&no_flush);
  char dir[] = "/tmp/rk_upload_fuzzXXXXXX";
  if (mkdtemp(dir) == nullptr) abort();
  g_dir = std::string(dir) + "/";
  g_target = g_dir + "up.bin";
  const char* options[] = {"listening_ports", "127.0.0.1:0", nullptr};
  g_ctx = mg_start(&OnEvent, nullptr, options);
  if (g_ctx == nullptr) abort();
  atexit(&StopServer);
  g_port = ListeningPortOf(g_ctx);
  if (g_port <= 0) abort();
}

// connect() that a signal interrupted goes on in the background: wait for
// its outcome instead of calling it again.
int ConnectRetrying(int fd, const sockaddr_in& addr) {
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0)
    return 0;
  if (errno != EINTR) return -1;
  pollfd p = {fd, POLLOUT, 0};
  int n;
  do {
    n = poll(&p, 1, 10000);
  } while (n < 0 && errno == EINTR);
  int err = 0;
  socklen_t len = sizeof(err);
  if (n != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0)
    return -1;
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = (StartServer(), true);
  (void)started;
  if (size > 65536) return 0;

  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) abort();
  timeval tv = {10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(g_port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (ConnectRetrying(fd, addr) != 0) abort();
  std::string request = "PUT /put HTTP/1.1\r\nConnection: close\r\n";
  request.append(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos < request.size();) {
    ssize_t n = send(fd, request.data() + pos, request.size() - pos, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may answer and close early
    pos += size_t(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) abort();  // no answer within 10 s: the server hangs
    if (n == 0) break;
    reply.append(buf, size_t(n));
  }
  close(fd);
  // A head that never ended is dropped without a word; anything else is
  // answered with a status line.
  if (!reply.empty() && reply.compare(0, 9, "HTTP/1.1 ") != 0 &&
      reply.compare(0, 9, "HTTP/1.0 ") != 0)
    abort();
  return 0;
}
