/*
 * Measures items and folders on disk with lstat and readdir, so a symbolic link counts by its own
 * size and is never followed. Subpaths lists a tree once, and the folderSizeAtPath variants sum
 * per-item sizes over that list, while _folderSizeAtPath walks the directories itself. md5 and the
 * documents folder pass straight to rkapp helpers, and no state is kept between calls.
 */
#include "app/commonmethods.h"

#include <dirent.h>
#include <string.h>
#include <sys/stat.h>

#include <vector>

#include "app/platform/applog.h"
#include "app/platform/paths.h"

namespace {

// Every item below dir at any depth, as paths relative to it.
void Subpaths(const std::string& dir, const std::string& prefix, std::vector<std::string>* out) {
  DIR* d = opendir((dir + "/" + prefix).c_str());
  if (d == nullptr)
    return;
  while (dirent* e = readdir(d)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
      continue;
    std::string sub = prefix.empty() ? e->d_name : prefix + "/" + e->d_name;
    out->push_back(sub);
    struct stat st;
    if (lstat((dir + "/" + sub).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      Subpaths(dir, sub, out);
  }
  closedir(d);
}

// lstat, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string CommonMethods::md5(const std::string& text) {
  // Rebuilding the string from c_str cuts the text at its first zero byte before hashing.
  return rkapp::Md5Hex(std::string(text.c_str()));
}

std::string CommonMethods::getUserDocumentPath() {
  return rkapp::DocumentsDirectory();
}

int64_t CommonMethods::fileSizeAtPath(const std::string& path) {
  return Exists(path) ? fileSizeAtPath2(path) : 0;
}

int64_t CommonMethods::fileSizeAtPath1(const std::string& path) {
  return fileSizeAtPath(path);
}

int64_t CommonMethods::fileSizeAtPath2(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

float CommonMethods::folderSizeAtPath(const std::string& path) {
  if (!Exists(path))
    return 0;
  std::vector<std::string> subs;
  Subpaths(path, "", &subs);
  int64_t sum = 0;
  // Folders are in subs too, so their own sizes join the sum.
  for (const auto& s : subs)
    sum += fileSizeAtPath(path + "/" + s);
  return static_cast<float>(sum);
}

int64_t CommonMethods::folderSizeAtPath1(const std::string& path) {
  if (!Exists(path))
    return 0;
  std::vector<std::string> subs;
  Subpaths(path, "", &subs);
  int64_t sum = 0;
  for (const auto& s : subs) {
    std::string full = path + "/" + s;
    int64_t a = fileSizeAtPath1(full);
    int64_t b = fileSizeAtPath2(full);
    // Each call runs its own lstat; when the two values differ, both are logged and the first one
    // is kept.
    if (a != b)
      rkapp::AppLog("%s, %lld, %lld", full.c_str(), static_cast<long long>(a),
                    static_cast<long long>(b));
    sum += a;
  }
  return sum;
}

int64_t CommonMethods::folderSizeAtPath2(const std::string& path) {
  if (!Exists(path))
    return 0;
  std::vector<std::string> subs;
  Subpaths(path, "", &subs);
  int64_t sum = 0;
  for (const auto& s : subs)
    sum += fileSizeAtPath2(path + "/" + s);
  return sum;
}

int64_t CommonMethods::folderSizeAtPath3(const std::string& path) {
  return _folderSizeAtPath(path.c_str());
}

int64_t CommonMethods::_folderSizeAtPath(const char* path) {
  DIR* d = opendir(path);
  if (d == nullptr)
    return 0;
  std::string base = path;
  // A slash is added only when missing: "/a" becomes "/a/", and "/" stays "/".
  if (base.empty() || base.back() != '/')
    base += "/";
  int64_t sum = 0;
  while (dirent* e = readdir(d)) {
    // Dots are skipped only when they are reported as folders. Entries reported as anything other
    // than a folder, regular file or link, DT_UNKNOWN included, add nothing.
    if (e->d_type == DT_DIR && (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0))
      continue;
    // Built without a fixed buffer, so a deep path is summed, not cut.
    std::string full = base + e->d_name;
    struct stat st;
    if (e->d_type == DT_DIR) {
      sum += _folderSizeAtPath(full.c_str());
      if (lstat(full.c_str(), &st) == 0)
        sum += st.st_size;
    } else if (e->d_type == DT_REG || e->d_type == DT_LNK) {
      if (lstat(full.c_str(), &st) == 0)
        sum += st.st_size;
    }
  }
  closedir(d);
  return sum;
}
