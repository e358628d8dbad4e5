#pragma once

// Tests: points the machine root at a folder for one scope and puts the
// previous root back when the scope ends, on every exit path.

#include <string>

#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"

namespace rktest {

class RootGuard {
 public:
  explicit RootGuard(const std::string& root) : saved_(machine_root.Get()) {
    machine_root.Set(root);
  }
  ~RootGuard() { machine_root.Set(saved_); }
  RootGuard(const RootGuard&) = delete;
  RootGuard& operator=(const RootGuard&) = delete;

 private:
  std::string saved_;
};

}  // namespace rktest
