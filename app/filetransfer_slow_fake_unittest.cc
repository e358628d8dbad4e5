// ctest-labels: slow
// ctest-timeout: 900
// A file of a gigabyte each way through the file-manager window against the
// stand-in of the far side's file server: it arrives whole (equal SHA-256)
// and the process's memory stays far below the file's size. How long the
// main queue stops while the bytes move is bench/filetransfer_bench's.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <functional>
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

class BigFileWindow : public FileWindow {
 protected:
  // Runs one transfer, started from the main queue as a click would be,
  // to its end; the growth of the peak memory over the start (MB).
  void Transfer(const std::function<void()>& start, double* growthMb) {
    auto d = window_->getCurrentFileManagerData();
    Drain();
    ASSERT_TRUE(ResetPeakMemory());
    long before = StatusKb("VmRSS");
    MainQueue::Get().Async(start);
    // The first round runs the start.
    ASSERT_TRUE(RunUntil(
        [&] { return !d->isDownloading && !window_->downloadRequest()->running(); }, 600));
    *growthMb = (StatusKb("VmHWM") - before) / 1024.0;
    Settle();
  }
};

TEST_F(BigFileWindow, GigabyteEachWayWholeInLittleMemory) {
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
  Transfer([this] { window_->downloadFile(); }, &growth);
  EXPECT_EQ(sum, Sha256(local_ + "/big.bin"));
  EXPECT_EQ("1024.00MB", view_.wholeSize);
  printf("download: peak memory %.1f MB over the start\n", growth);
  EXPECT_LT(growth, 64) << "download";
  unlink((far_ + "/big.bin").c_str());

  OpenLocal(local_);
  d->partnerPathString = "\\/in";
  view_.myselfRow = RowOf(d->myselfTableArray, "big.bin");
  ASSERT_GE(view_.myselfRow, 0);
  Transfer([this] { window_->uploadFile(); }, &growth);
  EXPECT_EQ(sum, Sha256(far_ + "/in/big.bin"));
  EXPECT_EQ("正在上传", view_.declare);
  EXPECT_EQ("1024.00MB", view_.sentSize);
  printf("upload: peak memory %.1f MB over the start\n", growth);
  EXPECT_LT(growth, 64) << "upload";
}

}  // namespace
