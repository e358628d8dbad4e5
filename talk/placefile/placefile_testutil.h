#pragma once
// Tests: what PlaceFile did, step by step, while the recorder lives.

#include <stdint.h>
#include <sys/types.h>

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
// A failing step is recorded with " failed" after it. Any thread.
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

 private:
  void Add(const std::string& line);

  PlaceFileSteps* previous_;
  PlaceFileSteps system_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // mu_
  ino_t synced_ino_ = 0;            // mu_
  int fail_next_sync_ = 0;          // mu_
};

}  // namespace testing
}  // namespace talk_base
