/*
 * Wraps a stdio FILE* in the StreamInterface calls, with file_ as the only state: null means
 * closed, and each method checks it before touching the handle. Each Open variant closes whatever
 * was open before storing a new handle, and Close, CloseFile and CloseIntoPlace close through the
 * virtual DoClose and then null file_. OpenNewSibling and CloseIntoPlace work as a pair around one
 * written file. POpenStream reuses all of this over popen, with DoClose using pclose so the
 * command's wait status is kept.
 */
#include "talk/base/filestream.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>

#include "talk/base/common.h"
#include "talk/base/helpers.h"
#include "talk/base/logging.h"
#include "talk/base/siblingfile.h"
#include "talk/placefile/placefile.h"

namespace talk_base {

FileStream::FileStream() : file_(nullptr) {}

FileStream::~FileStream() {
  // Called by qualified name: while the base destructor runs, DoClose resolves to FileStream's own
  // fclose, so POpenStream closes its pipe in its own destructor first and leaves file_ null here.
  FileStream::Close();
}

bool FileStream::Open(const std::string& filename, const char* mode,
                      int* error) {
  Close();
  file_ = fopen(filename.c_str(), mode);
  // errno is read right after fopen fails, before any other call can change it.
  if (!file_ && error)
    *error = errno;
  return file_ != nullptr;
}

bool FileStream::OpenShare(const std::string& filename, const char* mode,
                           int /*shflags*/, int* error) {
  Close();
  return Open(filename, mode, error);
}

bool FileStream::OpenNewSibling(const std::string& final_path,
                                std::string* temp_path, int* error) {
  Close();
  file_ = OpenNewSiblingFile(final_path, temp_path, error);
  return file_ != nullptr;
}

bool FileStream::CloseIntoPlace(const std::string& temp_path,
                                const std::string& final_path, int* error,
                                const PlaceGate& gate) {
  if (!file_) {
    if (error)
      *error = EBADF;
    return false;
  }
  int err = 0;
  // Buffered bytes must reach the descriptor before PlaceFile works on fileno(file_); a failed
  // flush keeps its errno in err and skips the placing.
  bool placed = fflush(file_) == 0;
  if (!placed)
    err = errno;
  placed = placed && PlaceFile(fileno(file_), temp_path, final_path,
                               kPlaceReplacing, &err, gate);
  // Once placed the bytes are on the disk: a late close error loses none.
  DoClose();
  // file_ is nulled on success and failure alike, so the stream is closed whichever way this
  // returns.
  file_ = nullptr;
  if (!placed && error)
    *error = err;
  return placed;
}

bool FileStream::DisableBuffering() {
  if (!file_)
    return false;
  return setvbuf(file_, nullptr, _IONBF, 0) == 0;
}

StreamState FileStream::GetState() const {
  return (file_ == nullptr) ? SS_CLOSED : SS_OPEN;
}

StreamResult FileStream::Read(void* buffer, size_t buffer_len, size_t* read,
                              int* error) {
  if (!file_)
    return SR_EOS;
  size_t result = fread(buffer, 1, buffer_len, file_);
  // Zero bytes from a non-empty request means end of file or an error, told apart by feof; a short
  // read with some bytes, or a zero-length request, is SR_SUCCESS with that count.
  if ((result == 0) && (buffer_len > 0)) {
    if (feof(file_))
      return SR_EOS;
    if (error)
      *error = errno;
    return SR_ERROR;
  }
  if (read)
    *read = result;
  return SR_SUCCESS;
}

StreamResult FileStream::Write(const void* data, size_t data_len,
                               size_t* written, int* error) {
  if (!file_)
    return SR_EOS;
  size_t result = fwrite(data, 1, data_len, file_);
  // Only a write of nothing counts as an error; a short count is returned as SR_SUCCESS and the
  // caller sees it in *written.
  if ((result == 0) && (data_len > 0)) {
    if (error)
      *error = errno;
    return SR_ERROR;
  }
  if (written)
    *written = result;
  return SR_SUCCESS;
}

void FileStream::Close() {
  if (file_) {
    DoClose();
    file_ = nullptr;
  }
}

bool FileStream::CloseFile() {
  if (!file_)
    return false;
  bool closed = DoClose();
  file_ = nullptr;
  return closed;
}

bool FileStream::SetPosition(size_t position) {
  if (!file_)
    return false;
  return (fseeko(file_, static_cast<off_t>(position), SEEK_SET) == 0);
}

bool FileStream::GetPosition(size_t* position) const {
  ASSERT(nullptr != position);
  if (!file_ || !position)
    return false;
  off_t result = ftello(file_);
  if (result < 0)
    return false;
  *position = static_cast<size_t>(result);
  return true;
}

bool FileStream::GetSize(size_t* size) const {
  ASSERT(nullptr != size);
  if (!file_ || !size)
    return false;
  struct stat file_stats;
  // fstat sees only what has reached the descriptor, so bytes still held in the stdio buffer are
  // not counted in the size.
  if (fstat(fileno(file_), &file_stats) != 0)
    return false;
  *size = static_cast<size_t>(file_stats.st_size);
  return true;
}

bool FileStream::GetAvailable(size_t* size) const {
  ASSERT(nullptr != size);
  if (!size)
    return false;
  size_t file_size = 0, position = 0;
  // Example: a 100-byte file read up to position 40 gives 60 available.
  if (!GetSize(&file_size) || !GetPosition(&position))
    return false;
  // A position beyond the end (after a seek there) leaves nothing to read.
  *size = file_size > position ? file_size - position : 0;
  return true;
}

bool FileStream::ReserveSize(size_t /*size*/) {
  return true;
}

bool FileStream::GetSize(const std::string& filename, size_t* size) {
  struct stat file_stats;
  if (stat(filename.c_str(), &file_stats) != 0)
    return false;
  *size = static_cast<size_t>(file_stats.st_size);
  return true;
}

bool FileStream::Flush() {
  if (file_)
    return (0 == fflush(file_));
  // Flushing a closed stream is a caller's mistake.
  ASSERT(false);
  return false;
}

bool FileStream::TryLock() {
  if (file_ == nullptr) {
    ASSERT(false);
    return false;
  }
  // With LOCK_NB, flock fails at once instead of waiting when another open file holds the lock;
  // the lock lasts until Unlock or until the file is closed.
  return flock(fileno(file_), LOCK_EX | LOCK_NB) == 0;
}

bool FileStream::Unlock() {
  if (file_ == nullptr) {
    ASSERT(false);
    return false;
  }
  return flock(fileno(file_), LOCK_UN) == 0;
}

bool FileStream::DoClose() {
  return fclose(file_) == 0;
}

///////////////////////////////////////////////////////////////////////////////
// POpenStream
///////////////////////////////////////////////////////////////////////////////

POpenStream::~POpenStream() {
  // The base destructor would only call its own DoClose: close the pipe
  // here so that the command's status is collected with pclose.
  POpenStream::Close();
}

bool POpenStream::Open(const std::string& subcommand, const char* mode,
                       int* error) {
  // Closing first collects the previous command's status into wait_status_ before a new command
  // starts.
  Close();
  file_ = popen(subcommand.c_str(), mode);
  if (file_ == nullptr) {
    if (error)
      *error = errno;
    return false;
  }
  return true;
}

bool POpenStream::OpenShare(const std::string& subcommand, const char* mode,
                            int /*shflags*/, int* error) {
  return Open(subcommand, mode, error);
}

bool POpenStream::DoClose() {
  // pclose waits for the command to exit, so closing blocks until it ends; its result is the wait
  // status, or -1 on failure, which GetWaitStatus then reports.
  wait_status_ = pclose(file_);
  if (wait_status_ == -1) {
    LOG_ERR(LS_ERROR) << "pclose() failed";
    return false;
  }
  return true;
}

}  // namespace talk_base
