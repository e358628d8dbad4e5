// What a VNC server sends the viewer, on a real loopback connection: the
// fuzzer is the server, runs the RFB 3.8 handshake without authentication,
// and then sends its input as the ServerInit's pixel format and everything
// after it (framebuffer updates in any encoding, colour maps, cut text,
// cursor shapes, size changes, unknown types). Whatever comes, the viewer
// must end by itself once the server closes, without a crash, a leak or an
// allocation beyond its caps.
//
// Input: byte 0 the frame width - 1 (up to 64), byte 1 the height - 1, byte
// 2 the viewer's quality and encoding, bytes 3..18 the server's pixel
// format, the rest the server's messages.
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "rkcore/src/rkcore/jni/jniimp/jnidefine.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"

namespace {

const int kWaitMs = 10000;

// The listener every input's viewer connects to; made once.
int Listener(int* port) {
  static int fd = -1;
  static int bound_port = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      __builtin_trap();
    bound_port = ntohs(addr.sin_port);
  }
  *port = bound_port;
  return fd;
}

// libFuzzer's timer interrupts system calls (EINTR): they are retried,
// never taken for the viewer's fault. A wait keeps its deadline across
// retries.
bool Ready(int fd, short events) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p = {fd, events, 0};
    int n = poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n >= 0 || errno != EINTR) return n == 1;
    if (left.count() <= 0) return false;
  }
}

ssize_t ReadSome(int fd, void* buf, size_t n) {
  ssize_t got;
  do {
    got = read(fd, buf, n);
  } while (got < 0 && errno == EINTR);
  return got;
}

bool ReadExactly(int fd, size_t n) {
  char buf[64];
  while (n > 0) {
    if (!Ready(fd, POLLIN)) return false;
    ssize_t got = ReadSome(fd, buf, n < sizeof(buf) ? n : sizeof(buf));
    if (got <= 0) return false;
    n -= static_cast<size_t>(got);
  }
  return true;
}

// Writes what the viewer takes; a viewer that has gone takes no more.
void WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    if (!Ready(fd, POLLOUT)) return;
    ssize_t put = send(fd, data, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    data += put;
    n -= static_cast<size_t>(put);
  }
}

// Reads and drops what the viewer sends, so that its writes never block,
// until it closes.
void DrainUntilClosed(int fd) {
  char buf[4096];
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (std::chrono::steady_clock::now() < until) {
    if (!Ready(fd, POLLIN)) break;
    if (ReadSome(fd, buf, sizeof(buf)) <= 0) return;
  }
  __builtin_trap();  // the viewer never let its connection go
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool started = [] {
    signal(SIGPIPE, SIG_IGN);
    g_vncClientManager.InitManager();
    return true;
  }();
  (void)started;
  if (size < 19) return 0;
  int port = 0;
  int listener = Listener(&port);
  const std::string host = "127.0.0.1:" + std::to_string(port);
  int id = g_vncClientManager.NewVNCClient(
      host.c_str(), "", static_cast<JNI::eVNCEncoding>(data[2] % 5),
      static_cast<JNI::eVNCQuality>(1 + (data[2] / 5) % 3));
  if (id <= 0) __builtin_trap();
  if (!Ready(listener, POLLIN)) __builtin_trap();
  int fd;
  do {
    fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) __builtin_trap();

  static const uint8_t kVersion[] = "RFB 003.008\n";
  static const uint8_t kNoAuth[] = {1, 1};
  static const uint8_t kAuthOk[] = {0, 0, 0, 0};
  WriteAll(fd, kVersion, 12);
  bool ok = ReadExactly(fd, 12);
  if (ok) WriteAll(fd, kNoAuth, 2);
  ok = ok && ReadExactly(fd, 1);
  if (ok) WriteAll(fd, kAuthOk, 4);
  ok = ok && ReadExactly(fd, 1);  // ClientInit
  if (ok) {
    uint8_t init[24] = {0, uint8_t(1 + data[0] % 64), 0,
                        uint8_t(1 + data[1] % 64)};
    memcpy(init + 4, data + 3, 16);  // the pixel format; no name
    WriteAll(fd, init, sizeof(init));
    // The rest in one go from another thread while this one drains, so a
    // viewer that stops reading cannot stall the server.
    std::thread writer([fd, data, size] {
      WriteAll(fd, data + 19, size - 19);
      shutdown(fd, SHUT_WR);
    });
    DrainUntilClosed(fd);
    writer.join();
  }
  close(fd);
  // The viewer ends and is deleted by itself.
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while (g_vncClientManager.ClientCount() != 0) {
    if (std::chrono::steady_clock::now() > until) __builtin_trap();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return 0;
}
