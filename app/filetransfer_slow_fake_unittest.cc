// ctest-labels: slow
// ctest-timeout: 900
// A file of a gigabyte each way through the file-manager window against the
// stand-in of the far side's file server: it arrives whole (equal SHA-256),
// the process's memory stays far below the file's size, and the main queue
// keeps running while the bytes move.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/filemanager_testutil.h"

namespace {

using rkapp::MainQueue;
using namespace filetest;

constexpr int64_t kGigabyte = int64_t{1} << 30;

// A field of /proc/self/status in kB; -1 when missing.
long StatusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  size_t n = strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return atol(line.c_str() + n + 1);
  return -1;
}

// The peak resident size starts again from the present one.
bool ResetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

std::string Sha256(const std::string& path) {
  rktest::PeerProcess sum;
  if (!sum.Start({"sha256sum", path}))
    return "sha256sum did not start";
  std::string line = sum.ReadLine(300000);
  sum.Wait(10000);
  return line.substr(0, line.find(' '));
}

// Nanoseconds the calling thread has waited for a processor while ready to
// run; 0 when the system does not say.
int64_t RunQueueWaitNs() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long running = 0, waiting = 0;
  if (!(in >> running >> waiting))
    return 0;
  return waiting;
}

// Measures the longest gap between two runs of a routine that the main
// queue should run every 10 ms. The time the scheduler kept the main thread
// waiting for a processor is the machine's load (other tests and builds),
// not a stall of the application's, and is not counted.
class Heartbeat {
 public:
  explicit Heartbeat(std::shared_ptr<bool> alive) : alive_(std::move(alive)) {}
  void Start() {
    start_ = last_ = std::chrono::steady_clock::now();
    lastWaitNs_ = RunQueueWaitNs();
    Beat();
  }
  int64_t LongestGapMs() const { return longest_; }
  // When the longest gap ended, in ms after Start.
  int64_t LongestGapAtMs() const { return longestAt_; }

 private:
  void Beat() {
    std::weak_ptr<bool> alive = alive_;
    MainQueue::Get().AsyncAfter(10, [this, alive] {
      if (alive.expired())
        return;
      auto now = std::chrono::steady_clock::now();
      int64_t waitNs = RunQueueWaitNs();
      int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count() -
                    10 - (waitNs - lastWaitNs_) / 1000000;
      lastWaitNs_ = waitNs;
      if (gap > longest_) {
        longest_ = gap;
        longestAt_ = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
      }
      last_ = now;
      Beat();
    });
  }
  std::shared_ptr<bool> alive_;
  std::chrono::steady_clock::time_point start_, last_;
  int64_t longest_ = 0, longestAt_ = 0, lastWaitNs_ = 0;
};

class BigFileWindow : public FileWindow {
 protected:
  // Runs one transfer, started from the main queue as a click would be,
  // to its end; the growth of the peak memory over the start (MB) and the
  // main queue's longest stall (ms).
  void Transfer(const char* what, const std::function<void()>& start, double* growthMb,
                int64_t* stallMs) {
    auto d = window_->getCurrentFileManagerData();
    Drain();
    ASSERT_TRUE(ResetPeakMemory());
    long before = StatusKb("VmRSS");
    auto alive = std::make_shared<bool>(true);
    Heartbeat beat(alive);
    beat.Start();
    MainQueue::Get().Async(start);
    // The first round runs the start.
    ASSERT_TRUE(RunUntil(
        [&] { return !d->isDownloading && !window_->downloadRequest()->running(); }, 600));
    *stallMs = beat.LongestGapMs();
    printf("%s: longest main-queue stall %lld ms, ending %lld ms after the start\n", what,
           static_cast<long long>(*stallMs), static_cast<long long>(beat.LongestGapAtMs()));
    alive.reset();
    *growthMb = (StatusKb("VmHWM") - before) / 1024.0;
    Settle();
  }
};

TEST_F(BigFileWindow, GigabyteEachWayInLittleMemoryWithoutStall) {
  RK_REQUIRE_PROGRAM("sha256sum");
  auto d = window_->getCurrentFileManagerData();
  std::string command = "head -c " + std::to_string(kGigabyte) + " /dev/urandom > '" + far_ +
                        "/big.bin'";
  ASSERT_EQ(0, system(command.c_str()));
  std::string sum = Sha256(far_ + "/big.bin");
  ASSERT_EQ(64u, sum.size()) << sum;

  window_->partnerGoBackTopDirectory();  // the far side's root lists its files too
  Settle();
  OpenLocal(local_);
  view_.partnerRow = RowOf(d->partnerTableArray, "big.bin");
  ASSERT_GE(view_.partnerRow, 0);

  double growth = 0;
  int64_t stall = 0;
  Transfer("download", [this] { window_->downloadFile(); }, &growth, &stall);
  EXPECT_EQ(sum, Sha256(local_ + "/big.bin"));
  EXPECT_EQ("1024.00MB", view_.wholeSize);
  printf("download: peak memory %.1f MB over the start\n", growth);
  EXPECT_LT(growth, 64) << "download";
  EXPECT_LT(stall, 100) << "download";
  unlink((far_ + "/big.bin").c_str());

  OpenLocal(local_);
  d->partnerPathString = "\\/in";
  view_.myselfRow = RowOf(d->myselfTableArray, "big.bin");
  ASSERT_GE(view_.myselfRow, 0);
  Transfer("upload", [this] { window_->uploadFile(); }, &growth, &stall);
  EXPECT_EQ(sum, Sha256(far_ + "/in/big.bin"));
  EXPECT_EQ("正在上传", view_.declare);
  EXPECT_EQ("1024.00MB", view_.sentSize);
  printf("upload: peak memory %.1f MB over the start\n", growth);
  EXPECT_LT(growth, 64) << "upload";
  EXPECT_LT(stall, 100) << "upload";
}

}  // namespace
