// Feeds peer-chosen request types and JSON payloads to the request
// processor over a scratch machine root. The first byte picks the type; the
// rest is the payload. Whatever the payload, nothing outside the root may be
// touched: a sentinel beside the root must survive every input. The scratch
// folder goes when the run ends.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/remoteftp/remotefilerequestprocess.h"
#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"
#include "talk/base/fileutils.h"
#include "talk/base/pathutils.h"

namespace {

const char kCode[] = "0123456789abcdef0123456789abcdef";

struct Scratch {
  std::string base, sentinel;
  Scratch() {
    char tmpl[] = "/tmp/rk_rfr_fuzz_XXXXXX";
    base = mkdtemp(tmpl) != nullptr ? std::string(tmpl) + "/" : "";
    sentinel = base + "sentinel";
    FILE* f = fopen(sentinel.c_str(), "w");
    if (f != nullptr)
      fclose(f);
    mkdir((base + "root").c_str(), 0700);
    machine_root.Set(base + "root/");
  }
  ~Scratch() {
    if (!base.empty())
      talk_base::Filesystem::DeleteFolderAndContents(talk_base::Pathname(base));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Scratch scratch;
  static RemoteFileRequestProcess processor(RemoteFileRequestProcess::Hooks{
      [](const std::string&, const std::string& code) {
        return WrongCodeThrottle::CodeMatches(kCode, code);
      },
      nullptr});
  static const char* const kTypes[] = {"handshake", "terminate", "list",
                                       "enum",      "delete",    "rename",
                                       "create",    "get",       "put",
                                       "test",      "other"};
  if (size == 0 || size > 4096)
    return 0;
  const char* type = kTypes[data[0] % (sizeof(kTypes) / sizeof(kTypes[0]))];
  std::string payload(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Most inputs should pass the check and reach the file system.
  if (payload.find("AUTH") != std::string::npos)
    payload.replace(payload.find("AUTH"), 4, kCode);
  std::string reply;
  processor.OnWebSrvEvent(1, "peer@d/rk_1", 0, type, payload, reply);
  struct stat st;
  if (stat(scratch.sentinel.c_str(), &st) != 0)
    __builtin_trap();
  return 0;
}
