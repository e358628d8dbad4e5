// Feeds peer-chosen query texts to the local file server's parameter
// parsing and path resolution. A path the routes would hand to the file
// lookup must lie under the root and hold no "." or ".." component in either
// decoding.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "rkcore/src/rkcore/jni/filemgr/localfilesrv.h"
#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096)
    return 0;
  machine_root = "/fuzz/root/";
  std::string query(reinterpret_cast<const char*>(data), size);
  query = query.substr(0, strlen(query.c_str()));
  mg_request_info info;
  memset(&info, 0, sizeof(info));
  info.query = &query[0];
  CLFSWebProcesser::ParamMap params;
  CLFSWebProcesser::GetParamMap(&info, params);
  std::string path = CLFSWebProcesser::ResolveParamPath(params);
  if (path.empty())
    return 0;
  char decoded[8192];
  size_t n = webserver::url_decode(path.data(), path.size(), decoded,
                                   sizeof(decoded), 0);
  std::string looked_up(decoded, n);
  if (looked_up.compare(0, 11, "/fuzz/root/") != 0 &&
      looked_up != "/fuzz/root")
    __builtin_trap();
  if (HasDotComponent(looked_up))
    __builtin_trap();
  return 0;
}
