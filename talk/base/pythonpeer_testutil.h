#pragma once

#include <sys/types.h>

#include <string>

namespace talk_base {

// A python3 program playing the far end of a socket test on 127.0.0.1. The
// script binds port 0 itself and prints the port it got as its first line;
// it should end on its own within a few seconds. The destructor kills it if
// it still runs.
class PythonPeer {
 public:
  PythonPeer() : pid_(-1), port_(0) {}
  ~PythonPeer();

  // Starts |script| and waits (at most 10 s) for its port line.
  bool Start(const std::string& script);
  int port() const { return port_; }
  // Waits (at most |timeout_ms|) for the script to end; its exit status or
  // -1.
  int Wait(int timeout_ms);

 private:
  pid_t pid_;
  int port_;
};

}  // namespace talk_base
