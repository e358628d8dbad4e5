#pragma once

#include <string>

#include "talk/base/netpeer_testutil.h"

namespace talk_base {

// A python3 program playing the far end of a socket test on 127.0.0.1. The
// script binds port 0 itself and prints the port it got as its first line;
// it should end on its own within a few seconds. It is stopped when the
// object goes if it still runs.
class PythonPeer {
 public:
  // Starts |script| and waits (at most 10 s) for its port line.
  bool Start(const std::string& script);
  int port() const { return port_; }
  // Waits (at most |timeout_ms|) for the script to end; its exit status, or
  // -1 on time-out.
  int Wait(int timeout_ms) { return process_.Wait(timeout_ms); }

 private:
  PeerProcess process_;
  int port_ = 0;
};

}  // namespace talk_base
