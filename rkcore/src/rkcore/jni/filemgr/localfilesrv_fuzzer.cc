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
  // A real folder, so that links on the way are resolved; nothing is
  // written.
  static const char kRoot[] = "/usr/";
  machine_root.Set(kRoot);
  std::string query(reinterpret_cast<const char*>(data), size);
  query = query.substr(0, strlen(query.c_str()));
  mg_request_info info;
  memset(&info, 0, sizeof(info));
  info.query = &query[0];
  CLFSWebProcesser::ParamMap params;
  CLFSWebProcesser::GetParamMap(&info, params);
  std::string on_disk;
  std::string path = CLFSWebProcesser::ResolveParamPath(params, &on_disk);
  if (path.empty())
    return 0;
  for (const std::string& text : {path, on_disk}) {
    char decoded[8192];
    size_t n = webserver::url_decode(text.data(), text.size(), decoded,
                                     sizeof(decoded), 0);
    std::string looked_up(decoded, n);
    if (looked_up.compare(0, 5, kRoot) != 0 && looked_up != "/usr")
      __builtin_trap();
    if (HasDotComponent(looked_up))
      __builtin_trap();
  }
  return 0;
}
