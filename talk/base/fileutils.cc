/*
 * Walks folders with opendir and readdir, describing each entry with stat, or with lstat for a
 * link whose target is gone. The recursive tree operations of FilesystemInterface are built on its
 * abstract primitives: DeleteFolderContents and CopyFolder iterate one folder and recurse through
 * DeleteFolderAndContents and CopyFileOrFolder, testing IsLink first so links are removed or
 * copied as links. Filesystem lazily creates one UnixFilesystem that its static calls forward to.
 * CreateUniqueFile picks a free file name by trying numbered variants.
 */
#include "talk/base/fileutils.h"

#include <stdio.h>

#include <memory>

#include "talk/base/common.h"
#include "talk/base/filestream.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"
#include "talk/base/stringutils.h"
#include "talk/base/unixfilesystem.h"

namespace talk_base {

DirectoryIterator::DirectoryIterator() : dir_(nullptr), dirent_(nullptr) {}

DirectoryIterator::~DirectoryIterator() {
  if (dir_)
    closedir(dir_);
}

bool DirectoryIterator::Iterate(const Pathname& dir) {
  directory_ = dir.pathname();
  if (dir_)
    closedir(dir_);
  // Cleared so Name never reads an entry of the folder walked before.
  dirent_ = nullptr;
  dir_ = ::opendir(directory_.c_str());
  if (!dir_)
    return false;
  return ReadEntry();
}

bool DirectoryIterator::Next() {
  if (!dir_)
    return false;
  return ReadEntry();
}

bool DirectoryIterator::ReadEntry() {
  while ((dirent_ = ::readdir(dir_)) != nullptr) {
    // The name is appended to directory_ as is, so the folder must end with a delimiter: "/tmp/d/"
    // plus "a" gives "/tmp/d/a", but "/tmp/d" gives "/tmp/da", which stat and lstat reject, so
    // every entry is skipped.
    std::string path = directory_ + dirent_->d_name;
    // A link whose target is missing cannot be stat-ed; describe the link
    // itself so that the rest of the folder is still reported. An entry
    // that vanished since the read is skipped.
    if (::stat(path.c_str(), &stat_) == 0 || ::lstat(path.c_str(), &stat_) == 0)
      return true;
  }
  return false;
}

bool DirectoryIterator::IsDirectory() const {
  // stat follows links, so a link to a folder reports true here; callers that must not enter links
  // also test IsLink.
  return S_ISDIR(stat_.st_mode);
}

std::string DirectoryIterator::Name() const {
  ASSERT(dirent_ != nullptr);
  return dirent_ ? std::string(dirent_->d_name) : std::string();
}

uint64_t DirectoryIterator::FileSize() const {
  return static_cast<uint64_t>(stat_.st_size);
}

int64_t DirectoryIterator::FileModifyTime() const {
  return static_cast<int64_t>(stat_.st_mtime);
}

bool DirectoryIterator::IsDots() const {
  std::string name = Name();
  return name == "." || name == "..";
}

DirectoryIterator* FilesystemInterface::IterateDirectory() {
  return new DirectoryIterator();
}

bool FilesystemInterface::DeleteFolderContents(const Pathname& folder) {
  ASSERT(IsFolder(folder));
  std::unique_ptr<DirectoryIterator> di(IterateDirectory());
  if (!di)
    return false;
  bool success = true;
  if (di->Iterate(folder)) {
    do {
      if (di->IsDots())
        continue;
      Pathname subdir;
      subdir.SetFolder(folder.pathname());
      // A link is removed as a link: following one into a folder would
      // empty a tree outside the one the caller named.
      Pathname entry(subdir);
      entry.SetFilename(di->Name());
      // An entry that fails to delete clears success, but the walk goes on, so as much as possible
      // is removed.
      if (di->IsDirectory() && !IsLink(entry)) {
        subdir.AppendFolder(di->Name());
        if (!DeleteFolderAndContents(subdir))
          success = false;
      } else {
        if (!DeleteFile(entry))
          success = false;
      }
    } while (di->Next());
  }
  return success;
}

bool FilesystemInterface::DeleteFolderAndContents(const Pathname& folder) {
  // The trailing delimiters are cut so that DeleteFile names the link itself: "/tmp/alias/"
  // becomes "/tmp/alias".
  if (IsLink(folder))
    return DeleteFile(Pathname(folder.pathname().substr(
        0, folder.pathname().find_last_not_of(FOLDER_DELIMS) + 1)));
  // The emptied folder is removed only when every entry went, because && stops at the first false.
  return DeleteFolderContents(folder) && DeleteEmptyFolder(folder);
}

bool FilesystemInterface::CopyFolder(const Pathname& old_path,
                                     const Pathname& new_path) {
  ASSERT(IsFolder(old_path));
  Pathname new_dir;
  new_dir.SetFolder(new_path.pathname());
  Pathname old_dir;
  old_dir.SetFolder(old_path.pathname());
  // The destination folder exists before any entry is copied into it; CopyFileOrFolder comes back
  // here for each subfolder.
  if (!CreateFolder(new_dir))
    return false;
  std::unique_ptr<DirectoryIterator> di(IterateDirectory());
  if (!di)
    return false;
  bool success = true;
  if (di->Iterate(Pathname(old_dir.pathname()))) {
    do {
      if (di->IsDots())
        continue;
      Pathname source;
      Pathname dest;
      source.SetFolder(old_dir.pathname());
      dest.SetFolder(new_path.pathname());
      source.SetFilename(di->Name());
      dest.SetFilename(di->Name());
      if (!CopyFileOrFolder(source, dest))
        success = false;
    } while (di->Next());
  }
  return success;
}

bool FilesystemInterface::CopyFileOrFolder(const Pathname& old_path,
                                           const Pathname& new_path) {
  // A link is copied as a link: one that points to an ancestor would
  // otherwise make the copy recurse without end.
  if (IsLink(old_path))
    return CopyLink(old_path, new_path);
  // A path that is neither a link nor a file, including one that does not exist, is treated as a
  // folder.
  if (IsFile(old_path))
    return CopyFile(old_path, new_path);
  return CopyFolder(old_path, new_path);
}

bool FilesystemInterface::CleanAppTempFolder() {
  Pathname path;
  if (!GetAppTempFolder(&path))
    return false;
  // An absent folder counts as already clean; one outside the temporary location is refused rather
  // than emptied.
  if (IsAbsent(path))
    return true;
  if (!IsTemporaryPath(path)) {
    ASSERT(false);
    return false;
  }
  return DeleteFolderContents(path);
}

FilesystemInterface* Filesystem::default_filesystem_ = nullptr;

FilesystemInterface* Filesystem::EnsureDefaultFilesystem() {
  // Created on first use and kept for the life of the process; nothing here deletes it.
  if (!default_filesystem_)
    default_filesystem_ = new UnixFilesystem();
  return default_filesystem_;
}

bool CreateUniqueFile(Pathname& path, bool create_empty) {
  LOG(LS_INFO) << "Path " << path.pathname() << std::endl;
  if (path.folder().empty()) {
    Pathname temp;
    if (!Filesystem::GetTemporaryFolder(temp, true, nullptr)) {
      printf("Get temp failed\n");
      return false;
    }
    path.SetFolder(temp.pathname());
  }

  if (path.filename().empty()) {
    Pathname folder(path.folder(), "");
    // TempFilename creates the file itself; without create_empty it is deleted again, so only the
    // name is returned.
    path.SetPathname(Filesystem::TempFilename(folder, "gt"));
    // The name is ours only when the file was really created.
    if (!Filesystem::IsFile(path))
      return false;
    if (!create_empty)
      Filesystem::DeleteFile(path);
    return true;
  }

  // The base name is taken once, so candidates are B-1, B-2 and so on rather than growing
  // suffixes. Example: with f.txt and f-1.txt present, the first pass finds f.txt taken and tries
  // f-1.txt, the second finds that taken and tries f-2.txt, and the third finds f-2.txt free.
  const std::string basename = path.basename();
  const unsigned int kMaxCandidates = 100;
  for (unsigned int counter = 1; counter <= kMaxCandidates; ++counter) {
    if (!Filesystem::IsFile(path)) {
      if (create_empty) {
        // The stream is deleted at once, which closes it and leaves an empty file.
        FileStream* fs = Filesystem::OpenFile(path, "w");
        delete fs;
      }
      return true;
    }
    char buf[260];
    sprintfn(buf, sizeof(buf), "%s-%u", basename.c_str(), counter);
    path.SetBasename(buf);
  }
  // Every candidate is taken; the name now in path was never tested.
  return false;
}

}  // namespace talk_base
