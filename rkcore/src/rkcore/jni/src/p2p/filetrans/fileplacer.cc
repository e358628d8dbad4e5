#include "rkcore/src/rkcore/jni/src/p2p/filetrans/fileplacer.h"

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

void FilePlacer::DoWork() {
  placed_ = file_->CloseIntoPlace(temp_path_, final_path_, &error_);
  file_.reset();
  // Removed here, not by the owner: it may have given the job up already,
  // and nothing else would ever remove the file.
  if (!placed_)
    unlink(temp_path_.c_str());
}
