#pragma once

#include <dirent.h>
#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "talk/base/pathutils.h"

namespace talk_base {

class FileStream;

// Which time GetFileTime reads: status change, modification or access.
enum FileTimeType { FTT_CREATED, FTT_MODIFIED, FTT_ACCESSED };

// Walks the entries of one folder, "." and ".." included, in the order the
// directory read returns them. Belongs to the thread that uses it; one
// iterator may walk several folders one after the other.
class DirectoryIterator {
 public:
  DirectoryIterator();
  virtual ~DirectoryIterator();

  // Opens the folder (given as a folder Pathname, ending with a delimiter)
  // and moves to its first entry. False when the folder cannot be opened or
  // no entry can be read.
  virtual bool Iterate(const Pathname& path);
  // Moves to the next entry; false at the end. An entry whose target cannot
  // be stat-ed (a dangling link) is described by the link itself, so the
  // walk goes on past it.
  virtual bool Next();

  // The calls below need a current entry (Iterate or Next returned true).
  virtual bool IsDirectory() const;
  virtual std::string Name() const;
  virtual uint64_t FileSize() const;
  virtual int64_t FileModifyTime() const;
  bool IsDots() const;

 private:
  // Reads entries until one can be described; false at the end.
  bool ReadEntry();

  std::string directory_;
  DIR* dir_;
  struct dirent* dirent_;
  struct stat stat_;
};

// The file-system operations the library uses. No locks: an instance
// belongs to one thread (the login thread in this system).
// Folders are given as Pathnames whose text ends with a delimiter.
class FilesystemInterface {
 public:
  virtual ~FilesystemInterface() {}

  // A new iterator; the caller deletes it.
  virtual DirectoryIterator* IterateDirectory();

  // A new open stream, or null; the caller deletes it.
  virtual FileStream* OpenFile(const Pathname& filename,
                               const std::string& mode) = 0;
  // Creates the file with owner-only permissions; false when it exists.
  virtual bool CreatePrivateFile(const Pathname& filename) = 0;

  // Deletes a file, or a symbolic link itself (never its target).
  virtual bool DeleteFile(const Pathname& filename) = 0;
  virtual bool DeleteEmptyFolder(const Pathname& folder) = 0;
  // Deletes every entry of the folder. Symbolic links are deleted as links,
  // never entered. True when every entry went.
  virtual bool DeleteFolderContents(const Pathname& folder);
  // The contents, then the folder. A folder named through a symbolic link
  // loses only the link.
  virtual bool DeleteFolderAndContents(const Pathname& folder);
  // Creates missing folders from the outermost inwards.
  virtual bool CreateFolder(const Pathname& pathname) = 0;

  // Across file systems a move copies and deletes the source only after the
  // copy fully succeeded; a failed copy into a new folder is removed again.
  virtual bool MoveFolder(const Pathname& old_path,
                          const Pathname& new_path) = 0;
  virtual bool MoveFile(const Pathname& old_path,
                        const Pathname& new_path) = 0;
  // On failure (read, write or flush) the partial destination is removed
  // and the source is kept.
  virtual bool CopyFile(const Pathname& old_path,
                        const Pathname& new_path) = 0;

  virtual bool IsFolder(const Pathname& pathname) = 0;
  virtual bool IsFile(const Pathname& pathname) = 0;
  virtual bool IsAbsent(const Pathname& pathname) = 0;
  virtual bool IsTemporaryPath(const Pathname& pathname) = 0;

  virtual bool GetTemporaryFolder(Pathname& path, bool create,
                                  const std::string* append) = 0;
  // Creates a file with a unique name in the folder; returns its name.
  virtual std::string TempFilename(const Pathname& dir,
                                   const std::string& prefix) = 0;
  virtual bool GetFileSize(const Pathname& path, uint64_t* size) = 0;
  virtual bool GetFileTime(const Pathname& path, FileTimeType which,
                           int64_t* time) = 0;

  virtual bool GetAppPathname(Pathname* path) = 0;
  virtual bool GetAppDataFolder(Pathname* path, bool per_user) = 0;
  virtual bool GetAppTempFolder(Pathname* path) = 0;
  virtual bool GetDiskFreeSpace(const Pathname& path, int64_t* freebytes) = 0;
  // Empty on failure.
  virtual Pathname GetCurrentDirectory() = 0;

