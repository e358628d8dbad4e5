/*
 * Runs a test-supplied function in a forked child, linked to the test by two close-on-exec pipes,
 * one in each direction. Start creates the pipes, forks, and leaves each side holding only its own
 * ends. ReadByte and ReadLine read the child's output with bounded polls; Write and CloseInput
 * feed its input. Wait collects the exit status, through a process descriptor when one can be
 * opened. Stop closes the input, allows a grace time and then kills the child, and the destructor
 * calls it.
 */
#include "testsupport/forkedpeer.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

namespace rktest {

ForkedPeer::~ForkedPeer() { Stop(); }

bool ForkedPeer::Start(const std::function<int(int, int)>& body) {
  int up[2], down[2];
  if (pipe2(up, O_CLOEXEC) != 0)
    return false;
  // The first pipe is closed again so a failed Start leaks no descriptors.
  if (pipe2(down, O_CLOEXEC) != 0) {
    close(up[0]);
    close(up[1]);
    return false;
  }
  const pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) {
    for (int fd : {up[0], up[1], down[0], down[1]})
      close(fd);
    return false;
  }
  if (child == 0) {
    // Dies with the test, even when the test was gone before this line.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the test died between fork and prctl, the child already has another parent and no death
    // signal will come, so it exits with 127 at once.
    if (getppid() != parent)
      _exit(127);
    close(up[0]);
    close(down[1]);
    // The body's return value becomes the exit status, so only its low 8 bits reach Wait; _exit
    // skips the exit handlers inherited from the test process.
    _exit(body(up[1], down[0]));
  }
  // The parent drops the child's ends. Otherwise CloseInput would never give the child end of
  // file, and the child's exit would never give the test end of output.
  close(up[1]);
  close(down[0]);
  pid_ = child;
  from_child_ = up[0];
  to_child_ = down[1];
  return true;
}

int ForkedPeer::ReadByte(int timeout_ms) {
  if (from_child_ < 0)
    return -1;
  pollfd p = {from_child_, POLLIN, 0};
  int ready;
  do {
    ready = poll(&p, 1, timeout_ms);
  } while (ready < 0 && errno == EINTR);
  unsigned char c;
  // A time-out (poll returns 0), a poll error, or read returning 0 at end of output all give -1.
  if (ready != 1 || read(from_child_, &c, 1) != 1)
    return -1;
  return c;
}

std::string ForkedPeer::ReadLine(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(timeout_ms);
  std::string line;
  for (;;) {
    // The remaining time is recomputed before each byte, so timeout_ms bounds the whole line. Past
    // the deadline it polls with 0 and takes only bytes already waiting.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    int c = ReadByte(left > 0 ? static_cast<int>(left) : 0);
    if (c < 0 || c == '\n')
      return line;
    line += static_cast<char>(c);
  }
}

bool ForkedPeer::Write(const void* data, size_t length) {
  const char* bytes = static_cast<const char*>(data);
  while (to_child_ >= 0 && length > 0) {
    ssize_t n = write(to_child_, bytes, length);
    if (n < 0 && errno == EINTR)
      continue;
    // A write of zero bytes, or an error other than EINTR, ends the write as failed with the
    // unwritten rest still counted in length.
    if (n <= 0)
      return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return length == 0;
}

void ForkedPeer::CloseInput() {
  if (to_child_ >= 0)
    close(to_child_);
  to_child_ = -1;
}

int ForkedPeer::Wait(int timeout_ms) {
  if (pid_ < 0)
    return status_;
  // A process descriptor turns readable when the child ends: no polling.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  if (fd >= 0) {
    pollfd p = {fd, POLLIN, 0};
    int ready;
    do {
      ready = poll(&p, 1, timeout_ms);
    } while (ready < 0 && errno == EINTR);
    close(fd);
    if (ready != 1)
      return -1;
  }
  int status = 0;
  // With no descriptor this is a single non-blocking look. WNOHANG returns 0 for a child still
  // running, which gives -1 here whatever timeout_ms was.
  if (waitpid(pid_, &status, fd >= 0 ? 0 : WNOHANG) != pid_)
    return -1;
  pid_ = -1;
  // For example, a child ended by SIGKILL (9) reports 137. The value is cached in status_ and
  // returned by later calls, since pid_ is now -1.
  status_ = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  return status_;
}

void ForkedPeer::Stop(int grace_ms) {
  CloseInput();
  // The kill comes only when the child outlives the grace time, and the following Wait reaps it.
  if (pid_ >= 0 && Wait(grace_ms) < 0 && pid_ >= 0) {
    kill(pid_, SIGKILL);
    Wait(10000);
  }
  if (from_child_ >= 0)
    close(from_child_);
  from_child_ = -1;
}

}  // namespace rktest
