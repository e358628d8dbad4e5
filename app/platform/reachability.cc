/*
 * Tracks whether a non-loopback interface is up, running and holds an IPv4 or IPv6 address, and
 * calls the change handler on the main queue when that answer moves. The base class records every
 * status it hands out under read_lock_. The netlink subclass runs a watch thread that wakes on
 * kernel link and address messages and asks the base class to read and compare again; its
 * destructor stops that thread through a pipe.
 */
#include "app/platform/reachability.h"

#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>
#include <string>

#include "app/platform/applog.h"
#include "app/platform/mainqueue.h"

namespace rkapp {

void Reachability::PostChange() {
  std::function<void()> handler = handler_;
  if (handler)
    MainQueue::Get().Async(handler);
}

NetworkStatus Reachability::currentReachabilityStatus() {
  std::lock_guard<std::mutex> hold(read_lock_);
  NetworkStatus now = ReadStatus();
  last_ = now;
  return now;
}

void Reachability::StatusMayHaveChanged() {
  bool changed;
  {
    std::lock_guard<std::mutex> hold(read_lock_);
    NetworkStatus now = ReadStatus();
    changed = last_ != now;
    last_ = now;
  }
  // The handler is posted after the lock is released. Because last_ starts at -1, which no status
  // equals, a report made before any read is always announced.
  if (changed)
    PostChange();
}

NetworkStatus NetlinkReachability::ReadStatus() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0)
    return NotReachable;
  bool reachable = false;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr || (a->ifa_flags & IFF_LOOPBACK) != 0)
      continue;
    if ((a->ifa_flags & IFF_UP) == 0 || (a->ifa_flags & IFF_RUNNING) == 0)
      continue;
    int family = a->ifa_addr->sa_family;
    if (family == AF_INET || family == AF_INET6) {
      reachable = true;
      break;
    }
  }
  freeifaddrs(list);
  // This read never yields ReachableViaWiFi; any qualifying interface counts as ReachableViaWWAN.
  return reachable ? ReachableViaWWAN : NotReachable;
}

bool NetlinkReachability::startNotifier() {
  if (socket_ >= 0)
    return true;
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    AppLog("reachability: no netlink socket (%s)", strerror(errno));
    return false;
  }
  sockaddr_nl local;
  memset(&local, 0, sizeof(local));
  local.nl_family = AF_NETLINK;
  // Subscribes to link changes and to IPv4 and IPv6 address changes. The pipe is made only after
  // bind succeeds, so a failure leaves stop_pipe_ at -1.
  local.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0 ||
      pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    AppLog("reachability: cannot watch netlink (%s)", strerror(errno));
    close(fd);
    return false;
  }
  socket_ = fd;
  // Read before the thread starts, so the watch's first comparison is against the state at start.
  currentReachabilityStatus();
  thread_ = std::thread([this] { Watch(); });
  return true;
}

void NetlinkReachability::Watch() {
  char buffer[16384];
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if (fds[1].revents != 0)
      return;
    // The messages only say that something changed; the status is read again.
    ssize_t n = recv(socket_, buffer, sizeof(buffer), MSG_DONTWAIT);
    // ENOBUFS means the kernel dropped messages, but the status is read afresh anyway. Any other
    // error ends the thread, and later changes go unreported.
    if (n < 0 && errno != EAGAIN && errno != ENOBUFS && errno != EINTR)
      return;
    StatusMayHaveChanged();
  }
}

NetlinkReachability::~NetlinkReachability() {
  if (thread_.joinable()) {
    char stop = 1;
    if (write(stop_pipe_[1], &stop, 1) != 1)
      AppLog("reachability: cannot stop the watch");
    thread_.join();
  }
  for (int fd : {socket_, stop_pipe_[0], stop_pipe_[1]})
    if (fd >= 0)
      close(fd);
}

}  // namespace rkapp
