#pragma once

// Tests: points the machine root at a folder for one scope and puts the
// previous root back when the scope ends, on every exit path. Set it before
// the code under test starts its threads: they read the root without a lock.

#include <string>

#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"

namespace rktest {

class RootGuard {
 public:
  explicit RootGuard(const std::string& root) : saved_(machine_root) {
    machine_root = root;
  }
  ~RootGuard() { machine_root = saved_; }
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;

 private:
  std::string saved_;
};

}  // namespace rktest
