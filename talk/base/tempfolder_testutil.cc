/*
 * Creates a uniquely named folder under /tmp and removes it, with its contents, on destruction;
 * errors are ignored.
 */
#include "talk/base/tempfolder_testutil.h"

#include <stdlib.h>

#include <filesystem>
#include <vector>

namespace talk_base {

ScopedTempFolder::ScopedTempFolder(const char* prefix) {
  std::string templ = std::string("/tmp/") + prefix + "_XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  // mkdtemp rewrites the six Xs in place, so it needs this writable, NUL-ended copy; on failure
  // path_ stays empty.
  if (mkdtemp(buf.data()))
    path_ = std::string(buf.data()) + "/";
}

ScopedTempFolder::~ScopedTempFolder() {
  if (path_.empty())
    return;
  // The standard library removes links without following them.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace talk_base
