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

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
  remove(path);
  return 0;
}

}  // namespace

std::string SourceDir() { return FromEnvironment("RK_SOURCE_DIR", "."); }

std::string BinaryDir() { return FromEnvironment("RK_BINARY_DIR", "."); }

bool HaveProgram(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return access(name.c_str(), X_OK) == 0;
  std::string path = FromEnvironment("PATH", "/usr/bin:/bin");
  size_t start = 0;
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
  std::vector<char> path(pattern.begin(), pattern.end());
  path.push_back('\0');
  if (!mkdtemp(path.data()))
    return "";
  // Services that drop their privileges (prosody as root) read below it.
  chmod(path.data(), 0755);
  return path.data();
}

void RemoveFolder(const std::string& path) {
  if (!path.empty())
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace rktest
