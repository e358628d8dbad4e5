#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"

std::string machine_root = "/";

void PathFix(std::string& path, bool trailing) {
  std::string out;
  out.reserve(path.size() + 1);
  for (char c : path) {
    if (c == '\\')
      c = '/';
    if (c == '/' && !out.empty() && out.back() == '/')
      continue;
    out.push_back(c);
  }
  if (trailing && (out.empty() || out.back() != '/'))
    out.push_back('/');
  path.swap(out);
}

bool HasDotComponent(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string::npos)
      end = path.size();
    std::string part = path.substr(start, end - start);
    if (part == "." || part == "..")
      return true;
    start = end + 1;
  }
  return false;
}

namespace {

std::string CleanRoot() {
  std::string root = machine_root;
  PathFix(root, true);
  return root;
}

}  // namespace

bool IsUnderMachineRoot(const std::string& cleaned) {
  std::string root = CleanRoot();
  std::string path = cleaned;
  PathFix(path, false);
  if (path.compare(0, root.size(), root) == 0)
    return true;
  // The root written without its final "/".
  return path + "/" == root;
}

bool IsMachineRoot(const std::string& cleaned) {
  std::string path = cleaned;
  PathFix(path, true);
  return path == CleanRoot();
}
