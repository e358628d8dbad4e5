#include "talk/base/common.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "talk/base/logging.h"

// Defined by test programs (the test-support library's main): a failed
// assertion fails the running test unless the test holds an
// rktest::ExpectedAssert for it (testsupport/expectedassert.h). Absent
// elsewhere.
extern "C" void RkAssertFailed(const char* function, const char* file,
                               int line, const char* expression)
    __attribute__((weak));

namespace talk_base {

namespace {

// A non-zero TracerPid in /proc/self/status means a debugger (or another
// tracer) is attached. Raising SIGTRAP without one would end the process.
bool DebuggerAttached() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f)
    return false;
  char line[256];
  bool attached = false;
  while (std::fgets(line, sizeof(line), f)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      attached = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return attached;
}

}  // namespace

void Break() {
  if (DebuggerAttached())
    raise(SIGTRAP);
}

void LogAssert(const char* function, const char* file, int line,
               const char* expression) {
  LOG(LS_ERROR) << file << "(" << line << ")"
                << ": ASSERT FAILED: " << expression << " @ " << function;
}

bool Assert(bool result, const char* function, const char* file, int line,
            const char* expression) {
  if (!result) {
    LogAssert(function, file, line, expression);
    if (RkAssertFailed)
      RkAssertFailed(function, file, line, expression);
    Break();
    return false;
  }
  return true;
}

}  // namespace talk_base
