#include "rkcore/src/rkcore/jni/rkp2p/udtoptions.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <udt/udt.h>

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace RKP2P {

namespace {

// How long a stray reader of a socket of ours can hold UDT's lock.
const int kDatagramReadTimeoutMs = 100;

}  // namespace

void ApplyChannelOptions(int udt_socket) {
  int udt_buf = 500000;
  int udp_buf = 65534;
  bool yes = true;
  bool no = false;
  int mss = 1052;
  UDT::setsockopt(udt_socket, 0, UDT_RCVBUF, &udt_buf, sizeof(udt_buf));
  UDT::setsockopt(udt_socket, 0, UDT_SNDBUF, &udt_buf, sizeof(udt_buf));
  UDT::setsockopt(udt_socket, 0, UDP_RCVBUF, &udp_buf, sizeof(udp_buf));
  UDT::setsockopt(udt_socket, 0, UDP_SNDBUF, &udp_buf, sizeof(udp_buf));
  UDT::setsockopt(udt_socket, 0, UDT_SNDSYN, &yes, sizeof(yes));
  UDT::setsockopt(udt_socket, 0, UDT_RCVSYN, &yes, sizeof(yes));
  UDT::setsockopt(udt_socket, 0, UDT_MSS, &mss, sizeof(mss));
  UDT::setsockopt(udt_socket, 0, UDT_RENDEZVOUS, &no, sizeof(no));
  // Closing never waits for unsent data (see CloseNow).
  linger no_linger = {0, 0};
  UDT::setsockopt(udt_socket, 0, UDT_LINGER, &no_linger, sizeof(no_linger));
}

void CloseNow(int udt_socket) {
  // The option is set when the socket is made (ApplyChannelOptions): here it
  // would wait for the locks a blocked receive holds.
  UDT::close(udt_socket);
}

int OpenDatagramSocket(int family) {
  // Non-blocking until the time-out is set: a read that began before it
  // would not see it.
  int fd = ::socket(family, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  if (fd < 0)
    return -1;
  timeval read_timeout = {0, kDatagramReadTimeoutMs * 1000};
  int flags = fcntl(fd, F_GETFL);
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &read_timeout,
                 sizeof(read_timeout)) != 0 ||
      flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

std::string UDTErrorText() {
  const char* text = UDT::getlasterror().getErrorMessage();
  return text != nullptr ? text : "";
}

namespace {

std::mutex g_udt_mutex;
int g_udt_users = 0;

// Listening sockets UDT may still hold, each with our duplicate of its UDP
// socket; a lock of their own so a port can listen while another thread
// waits in the last holder's teardown.
std::mutex g_listeners_mutex;
std::map<int, int> g_listeners;

// UDT lets a closed listener go within about five seconds; this only
// bounds a library that never does.
const int kListenerReleaseMs = 60000;
const int kListenerLookMs = 20;

// From now on the socket queues nothing it receives.
void DropEverything(int udp_fd) {
  sock_filter drop = BPF_STMT(BPF_RET | BPF_K, 0);
  sock_fprog program = {1, &drop};
  setsockopt(udp_fd, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof(program));
}

bool Unread(int udp_fd) {
  char byte;
  ssize_t n = recv(udp_fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits until done() holds for every entry or the deadline passed.
template <typename Done>
void WaitForEach(const std::map<int, int>& listeners,
                 std::chrono::steady_clock::time_point deadline, Done done) {
  for (const auto& l : listeners) {
    while (!done(l) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(kListenerLookMs));
  }
}

// With g_listeners_mutex held. Closes the listeners still open and makes
// their sockets deaf; true when UDT holds none of them any more (they are
// forgotten then).
bool DeafenListeners() {
  bool all_gone = true;
  for (const auto& l : g_listeners) {
    UDTSTATUS state = UDT::getsockstate(l.first);
    if (state == LISTENING)
      UDT::close(l.first);
    DropEverything(l.second);
    all_gone = all_gone && state == NONEXIST;
  }
  if (all_gone) {
    for (const auto& l : g_listeners)
      ::close(l.second);
    g_listeners.clear();
  }
  return all_gone;
}

// With g_listeners_mutex held, after DeafenListeners: waits until UDT has
// read what had arrived and let go of every listener (bounded).
void AwaitListenersGone() {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kListenerReleaseMs);
  // A listener UDT has let go of has no reader left to drain its socket.
  WaitForEach(g_listeners, deadline, [](const std::pair<const int, int>& l) {
    return !Unread(l.second) || UDT::getsockstate(l.first) == NONEXIST;
  });
  WaitForEach(g_listeners, deadline, [](const std::pair<const int, int>& l) {
    return UDT::getsockstate(l.first) == NONEXIST;
  });
  for (const auto& l : g_listeners)
    ::close(l.second);
  g_listeners.clear();
}

// UDT stays started while a holder is there or a cleanup waits for its
// listeners to go.
bool g_udt_started = false;  // g_udt_mutex

// A cleanup the last holder left for later: done at exit, before UDT's own
// statics go (UDT's library was set up before this one and goes after).
class PendingCleanup {
 public:
  ~PendingCleanup() {
    std::lock_guard<std::mutex> lock(g_udt_mutex);
    if (g_udt_users != 0 || !g_udt_started)
      return;
    {
      std::lock_guard<std::mutex> listeners(g_listeners_mutex);
      DeafenListeners();
      AwaitListenersGone();
    }
    UDT::cleanup();
    g_udt_started = false;
  }
};
PendingCleanup g_pending_cleanup;

}  // namespace

int StartListening(int udt_socket, int backlog, int udp_fd) {
  int kept = dup(udp_fd);
  if (kept < 0)
    return UDT::ERROR;
  int rc = UDT::listen(udt_socket, backlog);
  if (rc == UDT::ERROR) {
    ::close(kept);
    return rc;
  }
  std::lock_guard<std::mutex> lock(g_listeners_mutex);
  // Those UDT has let go of need nothing more: their duplicates would only
  // keep ports bound and descriptors open.
  for (auto it = g_listeners.begin(); it != g_listeners.end();) {
    if (UDT::getsockstate(it->first) == NONEXIST) {
      ::close(it->second);
      it = g_listeners.erase(it);
    } else {
      ++it;
    }
  }
  g_listeners[udt_socket] = kept;
  return rc;
}

UDTLibrary::UDTLibrary() {
  std::lock_guard<std::mutex> lock(g_udt_mutex);
  if (g_udt_users++ == 0 && !g_udt_started) {
    UDT::startup();
    g_udt_started = true;
  }
}

UDTLibrary::~UDTLibrary() {
  std::lock_guard<std::mutex> lock(g_udt_mutex);
  if (--g_udt_users != 0)
    return;
  {
    std::lock_guard<std::mutex> listeners(g_listeners_mutex);
    if (!DeafenListeners())
      return;  // at exit, or by a later last holder
  }
  UDT::cleanup();
  g_udt_started = false;
}

}  // namespace RKP2P
