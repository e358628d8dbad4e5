/*
 * Reads the repository and build folders from the environment or derives them from the running
 * program's path, searches the PATH for programs, and makes and removes run folders.
 */
#include "testsupport/realpeer.h"

#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace rktest {

namespace {

std::string FromEnvironment(const char* name, const char* fallback) {
  const char* value = getenv(name);
  return value && *value ? value : fallback;
}

// The folder part of a path ("/a/b/c" -> "/a/b").
std::string Folder(const std::string& path) {
  size_t slash = path.find_last_of('/');
  // A path without a slash gives "." and "/a" gives "/".
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// A failed removal is ignored so the walk goes on.
int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

std::string SourceDir() { return FromEnvironment("RK_SOURCE_DIR", "."); }

std::string BinaryDir() { return FromEnvironment("RK_BINARY_DIR", "."); }

void SetDirsFromProgram() {
  char exe[4096] = {};
  if (readlink("/proc/self/exe", exe, sizeof(exe) - 1) <= 0)
    return;
  // From /r/build/p/bench/x two steps up give /r/build/p; two more give /r, and setenv with 0
  // keeps values already set.
  const std::string binary_dir = Folder(Folder(exe));  // build/<preset>
  setenv("RK_BINARY_DIR", binary_dir.c_str(), 0);
  setenv("RK_SOURCE_DIR", Folder(Folder(binary_dir)).c_str(), 0);
}

bool HaveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0;
  std::string path = FromEnvironment("PATH", "/usr/bin:/bin");
  size_t start = 0;
  // The <= lets a trailing colon yield a last empty entry, which means the current folder.
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos)
      end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty())
      dir = ".";
    if (access((dir + "/" + name).c_str(), X_OK) == 0)
      return true;
    start = end + 1;
  }
  return false;
}

bool InCI() {
  const char* ci = getenv("CI");
  return ci && *ci;
}

std::string MakeRunFolder(const char* prefix) {
  std::string pattern =
      FromEnvironment("RK_SERVICE_TMPDIR", "/tmp") + "/" + prefix + "_XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so it needs a writable, terminated copy.
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (!mkdtemp(path.data()))
    return "";
  // Services that drop their privileges (prosody as root) read below it.
  chmod(path.data(), 0755);
  return path.data();
}

void RemoveFolder(const std::string& path) {
  // FTW_DEPTH empties each folder before removing it; FTW_PHYS removes symlinks without following
  // them.
  if (!path.empty())
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace rktest
