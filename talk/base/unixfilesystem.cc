/*
 * Implements the file system operations on POSIX calls, passing each Pathname's full text straight
 * to stat, open, rename, mkdir and similar calls. Existence checks use stat, which follows links;
 * only IsLink and CopyLink use the link itself, through WithoutTrailingDelimiters. Moves try
 * rename first and fall back to copy-then-delete across file systems. Folder look-ups build on
 * TemporaryFolderText and CreateFolder. The process-wide app_temp_path_ caches the application
 * temporary folder.
 */
#include "talk/base/unixfilesystem.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "talk/base/common.h"
#include "talk/base/filestream.h"
#include "talk/base/logging.h"
#include "talk/base/stream.h"
#include "talk/base/stringutils.h"

namespace talk_base {

namespace {

// Matched as plain text prefixes by IsTemporaryPath, without resolving links.
const char* const kTempPrefixes[] = {
    "/tmp/", "/var/tmp/", "/private/tmp/", "/private/var/tmp/",
    "/private/var/folders/",
};

// The path text without trailing delimiters, so that lstat() and
// readlink() look at a link itself rather than through it. "/" stays "/".
std::string WithoutTrailingDelimiters(const Pathname& path) {
  std::string text = path.pathname();
  // Example: "/a/link//" ends at 'k' and gives "/a/link"; a text of only delimiters gives npos and
  // keeps its first character.
  std::string::size_type end = text.find_last_not_of(FOLDER_DELIMS);
  if (end == std::string::npos)
    return text.substr(0, 1);
  return text.substr(0, end + 1);
}

// The system temporary folder text, ending with '/'.
std::string TemporaryFolderText() {
  const char* tmpdir = getenv("TMPDIR");
  // An empty TMPDIR counts as unset. "/var/x" becomes "/var/x/".
  std::string text = (tmpdir && *tmpdir) ? tmpdir : "/tmp/";
  if (!Pathname::IsFolderDelimiter(text.back()))
    text.push_back('/');
  return text;
}

// stat follows links, so a link and its target count as the same file; a missing path on either
// side gives false.
bool SameFile(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

// Filled by GetAppTempFolder with a buffer from CopyString and freed there with delete[] when it
// is replaced.
char* UnixFilesystem::app_temp_path_ = nullptr;

UnixFilesystem::UnixFilesystem() {}

UnixFilesystem::~UnixFilesystem() {}

FileStream* UnixFilesystem::OpenFile(const Pathname& filename,
                                     const std::string& mode) {
  FileStream* fs = new FileStream();
  // The returned stream belongs to the caller; null means the open failed.
  if (fs && !fs->Open(filename.pathname().c_str(), mode.c_str(), nullptr)) {
    delete fs;
    fs = nullptr;
  }
  return fs;
}

bool UnixFilesystem::CreatePrivateFile(const Pathname& filename) {
  // O_EXCL makes the call fail when anything already exists at the path. Mode 0600 is further
  // limited by the umask.
  int fd = ::open(filename.pathname().c_str(), O_RDWR | O_CREAT | O_EXCL,
                  S_IRUSR | S_IWUSR);
  if (fd < 0) {
    LOG_ERR(LS_ERROR) << "open() failed.";
    return false;
  }
  // The file already exists at this point, so a failed close is only logged.
  if (::close(fd) < 0) {
    LOG_ERR(LS_ERROR) << "close() failed.";
  }
  return true;
}

bool UnixFilesystem::DeleteFile(const Pathname& filename) {
  LOG(LS_INFO) << "Deleting file:" << filename.pathname();
  // Checked before IsFile, because IsFile's stat would follow the link to its target. Trailing
  // delimiters are cut so that unlink removes the link itself.
  if (IsLink(filename))
    return ::unlink(WithoutTrailingDelimiters(filename).c_str()) == 0;
  // A folder or an absent path asserts in debug builds and returns false otherwise.
  if (!IsFile(filename)) {
    ASSERT(IsFile(filename));
    return false;
  }
  return ::unlink(filename.pathname().c_str()) == 0;
}

bool UnixFilesystem::DeleteEmptyFolder(const Pathname& folder) {
  LOG(LS_INFO) << "Deleting folder" << folder.pathname();
  if (!IsFolder(folder)) {
    ASSERT(IsFolder(folder));
    return false;
  }
  std::string text = folder.pathname();
  // Only a trailing delimiter is dropped: cutting any other last character
  // would name a different folder.
  if (text.size() > 1 && Pathname::IsFolderDelimiter(text.back()))
    text.erase(text.size() - 1);
  // rmdir fails on a folder that still has entries. A lone "/" keeps its delimiter.
  return ::rmdir(text.c_str()) == 0;
}

bool UnixFilesystem::CreateFolder(const Pathname& path) {
  std::string text = path.pathname();
  // Only folder text ending in '/' is accepted, which is also what the parent cut below relies on.
  if (text.empty() || text.back() != '/')
    return false;
  struct stat st;
  // An existing path succeeds only if it is a folder. Any stat error other than ENOENT, such as a
  // permission error, gives false.
  if (::stat(text.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode);
  if (errno != ENOENT)
    return false;

  // Make the parent first: cut the last component.
  std::string::size_type len = text.size() - 1;
  // Example: "/a/b/c/" has size 7, so len starts at 6 and stops at 5, giving the parent "/a/b/".
  // The recursion ends at "/", which exists.
  while (len > 0 && text[len - 1] != '/')
    --len;
  if (!CreateFolder(Pathname(text.substr(0, len))))
    return false;

  LOG(LS_INFO) << "Creating folder: " << text;
  // Mode 0755 is limited by the umask.
  return ::mkdir(text.c_str(), 0755) == 0;
}

bool UnixFilesystem::MoveFile(const Pathname& old_path,
                              const Pathname& new_path) {
  if (!IsFile(old_path)) {
    ASSERT(IsFile(old_path));
    return false;
  }
  LOG(LS_VERBOSE) << "Moving " << old_path.pathname() << " to "
                  << new_path.pathname();
  // Within one file system, rename moves the file in one step and replaces an existing target.
  if (::rename(old_path.pathname().c_str(), new_path.pathname().c_str()) == 0)
    return true;
  // Only EXDEV (a different file system) falls back to copying; any other rename error gives false
  // and leaves the source untouched.
  if (errno != EXDEV)
    return false;
  // Another file system: the source goes only once the copy is complete.
  if (!CopyFile(old_path, new_path))
    return false;
  return DeleteFile(old_path);
}

bool UnixFilesystem::MoveFolder(const Pathname& old_path,
                                const Pathname& new_path) {
  if (!IsFolder(old_path)) {
    ASSERT(IsFolder(old_path));
    return false;
  }
  LOG(LS_VERBOSE) << "Moving " << old_path.pathname() << " to "
                  << new_path.pathname();
  if (::rename(old_path.pathname().c_str(), new_path.pathname().c_str()) == 0)
    return true;
  if (errno != EXDEV)
    return false;
  // Another file system: copy, and delete the source only after a complete
  // copy. A failed copy into a new folder is removed again.
  const bool target_existed = !IsAbsent(new_path);
  if (!CopyFolder(old_path, new_path)) {
    if (!target_existed && IsFolder(new_path))
      DeleteFolderAndContents(new_path);
    return false;
  }
  return DeleteFolderAndContents(old_path);
}

bool UnixFilesystem::CopyFile(const Pathname& old_path,
                              const Pathname& new_path) {
  LOG(LS_VERBOSE) << "Copying " << old_path.pathname() << " to "
                  << new_path.pathname();
  // Opening the destination for writing would truncate the source itself.
  if (SameFile(old_path.pathname(), new_path.pathname())) {
    LOG(LS_WARNING) << "Copying a file onto itself: " << old_path.pathname();
    return false;
  }
  std::unique_ptr<FileStream> source(OpenFile(old_path, "rb"));
  if (!source)
    return false;
  std::unique_ptr<FileStream> dest(OpenFile(new_path, "wb"));
  if (!dest)
    return false;

  bool success = true;
  char buf[256];
  for (;;) {
    size_t len = 0;
    int error = 0;
    // The file is copied in 256-byte chunks until end of stream. WriteAll keeps writing until each
    // chunk is fully written or fails.
    StreamResult result = source->Read(buf, sizeof(buf), &len, &error);
    if (result == SR_EOS)
      break;
    if (result != SR_SUCCESS) {
      LOG(LS_ERROR) << "Reading " << old_path.pathname()
                    << " failed: " << strerror(error);
      success = false;
      break;
    }
    if (dest->WriteAll(buf, len, nullptr, &error) != SR_SUCCESS) {
      LOG(LS_ERROR) << "Writing " << new_path.pathname()
                    << " failed: " << strerror(error);
      success = false;
      break;
    }
  }
  // Write errors can surface only at flush or close, so both results count toward success.
  if (success && !dest->Flush()) {
    LOG_ERR(LS_ERROR) << "Flushing " << new_path.pathname() << " failed";
    success = false;
  }
  if (success && !dest->CloseFile()) {
    LOG_ERR(LS_ERROR) << "Closing " << new_path.pathname() << " failed";
    success = false;
  }
  // Both streams are closed before the unlink. Because "wb" already truncated any existing
  // destination, a failed copy leaves no destination file at all.
  dest.reset();
  source.reset();
  if (!success) {
    // Leave no partial copy behind that could pass for the whole file.
    ::unlink(new_path.pathname().c_str());
  }
  return success;
}

bool UnixFilesystem::IsFolder(const Pathname& path) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  if (::stat(path.pathname().c_str(), &st) < 0)
    return false;
  return S_ISDIR(st.st_mode);
}

bool UnixFilesystem::IsFile(const Pathname& path) {
  struct stat st;
  if (::stat(path.pathname().c_str(), &st) < 0)
    return false;
  // Anything that is not a folder counts, devices and sockets included. A missing path gives
  // false.
  return !S_ISDIR(st.st_mode);
}

bool UnixFilesystem::IsAbsent(const Pathname& path) {
  struct stat st;
  if (::stat(path.pathname().c_str(), &st) == 0)
    return false;
  // Only ENOENT counts as absent. A permission error makes the path neither absent here nor a file
  // or folder in the checks above.
  return errno == ENOENT;
}

bool UnixFilesystem::IsTemporaryPath(const Pathname& pathname) {
  const std::string text = pathname.pathname();
  for (const char* prefix : kTempPrefixes) {
    if (text.compare(0, strlen(prefix), prefix) == 0)
      return true;
  }
  // $TMPDIR may name a folder outside the usual places.
  const std::string temp = TemporaryFolderText();
  return text.compare(0, temp.size(), temp) == 0;
}

bool UnixFilesystem::GetTemporaryFolder(Pathname& pathname, bool create,
                                        const std::string* append) {
  // The result names the folder, with an empty file name.
  pathname.SetPathname(TemporaryFolderText(), "");
  if (append) {
    ASSERT(!append->empty());
    pathname.AppendFolder(*append);
  }
  // Without create, success does not mean the folder exists.
  return !create || CreateFolder(pathname);
}

std::string UnixFilesystem::TempFilename(const Pathname& dir,
                                         const std::string& prefix) {
  const std::string folder = dir.pathname();
  // The 8 extra bytes hold the '/', the six 'X's and the terminating NUL.
  std::vector<char> buf(folder.size() + prefix.size() + 8);
  sprintfn(buf.data(), buf.size(), "%s/%sXXXXXX", folder.c_str(),
           prefix.c_str());
  // mkstemp creates the file with mode 0600, which reserves the name. Only the descriptor is
  // closed; the empty file stays for the caller.
  int fd = ::mkstemp(buf.data());
  if (fd >= 0)
    ::close(fd);
  return std::string(buf.data());
}

bool UnixFilesystem::GetFileSize(const Pathname& pathname, uint64_t* size) {
  struct stat st;
  // stat follows links, so this is the target's size.
  if (::stat(pathname.pathname().c_str(), &st) != 0)
    return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

bool UnixFilesystem::GetFileTime(const Pathname& path, FileTimeType which,
                                 int64_t* time) {
  struct stat st;
  if (::stat(path.pathname().c_str(), &st) != 0)
    return false;
  switch (which) {
    case FTT_CREATED:
      *time = st.st_ctime;
      break;
    case FTT_MODIFIED:
      *time = st.st_mtime;
      break;
    case FTT_ACCESSED:
      *time = st.st_atime;
      break;
    default:
      return false;
  }
  return true;
}

bool UnixFilesystem::GetAppPathname(Pathname* path) {
  char buf[PATH_MAX + 1];
  // readlink writes no NUL, so one byte is kept free for the terminator set below.
  ssize_t len = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (len <= 0)
    return false;
  buf[len] = '\0';
  Pathname exe(buf);
  path->SetPathname(exe.filename());
  return true;
}

bool UnixFilesystem::GetAppDataFolder(Pathname* path, bool per_user) {
  ASSERT(!organization_name_.empty());
  ASSERT(!application_name_.empty());
  // There is no shared data folder; only the per-user one is supported.
  if (!per_user)
    return false;
  std::string base;
  const char* data_home = getenv("XDG_DATA_HOME");
  // An empty XDG_DATA_HOME counts as unset, as with TMPDIR.
  if (data_home && *data_home) {
    base = data_home;
  } else {
    const char* home = getenv("HOME");
    if (!home || !*home)
      return false;
    base = std::string(home) + "/.local/share/";
  }
  path->SetPathname(base, "");
  path->AppendFolder(organization_name_);
  path->AppendFolder(application_name_);
  // Example: HOME "/home/u", organisation "O" and application "A" give
  // "/home/u/.local/share/O/A/", created along with any missing parents.
  return CreateFolder(*path);
}

bool UnixFilesystem::GetAppTempFolder(Pathname* path) {
  ASSERT(!application_name_.empty());
  // Once cached, the same folder is returned without checking that it still exists.
  if (app_temp_path_ && app_temp_path_[0] != '\0') {
    path->SetPathname(app_temp_path_);
    return true;
  }
  char buf[128];
  // Example: application "chat", pid 4242 and time 5000 give "<temporary folder>chat-4242-5000/".
  sprintfn(buf, sizeof(buf), "-%d-%d", static_cast<int>(getpid()),
           static_cast<int>(time(nullptr)));
  std::string folder(application_name_);
  folder.append(buf);
  if (!GetTemporaryFolder(*path, true, &folder))
    return false;
  // The cache is replaced only after the folder was created, so a failure keeps the previous
  // value.
  delete[] app_temp_path_;
  app_temp_path_ = CopyString(path->pathname());
  return true;
}

bool UnixFilesystem::GetDiskFreeSpace(const Pathname& path,
                                      int64_t* freebytes) {
  ASSERT(nullptr != freebytes);
  if (!freebytes)
    return false;
  Pathname existing_path(path.folder(), "");
  // Walks up to the nearest existing ancestor. Example: for "/data/new/sub/file" where only
  // "/data" exists, "/data" is measured.
  while (!existing_path.folder().empty() && IsAbsent(existing_path))
    existing_path.SetFolder(existing_path.parent_folder());
  struct statvfs vfs;
  memset(&vfs, 0, sizeof(vfs));
  if (::statvfs(existing_path.pathname().c_str(), &vfs) != 0)
    return false;
  *freebytes = static_cast<int64_t>(vfs.f_bavail) *
               static_cast<int64_t>(vfs.f_frsize);
  return true;
}

Pathname UnixFilesystem::GetCurrentDirectory() {
  Pathname cwd;
  char buffer[1024];
  // A path longer than the 1024-byte buffer makes getcwd fail, and an empty Pathname is returned.
  if (!::getcwd(buffer, sizeof(buffer))) {
    LOG_ERR(LS_ERROR) << "getcwd() failed";
    return cwd;
  }
  cwd.SetFolder(std::string(buffer));
  return cwd;
}

bool UnixFilesystem::IsLink(const Pathname& pathname) {
  struct stat st;
  // lstat examines the link itself rather than what it points to.
  if (::lstat(WithoutTrailingDelimiters(pathname).c_str(), &st) != 0)
    return false;
  return S_ISLNK(st.st_mode);
}

bool UnixFilesystem::CopyLink(const Pathname& old_path,
                              const Pathname& new_path) {
  const std::string from = WithoutTrailingDelimiters(old_path);
  const std::string to = WithoutTrailingDelimiters(new_path);
  LOG(LS_VERBOSE) << "Copying link " << from << " to " << to;
  char target[PATH_MAX + 1];
  // The target text is copied as stored, so a relative target resolves from the new link's folder.
  ssize_t len = ::readlink(from.c_str(), target, sizeof(target));
  // A length that fills the whole buffer may be truncated, so it is rejected.
  if (len < 0 || len >= static_cast<ssize_t>(sizeof(target))) {
    LOG_ERR(LS_ERROR) << "readlink() failed: " << from;
    return false;
  }
  target[len] = '\0';
  // symlink fails if anything already exists at the destination.
  if (::symlink(target, to.c_str()) != 0) {
    LOG_ERR(LS_ERROR) << "symlink() failed: " << to;
    return false;
  }
  return true;
}

char* UnixFilesystem::CopyString(const std::string& text) {
  char* copy = new char[text.size() + 1];
  // Copies size + 1 bytes so that the NUL terminator is included.
  memcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

}  // namespace talk_base
