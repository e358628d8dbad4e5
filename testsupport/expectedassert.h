#pragma once
// A failed ASSERT in a test program fails the running test: the library's
// assertion reports to this test support (the program's main, below, comes
// from here), so an assertion nobody reads in a log still fails the suite.
// A test that misuses a class on purpose says which assertion it expects
// with an ExpectedAssert for as long as the misuse lasts.

#include <mutex>
#include <string>

namespace rktest {

// While it lives, a failed assertion whose expression (the text inside
// ASSERT(...)) is |expression| is expected, from any thread: counted, not a failure. Its destruction fails
// the test when no such assertion fired, since the test then no longer shows
// the misuse it was written for. Made and destroyed on the test's thread;
// several may live at once (the newest that matches counts the assertion).
class ExpectedAssert {
 public:
  explicit ExpectedAssert(std::string expression);
  ~ExpectedAssert();
  ExpectedAssert(const ExpectedAssert&) = delete;
  ExpectedAssert& operator=(const ExpectedAssert&) = delete;

  // The matching assertions so far. Any thread.
  int count() const;

 private:
  friend bool ClaimAssert(const char* expression);
  const std::string expression_;
  ExpectedAssert* outer_;  // the one made before, or null
  int count_ = 0;          // guarded by the list's lock
};

// Called for every failed assertion (any thread): true when an ExpectedAssert
// took it.
bool ClaimAssert(const char* expression);

}  // namespace rktest
