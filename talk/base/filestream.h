#pragma once

#include <stdio.h>

#include <string>

#include "talk/base/constructormagic.h"
#include "talk/base/stream.h"
#include "talk/placefile/placefile.h"

namespace talk_base {

///////////////////////////////////////////////////////////////////////////////
// FileStream: a stdio file. Closed until Open succeeds; a closed stream
// answers Read and Write with SR_EOS. Errors are errno values.
///////////////////////////////////////////////////////////////////////////////

class FileStream : public StreamInterface {
 public:
  FileStream();
  ~FileStream() override;

  // Closes any open file, then opens filename with the stdio mode ("rb",
  // "wb", ...). True when a file is open.
  virtual bool Open(const std::string& filename, const char* mode,
                    int* error);
  // As Open; the share flags mean nothing here.
  virtual bool OpenShare(const std::string& filename, const char* mode,
                         int shflags, int* error);
  // Unbuffered stdio for the open file.
  virtual bool DisableBuffering();
  // Closes any open file, then opens for writing a new file beside
  // final_path (same folder, so a rename moves it into place at once) under
  // a hidden name that no file had: it is created exclusively, never an
  // existing file or link, and final_path itself is not touched. The
  // file's permissions are those of a plain "wb". *temp_path receives its
  // path. False (errno in *error) when no such file could be made.
  bool OpenNewSibling(const std::string& final_path, std::string* temp_path,
                      int* error);
  // For the file OpenNewSibling made (named temp_path): writes out what is
  // buffered, puts the file in place of final_path for good (PlaceFile: on
  // the disk before the rename, replacing a file of that name; the rename
  // through gate when given) and closes it. False (errno in *error) when
  // writing out, the flush to the disk or the rename failed or the gate
  // refused: the file is closed and stays at temp_path.
  bool CloseIntoPlace(const std::string& temp_path,
                      const std::string& final_path, int* error,
                      const PlaceGate& gate = nullptr);

  StreamState GetState() const override;
  StreamResult Read(void* buffer, size_t buffer_len, size_t* read,
                    int* error) override;
  StreamResult Write(const void* data, size_t data_len, size_t* written,
                     int* error) override;
  void Close() override;
  bool SetPosition(size_t position) override;
  bool GetPosition(size_t* position) const override;
  bool GetSize(size_t* size) const override;
  bool GetAvailable(size_t* size) const override;
  bool ReserveSize(size_t size) override;

  // Closes like Close; false when closing reported an error (the final
  // write-out failed) or no file was open.
  bool CloseFile();

  bool Flush();
  // An exclusive, non-blocking advisory lock on the open file.
  bool TryLock();
  bool Unlock();

  static bool GetSize(const std::string& filename, size_t* size);

 protected:
  // Closes the handle; false when the close reported an error.
  virtual bool DoClose();

  FILE* file_;

 private:
  DISALLOW_COPY_AND_ASSIGN(FileStream);
};

///////////////////////////////////////////////////////////////////////////////
// POpenStream: a FileStream over a shell command's pipe (popen). Closing
// collects the command's wait status, also when the owner never calls
// Close.
///////////////////////////////////////////////////////////////////////////////

class POpenStream : public FileStream {
 public:
  POpenStream() : wait_status_(-1) {}
  ~POpenStream() override;

  bool Open(const std::string& subcommand, const char* mode,
            int* error) override;
  bool OpenShare(const std::string& subcommand, const char* mode,
                 int shflags, int* error) override;

  // The wait status the last close returned (as waitpid gives it), or -1.
  int GetWaitStatus() const { return wait_status_; }

 protected:
  bool DoClose() override;

 private:
  int wait_status_;
};

}  // namespace talk_base
