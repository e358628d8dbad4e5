/*
 * Makes a folder at construction, keeps its path ending in '/', and removes it on destruction.
 */
#include "testsupport/tempfolder.h"

#include "testsupport/realpeer.h"

namespace rktest {

TempFolder::TempFolder(const char* prefix) {
  std::string made = MakeRunFolder(prefix);
  if (!made.empty())
    path_ = made + "/";
}

TempFolder::~TempFolder() {
  // An empty path means nothing was made; otherwise the '/' is cut off before removal.
  if (!path_.empty())
    RemoveFolder(path_.substr(0, path_.size() - 1));
}

}  // namespace rktest
