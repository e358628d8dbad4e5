/*
 * Pathname keeps a path as three strings that are split on input and joined on output. SetPathname
 * cuts at the last '/' or '\\' into folder and file name. SetFilename then cuts the file name at
 * its last dot, and SetBasename and SetExtension check each part. The getters join the parts back
 * together. The folder delimiter only decides what gets appended; Normalize rewrites the
 * delimiters already in the folder.
 */
#include "talk/base/pathutils.h"

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/urlencode.h"

namespace talk_base {

const char FOLDER_DELIMS[] = "/\\";

Pathname::Pathname() : folder_delimiter_(DefaultFolderDelimiter()) {}

Pathname::Pathname(const std::string& pathname)
    : folder_delimiter_(DefaultFolderDelimiter()) {
  SetPathname(pathname);
}

Pathname::Pathname(const std::string& folder, const std::string& filename)
    : folder_delimiter_(DefaultFolderDelimiter()) {
  SetPathname(folder, filename);
}

bool Pathname::IsFolderDelimiter(char ch) {
  return ch == '/' || ch == '\\';
}

char Pathname::DefaultFolderDelimiter() {
  return '/';
}

void Pathname::SetFolderDelimiter(char delimiter) {
  ASSERT(IsFolderDelimiter(delimiter));
  folder_delimiter_ = delimiter;
}

void Pathname::Normalize() {
  for (char& ch : folder_) {
    if (IsFolderDelimiter(ch))
      ch = folder_delimiter_;
  }
}

void Pathname::clear() {
  folder_.clear();
  basename_.clear();
  extension_.clear();
}

bool Pathname::empty() const {
  return folder_.empty() && basename_.empty() && extension_.empty();
}

std::string Pathname::pathname() const {
  std::string pathname(folder_);
  pathname.append(basename_);
  pathname.append(extension_);
  if (pathname.empty()) {
    // An empty path names the current folder, which callers pass on to
    // stat() and opendir() as "./".
    pathname.push_back('.');
    pathname.push_back(folder_delimiter_);
  }
  return pathname;
}

std::string Pathname::url() const {
  std::string s = "file:///";
  for (char ch : folder_)
    s.push_back(IsFolderDelimiter(ch) ? '/' : ch);
  s.append(basename_);
  s.append(extension_);
  return UrlEncodeStringForOnlyUnsafeChars(s);
}

void Pathname::SetPathname(const std::string& pathname) {
  // Either delimiter counts, so "a/b\\c.txt" gives folder "a/b\\" and file name "c.txt".
  std::string::size_type pos = pathname.find_last_of(FOLDER_DELIMS);
  if (pos != std::string::npos) {
    SetFolder(pathname.substr(0, pos + 1));
    SetFilename(pathname.substr(pos + 1));
  } else {
    SetFolder(std::string());
    SetFilename(pathname);
  }
}

void Pathname::SetPathname(const std::string& folder,
                           const std::string& filename) {
  SetFolder(folder);
  SetFilename(filename);
}

void Pathname::AppendPathname(const std::string& pathname) {
  // Only the folder is kept: with "x/y.txt", appending "z/w.md" gives "x/z/w.md".
  std::string full_pathname(folder_);
  full_pathname.append(pathname);
  SetPathname(full_pathname);
}

std::string Pathname::folder_name() const {
  std::string::size_type pos = std::string::npos;
  // Starting at size-2 skips the trailing delimiter. For "a/b/" the search finds the '/' at index
  // 1, so folder_name is "b/" and parent_folder is "a/". A one-character folder such as "/" skips
  // the search.
  if (folder_.size() >= 2)
    pos = folder_.find_last_of(FOLDER_DELIMS, folder_.size() - 2);
  if (pos != std::string::npos)
    return folder_.substr(pos + 1);
  return folder_;
}

std::string Pathname::parent_folder() const {
  std::string::size_type pos = std::string::npos;
  if (folder_.size() >= 2)
    pos = folder_.find_last_of(FOLDER_DELIMS, folder_.size() - 2);
  if (pos != std::string::npos)
    return folder_.substr(0, pos + 1);
  return std::string();
}

void Pathname::SetFolder(const std::string& folder) {
  folder_.assign(folder);
  // SetFolder("a") becomes "a/" with the '/' delimiter, while "a\\" is kept as it is.
  if (!folder_.empty() && !IsFolderDelimiter(folder_.back()))
    folder_.push_back(folder_delimiter_);
}

void Pathname::AppendFolder(const std::string& folder) {
  folder_.append(folder);
  if (!folder_.empty() && !IsFolderDelimiter(folder_.back()))
    folder_.push_back(folder_delimiter_);
}

bool Pathname::SetBasename(const std::string& basename) {
  if (basename.find_first_of(FOLDER_DELIMS) != std::string::npos)
    return false;
  basename_.assign(basename);
  return true;
}

bool Pathname::SetExtension(const std::string& extension) {
  if (extension.find_first_of(FOLDER_DELIMS) != std::string::npos ||
      extension.find_first_of('.', 1) != std::string::npos) {
    return false;
  }
  extension_.assign(extension);
  if (!extension_.empty() && extension_[0] != '.')
    extension_.insert(extension_.begin(), '.');
  return true;
}

std::string Pathname::filename() const {
  std::string filename(basename_);
  filename.append(extension_);
  return filename;
}

bool Pathname::SetFilename(const std::string& filename) {
  std::string::size_type pos = filename.rfind('.');
  // A dot at index 0 marks a name like ".bashrc", which goes whole into the base name with no
  // extension. "a.tar.gz" splits into "a.tar" and ".gz".
  if (pos == std::string::npos || pos == 0) {
    return SetExtension(std::string()) && SetBasename(filename);
  }
  return SetExtension(filename.substr(pos)) &&
         SetBasename(filename.substr(0, pos));
}

}  // namespace talk_base
