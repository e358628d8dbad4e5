#pragma once
// Tests: what PlaceFile did, step by step, while the recorder lives.

#include <stdint.h>
#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "talk/placefile/placefile.h"

namespace talk_base {
namespace testing {

// Installs itself as PlaceFile's steps for its life (one at a time), runs
// each step as the system does and records it as a line:
//   "sync N"                 the file was flushed to the disk holding N bytes
//   "rename synced -> TO M"  then renamed to TO (M "replacing" or
//                            "noreplace"); "rename other -> ..." when the
//                            renamed file is not the one flushed last
//   "sync folder F"          the folder was flushed
// A failing step is recorded with " failed" after it; a flush let go by the
// bound of a hold, not by the test, with " held past its bound". Any
// thread.
class RecordingPlaceSteps : public PlaceFileSteps {
 public:
  RecordingPlaceSteps();
  ~RecordingPlaceSteps() override;
  RecordingPlaceSteps(const RecordingPlaceSteps&) = delete;
  RecordingPlaceSteps& operator=(const RecordingPlaceSteps&) = delete;

  int SyncFile(int fd) override;
  int Rename(const std::string& from, const std::string& to,
             PlaceMode mode) override;
  int SyncFolder(const std::string& folder) override;

  std::vector<std::string> lines() const;
  // The next SyncFile fails with this errno instead of flushing (0: none).
  void FailNextSync(int error);
  // From now on every SyncFile waits, before it flushes, until
  // ReleaseSyncs: a flush that takes its time. A broken run cannot hang on
  // it: after bound_ms a held flush goes on by itself. The bound must outlast
  // whatever the test does while it holds, in a sanitizer build on a loaded
  // machine too, or the flush goes on early and the test fails falsely.
  void HoldSyncs(int bound_ms = 120000);
  // True once a SyncFile waits in the hold (within timeout_ms); false at
  // once when one was let go by the bound meanwhile.
  bool WaitHeld(int timeout_ms = 60000);
  // True while a SyncFile waits in the hold.
  bool held() const;
  // Lets the held flushes and every later one go.
  void ReleaseSyncs();

 private:
  void Add(const std::string& line);

  PlaceFileSteps* previous_;
  PlaceFileSteps system_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // mu_
  ino_t synced_ino_ = 0;            // mu_
  int fail_next_sync_ = 0;          // mu_
  bool hold_ = false;               // mu_
  int hold_bound_ms_ = 0;           // mu_
  int held_ = 0;                    // mu_: flushes waiting in the hold
  bool hold_expired_ = false;       // mu_
  std::condition_variable changed_;
};

}  // namespace testing
}  // namespace talk_base
