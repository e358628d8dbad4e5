#pragma once

#include <string>

#include "talk/base/filestream.h"
#include "talk/base/fileutils.h"

namespace talk_base {

// The POSIX file system. Each operation works on the full path text of its
// argument. Folder look-ups: the temporary folder is $TMPDIR or "/tmp/", the
// per-user application data folder $XDG_DATA_HOME or "~/.local/share/".
class UnixFilesystem : public FilesystemInterface {
 public:
  UnixFilesystem();
  ~UnixFilesystem() override;

  FileStream* OpenFile(const Pathname& filename,
                       const std::string& mode) override;
  bool CreatePrivateFile(const Pathname& filename) override;
  bool DeleteFile(const Pathname& filename) override;
  bool DeleteEmptyFolder(const Pathname& folder) override;
  bool CreateFolder(const Pathname& pathname) override;
  bool MoveFolder(const Pathname& old_path, const Pathname& new_path) override;
  bool MoveFile(const Pathname& old_path, const Pathname& new_path) override;
  bool CopyFile(const Pathname& old_path, const Pathname& new_path) override;
  bool IsFolder(const Pathname& pathname) override;
  bool IsFile(const Pathname& pathname) override;
  bool IsAbsent(const Pathname& pathname) override;
  bool IsTemporaryPath(const Pathname& pathname) override;
  bool GetTemporaryFolder(Pathname& path, bool create,
                          const std::string* append) override;
  std::string TempFilename(const Pathname& dir,
                           const std::string& prefix) override;
  bool GetFileSize(const Pathname& path, uint64_t* size) override;
  bool GetFileTime(const Pathname& path, FileTimeType which,
                   int64_t* time) override;
  // The executable's file name, without a folder.
  bool GetAppPathname(Pathname* path) override;
  bool GetAppDataFolder(Pathname* path, bool per_user) override;
  // Chosen once per process: <temporary folder>/<application>-<pid>-<secs>/.
  bool GetAppTempFolder(Pathname* path) override;
  // Measures the nearest existing ancestor of the path's folder.
  bool GetDiskFreeSpace(const Pathname& path, int64_t* freebytes) override;
  Pathname GetCurrentDirectory() override;
  bool IsLink(const Pathname& pathname) override;
  bool CopyLink(const Pathname& old_path, const Pathname& new_path) override;

  // A new NUL-terminated copy of text; the caller frees it with delete[].
  static char* CopyString(const std::string& text);

 private:
  // Process-wide: the application temporary folder once chosen.
  static char* app_temp_path_;
};

}  // namespace talk_base
