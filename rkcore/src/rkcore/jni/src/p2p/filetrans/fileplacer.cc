#include "rkcore/src/rkcore/jni/src/p2p/filetrans/fileplacer.h"

#include <errno.h>
#include <unistd.h>

#include "talk/base/filestream.h"

FilePlacer::FilePlacer(std::unique_ptr<talk_base::FileStream> file,
                       const std::string& temp_path,
                       const std::string& final_path)
    : file_(std::move(file)),
      temp_path_(temp_path),
      final_path_(final_path),
      placed_(false),
      error_(0) {
  SetName("FilePlacer", this);
}

FilePlacer::~FilePlacer() {}

bool FilePlacer::GiveUp() {
  std::lock_guard<std::mutex> hold(mu_);
  if (renamed_)
    return true;
  given_up_ = true;
  return false;
}

void FilePlacer::DoWork() {
  // The flush runs unlocked, however long it takes; the owner's last word
  // is heard right before the rename, and the rename runs under the lock.
  placed_ = file_->CloseIntoPlace(
      temp_path_, final_path_, &error_,
      [this](const std::function<bool()>& rename) {
        bool renamed = false;
        int error = ECANCELED;
        {
          std::lock_guard<std::mutex> hold(mu_);
          if (!given_up_) {
            renamed = renamed_ = rename();
            error = errno;
          }
        }
        errno = error;
        return renamed;
      });
  file_.reset();
  // Removed here, not by the owner: it may have given the job up already,
  // and nothing else would ever remove the file.
  if (!placed_)
    unlink(temp_path_.c_str());
}
