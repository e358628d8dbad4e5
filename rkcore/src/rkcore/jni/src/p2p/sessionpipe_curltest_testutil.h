#pragma once
// Files, digests and curl runs for the HTTP tests and benchmark of the
// session pipes.

#include <stddef.h>

#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"

namespace sessionpipe {
namespace testing {

// A python3 program serving the folder given as its argument over HTTP on
// 127.0.0.1, printing its port first (for rktest::PythonPeer).
extern const char kPythonHttpServer[];

// Writes a file of `size` pattern bytes into folder (ending in '/'); its
// name ("body-<size>.bin"), or empty on failure.
std::string WritePatternFile(const std::string& folder, size_t size);
// The file's SHA-256 as 64 hex digits; empty when it cannot be read.
std::string Sha256File(const std::string& path);

// curl arguments: one run that gets, or puts, every named file through
// 127.0.0.1:port, reusing its connection where the server allows.
std::vector<std::string> CurlGetArgs(int port,
                                     const std::vector<std::string>& names,
                                     const std::string& into);
std::vector<std::string> CurlPutArgs(int port,
                                     const std::vector<std::string>& names,
                                     const std::string& from);

// Runs curl with args while serving the rig (null: the pipes run in other
// processes); its exit status, -1 on time-out or when it could not start.
int RunCurl(PipeRig* rig, const std::vector<std::string>& args,
            int timeout_ms);

}  // namespace testing
}  // namespace sessionpipe
