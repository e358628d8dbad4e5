#include "testsupport/expectedassert.h"

#include <gtest/gtest.h>

namespace rktest {

namespace {

// The expectations in force, newest first, linked through outer_.
std::mutex& ListLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}
ExpectedAssert* g_newest = nullptr;

}  // namespace

ExpectedAssert::ExpectedAssert(std::string expression)
    : expression_(std::move(expression)) {
  std::lock_guard<std::mutex> hold(ListLock());
  outer_ = g_newest;
  g_newest = this;
}

ExpectedAssert::~ExpectedAssert() {
  int seen;
  {
    std::lock_guard<std::mutex> hold(ListLock());
    // Made and destroyed in scope order on one thread: this is the newest.
    g_newest = outer_;
    seen = count_;
  }
  if (seen == 0)
    ADD_FAILURE() << "the expected assertion \"" << expression_
                  << "\" did not fire";
}

int ExpectedAssert::count() const {
  std::lock_guard<std::mutex> hold(ListLock());
  return count_;
}

bool ClaimAssert(const char* expression) {
  std::lock_guard<std::mutex> hold(ListLock());
  for (ExpectedAssert* e = g_newest; e != nullptr; e = e->outer_) {
    if (e->expression_ == expression) {
      ++e->count_;
      return true;
    }
  }
  return false;
}

}  // namespace rktest

// The hook the library's assertion calls when a program defines it (every
// test program does, through its main below); unexpected, it fails the
// running test where the assertion stands.
extern "C" void RkAssertFailed(const char* function, const char* file,
                               int line, const char* expression) {
  if (rktest::ClaimAssert(expression))
    return;
  ADD_FAILURE_AT(file, line) << "ASSERT FAILED: " << expression << " @ "
                             << function;
}