  // Whether the path itself (a trailing delimiter aside) is a symbolic link.
  virtual bool IsLink(const Pathname& pathname) = 0;
  // Makes new_path a symbolic link with the same target text as old_path.
  virtual bool CopyLink(const Pathname& old_path,
                        const Pathname& new_path) = 0;

  // Copies a folder tree; symbolic links inside are copied as links.
  bool CopyFolder(const Pathname& old_path, const Pathname& new_path);
  // A link is copied as a link, a file as a file, anything else as a folder.
  bool CopyFileOrFolder(const Pathname& old_path, const Pathname& new_path);
  // Empties the application's temporary folder (only under a temporary
  // path).
  bool CleanAppTempFolder();

  // The names under which the application folders are made.
  void SetOrganizationName(const std::string& organization) {
    organization_name_ = organization;
  }
  const std::string& organization_name() const { return organization_name_; }
  void SetApplicationName(const std::string& application) {
    application_name_ = application;
  }
  const std::string& application_name() const { return application_name_; }

 protected:
  std::string organization_name_;
  std::string application_name_;
};

// Static access to the one process-wide file system, a UnixFilesystem made
// on first use. The first call is not thread-safe; in this system every call
// comes from the login thread.
class Filesystem {
 public:
  static FilesystemInterface* default_filesystem() {
    return EnsureDefaultFilesystem();
  }

  static DirectoryIterator* IterateDirectory() {
    return EnsureDefaultFilesystem()->IterateDirectory();
  }
  static FileStream* OpenFile(const Pathname& filename,
                              const std::string& mode) {
    return EnsureDefaultFilesystem()->OpenFile(filename, mode);
  }
  static bool DeleteFile(const Pathname& filename) {
    return EnsureDefaultFilesystem()->DeleteFile(filename);
  }
  static bool DeleteFolderAndContents(const Pathname& folder) {
    return EnsureDefaultFilesystem()->DeleteFolderAndContents(folder);
  }
  static bool CreateFolder(const Pathname& pathname) {
    return EnsureDefaultFilesystem()->CreateFolder(pathname);
  }
  static bool MoveFolder(const Pathname& old_path, const Pathname& new_path) {
    return EnsureDefaultFilesystem()->MoveFolder(old_path, new_path);
  }
  static bool MoveFile(const Pathname& old_path, const Pathname& new_path) {
    return EnsureDefaultFilesystem()->MoveFile(old_path, new_path);
  }
  static bool IsFolder(const Pathname& pathname) {
    return EnsureDefaultFilesystem()->IsFolder(pathname);
  }
  static bool IsFile(const Pathname& pathname) {
    return EnsureDefaultFilesystem()->IsFile(pathname);
  }
  static bool GetTemporaryFolder(Pathname& path, bool create,
                                 const std::string* append) {
    return EnsureDefaultFilesystem()->GetTemporaryFolder(path, create, append);
  }
  static std::string TempFilename(const Pathname& dir,
                                  const std::string& prefix) {
    return EnsureDefaultFilesystem()->TempFilename(dir, prefix);
  }
  static bool GetFileSize(const Pathname& path, uint64_t* size) {
    return EnsureDefaultFilesystem()->GetFileSize(path, size);
  }
  static bool GetFileTime(const Pathname& path, FileTimeType which,
                          int64_t* time) {
    return EnsureDefaultFilesystem()->GetFileTime(path, which, time);
  }
  static Pathname GetCurrentDirectory() {
    return EnsureDefaultFilesystem()->GetCurrentDirectory();
  }

 private:
  static FilesystemInterface* EnsureDefaultFilesystem();
  static FilesystemInterface* default_filesystem_;
};

// Finds a free name for path: the given name, then "B-1" to "B-99" beside
// it (B the base name, extension kept). With an empty folder the temporary
// folder is used; with an empty file name a temporary name is made. When
// create_empty, the chosen file is created empty. False when every
// candidate is taken.
bool CreateUniqueFile(Pathname& path, bool create_empty);

}  // namespace talk_base
