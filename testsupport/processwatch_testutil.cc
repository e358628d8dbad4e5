/*
 * Waits on process descriptors for processes to end under one shared deadline, and finds the
 * running program's own path.
 */
#include "testsupport/processwatch_testutil.h"

#include <errno.h>
#include <poll.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace rktest {

bool WaitUntilGone(const std::vector<pid_t>& pids, int timeout_ms) {
  timespec start;
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (pid_t pid : pids) {
    // pidfd_open fails when no such process exists, so that pid counts as gone.
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
      continue;  // already gone
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long elapsed = (now.tv_sec - start.tv_sec) * 1000 +
                   (now.tv_nsec - start.tv_nsec) / 1000000;
    pollfd p = {fd, POLLIN, 0};
    // With 100 ms given and 60 ms spent, the next poll gets 40 ms; nothing left means false.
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
