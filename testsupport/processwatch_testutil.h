#pragma once
// Checks that processes are gone, for the tests of the test-support library:
// bounded waits on process descriptors, no polling.

#include <sys/types.h>

#include <string>
#include <vector>

#include "testsupport/peerprocess.h"  // ProcessesInGroup

namespace rktest {

// Waits up to timeout_ms for every process in `pids` to end; true when all
// did.
bool WaitUntilGone(const std::vector<pid_t>& pids, int timeout_ms);
// The path of the running test program.
std::string SelfPath();

}  // namespace rktest
