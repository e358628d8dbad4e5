#pragma once
// A second client of a process-wide library played by a function of the
// test in a forked child process: the way a test runs the far side in-process
// code needs without a program of its own. The child gets SIGKILL when the
// test process dies (parent-death signal, SIGKILL of the test included), and
// the object stops it when it goes: end of input first, SIGKILL after a grace
// time. Test and child talk over one pipe each way, read with bounded waits.
// Call from the test's thread (the parent-death signal follows it).

#include <sys/types.h>

#include <functional>
#include <string>

namespace rktest {

class ForkedPeer {
 public:
  ForkedPeer() {}
  ~ForkedPeer();
  ForkedPeer(const ForkedPeer&) = delete;
  ForkedPeer& operator=(const ForkedPeer&) = delete;

  // Runs body(to_test, from_test) in a child; what it returns is the child's
  // exit status. to_test is the child's writing end towards the test,
  // from_test its reading end, which ends when the test calls CloseInput or
  // goes. False when the child could not be started.
  bool Start(const std::function<int(int to_test, int from_test)>& body);

  // The next byte the child wrote, waited for up to timeout_ms; -1 on time-out
  // or end of output.
  int ReadByte(int timeout_ms = 60000);
  // The child's next line without its newline, waited for up to timeout_ms;
  // what came before a time-out or the end of output otherwise.
  std::string ReadLine(int timeout_ms = 60000);
  // Writes the bytes to the child's from_test whole; false when it could not
  // (the child gone, input closed).
  bool Write(const void* data, size_t length);
  // Tells the child to finish: its from_test reads end of file.
  void CloseInput();
  // Waits up to timeout_ms for the child to end: its exit status (128 +
  // signal when a signal ended it), -1 on time-out.
  int Wait(int timeout_ms);
  // CloseInput, then Wait up to grace_ms, then SIGKILL. Safe to repeat.
  void Stop(int grace_ms = 3000);

  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int from_child_ = -1;
  int to_child_ = -1;
  int status_ = -1;
};

}  // namespace rktest
