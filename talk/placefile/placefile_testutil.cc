#include "talk/placefile/placefile_testutil.h"

#include <errno.h>
#include <sys/stat.h>

namespace talk_base {
namespace testing {

RecordingPlaceSteps::RecordingPlaceSteps()
    : previous_(SetPlaceFileStepsForTesting(this)) {}

RecordingPlaceSteps::~RecordingPlaceSteps() {
  SetPlaceFileStepsForTesting(previous_);
}

void RecordingPlaceSteps::Add(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(line);
}

std::vector<std::string> RecordingPlaceSteps::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

void RecordingPlaceSteps::FailNextSync(int error) {
  std::lock_guard<std::mutex> lock(mu_);
  fail_next_sync_ = error;
}

int RecordingPlaceSteps::SyncFile(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0)
    st = {};
  int fail;
  {
    std::lock_guard<std::mutex> lock(mu_);
    synced_ino_ = st.st_ino;
    fail = fail_next_sync_;
    fail_next_sync_ = 0;
  }
  std::string line = "sync " + std::to_string(st.st_size);
  if (fail != 0) {
    Add(line + " failed");
    errno = fail;
    return -1;
  }
  int rc = system_.SyncFile(fd);
  Add(rc == 0 ? line : line + " failed");
  return rc;
}

int RecordingPlaceSteps::Rename(const std::string& from, const std::string& to,
                                PlaceMode mode) {
  struct stat st;
  bool synced;
  {
    std::lock_guard<std::mutex> lock(mu_);
    synced = lstat(from.c_str(), &st) == 0 && st.st_ino == synced_ino_;
  }
  int rc = system_.Rename(from, to, mode);
  int saved = errno;
  Add(std::string("rename ") + (synced ? "synced" : "other") + " -> " + to +
      (mode == kPlaceReplacing ? " replacing" : " noreplace") +
      (rc == 0 ? "" : " failed"));
  errno = saved;
  return rc;
}

int RecordingPlaceSteps::SyncFolder(const std::string& folder) {
  int rc = system_.SyncFolder(folder);
  int saved = errno;
  Add("sync folder " + folder + (rc == 0 ? "" : " failed"));
  errno = saved;
  return rc;
}

}  // namespace testing
}  // namespace talk_base
