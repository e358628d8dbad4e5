#pragma once

// Network reachability of the internet connection. The status is read on
// demand; once the notifier runs, every change of the status is announced by
// calling the change handler on the main queue.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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
  // Any thread. The status read here is the one the caller acts on, so it is
  // also the one a later change report is measured against: a report whose
  // read differs from the last status handed out (by either path) is
  // announced, even when the watch itself saw no difference.
  NetworkStatus currentReachabilityStatus();
  // Starts watching; false when the platform refused.
  virtual bool startNotifier() = 0;
  // Main thread, before startNotifier().
  void setChangeHandler(std::function<void()> handler) { handler_ = std::move(handler); }

 protected:
  // Any thread; the platform's status as of now.
  virtual NetworkStatus ReadStatus() = 0;
  // Watch thread: the platform reported that something may have changed.
  // Reads again and announces when the status differs from the last one read.
  void StatusMayHaveChanged();
  void PostChange();  // any thread
  std::function<void()> handler_;

 private:
  // Serialises a read with the record of it: otherwise an older read could
  // be recorded over a newer one and the last report compared against the
  // wrong status.
  std::mutex read_lock_;
  int last_ = -1;  // under read_lock_
};

// From the kernel's interface table, watched over a route netlink socket: the
// network is reachable while some interface other than loopback is up, has
// its carrier and holds an address.
class NetlinkReachability : public Reachability {
 public:
  NetlinkReachability() = default;
  ~NetlinkReachability() override;  // stops the watch thread

  bool startNotifier() override;

 protected:
  NetworkStatus ReadStatus() override;

 private:
  void Watch();

  int socket_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::thread thread_;
};

// Tests: the status is whatever the test sets; set() announces a change.
// change() and report() play the platform and its watch separately, so a test
// can place the reads of both paths in any order.
class FakeReachability : public Reachability {
 public:
  explicit FakeReachability(NetworkStatus status) : status_(status) {}
  // As the real watch does, the start reads the status it compares against.
  bool startNotifier() override {
    currentReachabilityStatus();
    return true;
  }
  void set(NetworkStatus status) {
    status_ = status;
    PostChange();
  }
  // The platform's status changes; nothing is reported yet.
  void change(NetworkStatus status) { status_ = status; }
  // The watch's report: announced only when the status read now differs.
  void report() { StatusMayHaveChanged(); }

 protected:
  NetworkStatus ReadStatus() override { return status_; }

 private:
  std::atomic<NetworkStatus> status_;
};

}  // namespace rkapp
