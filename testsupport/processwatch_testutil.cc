#include "testsupport/processwatch_testutil.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <sstream>

namespace rktest {

namespace {

// A process listed a moment ago may be gone by the time its file is read:
// that reads as nothing (a file stream would throw from its read error).
std::string ReadStat(const char* pid) {
  std::string text;
  int fd = open(("/proc/" + std::string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return text;
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0 && text.size() < 64 * 1024)
    text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

}  // namespace

std::vector<pid_t> ProcessesInGroup(pid_t group) {
  std::vector<pid_t> found;
  DIR* proc = opendir("/proc");
  if (!proc)
    return found;
  while (dirent* entry = readdir(proc)) {
    pid_t pid = atoi(entry->d_name);
    if (pid <= 0)
      continue;
    std::string text = ReadStat(entry->d_name);
    // "pid (name) state ppid pgrp ...": the name may hold anything but ends
    // at the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos)
      continue;
    std::istringstream fields(text.substr(close + 1));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == group && state != "Z")
      found.push_back(pid);
  }
  closedir(proc);
  return found;
}

bool WaitUntilGone(const std::vector<pid_t>& pids, int timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (pid_t pid : pids) {
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
      continue;  // already gone
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 +
                   (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd p = {fd, POLLIN, 0};
    int left = timeout_ms - static_cast<int>(elapsed);
    int ready = left > 0 ? poll(&p, 1, left) : 0;
    close(fd);
    if (ready != 1)
      return false;
  }
  return true;
}

std::string SelfPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return n > 0 ? std::string(path, n) : "";
}

}  // namespace rktest
