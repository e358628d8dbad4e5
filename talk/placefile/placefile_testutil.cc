/*
 * Records what PlaceFile does by standing in for its steps for the recorder's life: the
 * constructor installs it and the destructor puts the previous steps back. Each step runs the
 * system's step and appends a line under mu_. SyncFile notes the inode it flushed so Rename can
 * tell whether the renamed file is that one. The hold state (hold_, held_, hold_expired_,
 * changed_) lets a test stop a flush part way from another thread and watch it.
 */
#include "talk/placefile/placefile_testutil.h"

#include <errno.h>
#include <sys/stat.h>

#include <chrono>

namespace talk_base {
namespace testing {

RecordingPlaceSteps::RecordingPlaceSteps()
    : previous_(SetPlaceFileStepsForTesting(this)) {}

RecordingPlaceSteps::~RecordingPlaceSteps() {
  SetPlaceFileStepsForTesting(previous_);
  // A test that failed half way may leave a flush in the hold: let it go
  // and see it out before the recorder is gone.
  std::unique_lock<std::mutex> lock(mu_);
  hold_ = false;
  changed_.notify_all();
  // Waits at most 60 seconds for held flushes to leave.
  changed_.wait_for(lock, std::chrono::seconds(60),
                    [this] { return held_ == 0; });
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

void RecordingPlaceSteps::HoldSyncs(int bound_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = true;
  hold_bound_ms_ = bound_ms;
}

bool RecordingPlaceSteps::WaitHeld(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // Wakes when a flush enters the hold or once any hold has expired; hold_expired_ never resets,
  // so after one expiry every later call returns at once.
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [this] { return held_ > 0 || hold_expired_; });
  return held_ > 0;
}

bool RecordingPlaceSteps::held() const {
  std::lock_guard<std::mutex> lock(mu_);
  return held_ > 0;
}

void RecordingPlaceSteps::ReleaseSyncs() {
  std::lock_guard<std::mutex> lock(mu_);
  hold_ = false;
  changed_.notify_all();
}

int RecordingPlaceSteps::SyncFile(int fd) {
  struct stat st;
  // If fstat fails, size and inode read as zero, so the line says "sync 0".
  if (fstat(fd, &st) != 0)
    st = {};
  int fail;
  bool expired = false;
  {
    std::unique_lock<std::mutex> lock(mu_);
    if (hold_) {
      ++held_;
      changed_.notify_all();
      // The predicate form returns false only when the bound ran out with hold_ still set.
      expired = !changed_.wait_for(lock,
                                   std::chrono::milliseconds(hold_bound_ms_),
                                   [this] { return !hold_; });
      --held_;
      hold_expired_ = hold_expired_ || expired;
      changed_.notify_all();
    }
    // Noted even when the flush is made to fail, so Rename compares against the latest attempt.
    synced_ino_ = st.st_ino;
    fail = fail_next_sync_;
    // One-shot: only the next flush fails.
    fail_next_sync_ = 0;
  }
  std::string line = "sync " + std::to_string(st.st_size) +
                     (expired ? " held past its bound" : "");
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
    // lstat compares the name's own inode rather than a link's target; read under mu_ because
    // SyncFile writes synced_ino_.
    synced = lstat(from.c_str(), &st) == 0 && st.st_ino == synced_ino_;
  }
  int rc = system_.Rename(from, to, mode);
  // Saved because building and appending the line may change errno, which PlaceFile reads after a
  // failure.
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
