#pragma once

// Network reachability of the internet connection. The status is read on
// demand; once the notifier runs, every change of the status is announced by
// calling the change handler on the main queue.

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace rkapp {

enum NetworkStatus {
  NotReachable = 0,
  ReachableViaWiFi = 1,  // a local network
  ReachableViaWWAN = 2,
};

class Reachability {
 public:
  virtual ~Reachability() = default;
  virtual NetworkStatus currentReachabilityStatus() = 0;
  // Starts watching; false when the platform refused.
  virtual bool startNotifier() = 0;
  // Main thread, before startNotifier().
  void setChangeHandler(std::function<void()> handler) { handler_ = std::move(handler); }

 protected:
  void PostChange();  // any thread
  std::function<void()> handler_;
};

// From the kernel's interface table, watched over a route netlink socket: the
// network is reachable while some interface other than loopback is up, has
// its carrier and holds an address.
class NetlinkReachability : public Reachability {
 public:
  NetlinkReachability() = default;
  ~NetlinkReachability() override;  // stops the watch thread

  NetworkStatus currentReachabilityStatus() override;
  bool startNotifier() override;

 private:
  void Watch();

  int socket_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> last_{-1};
  std::thread thread_;
};

// Tests: the status is whatever the test sets; set() announces a change.
class FakeReachability : public Reachability {
 public:
  explicit FakeReachability(NetworkStatus status) : status_(status) {}
  NetworkStatus currentReachabilityStatus() override { return status_; }
  bool startNotifier() override { return true; }
  void set(NetworkStatus status) {
    status_ = status;
    PostChange();
  }

 private:
  std::atomic<NetworkStatus> status_;
};

}  // namespace rkapp
