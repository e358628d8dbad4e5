#pragma once
// Where tests find the repository and the build, the run folders of real
// peers, and the rule for a missing real peer: the test fails when CI is set
// in the environment and is skipped with a message otherwise.

#include <string>

#include <gtest/gtest.h>

namespace rktest {

// The repository's top folder (RK_SOURCE_DIR, set by ctest; else ".").
std::string SourceDir();
// The build folder (RK_BINARY_DIR, set by ctest; else ".").
std::string BinaryDir();
// For programs that ctest does not run, such as the benchmarks in
// build/<preset>/bench: sets RK_BINARY_DIR to the build folder above the
// running program's folder and RK_SOURCE_DIR to the repository two folders
// above that, each unless already set.
void SetDirsFromProgram();
// True when the program is on the PATH (or is an executable path).
bool HaveProgram(const std::string& name);
// True when the CI variable is set (and not empty).
bool InCI();
// A fresh folder "<prefix>_XXXXXX" under RK_SERVICE_TMPDIR (the folder
// scripts/test.sh removes after the run, stopping what a killed test left)
// or else under /tmp, readable by the service users; empty on failure.
std::string MakeRunFolder(const char* prefix);
// Removes a folder and everything in it.
void RemoveFolder(const std::string& path);

}  // namespace rktest

// Ends the test when `program` is not installed: a failure under CI, a skip
// with the reason otherwise. For a TEST body or a fixture's SetUp.
#define RK_REQUIRE_PROGRAM(program)                                          \
  do {                                                                       \
    if (!::rktest::HaveProgram(program)) {                                   \
      if (::rktest::InCI())                                                  \
        FAIL() << (program) << " is not installed (scripts/install-deps.sh)"; \
      else                                                                   \
        GTEST_SKIP() << (program) << " is not installed";                    \
    }                                                                        \
  } while (0)

// The same for a condition with its reason, for peers that need more than a
// program on the PATH.
#define RK_REQUIRE_PEER(condition, reason)      \
  do {                                          \
    if (!(condition)) {                         \
      if (::rktest::InCI())                     \
        FAIL() << (reason);                     \
      else                                      \
        GTEST_SKIP() << (reason);               \
    }                                           \
  } while (0)
