#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"

#include <stdlib.h>
#include <sys/stat.h>

MachineRoot machine_root("/");

std::string MachineRoot::Get() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_text;
}

void MachineRoot::Set(const std::string& text) {
  std::lock_guard<std::mutex> lock(m_lock);
  m_text = text;
}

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

// The path with every link resolved, or "" when that fails.
std::string RealPath(const std::string& path) {
  char* real = realpath(path.c_str(), nullptr);
  if (real == nullptr)
    return std::string();
  std::string text(real);
  free(real);
  return text;
}

}  // namespace

ServedFolder::ServedFolder() : ServedFolder(machine_root.Get()) {}

ServedFolder::ServedFolder(const std::string& root) : m_root(root) {
  PathFix(m_root, true);
  m_whole_disk = m_root == "/";
  if (!m_whole_disk) {
    m_real = RealPath(m_root);
    // A root that is a link to "/" serves the whole disk by its own text.
    m_whole_disk = m_real == "/";
  }
}

bool ServedFolder::Contains(const std::string& cleaned) const {
  std::string path = cleaned;
  PathFix(path, false);
  if (path.compare(0, m_root.size(), m_root) == 0)
    return true;
  // The root written without its final "/".
  return path + "/" == m_root;
}

bool ServedFolder::IsRoot(const std::string& cleaned) const {
  std::string path = cleaned;
  PathFix(path, true);
  return path == m_root;
}

bool ServedFolder::Beneath(const std::string& real) const {
  return real.compare(0, m_real.size(), m_real) == 0 &&
         (real.size() == m_real.size() || real[m_real.size()] == '/');
}

bool ServedFolder::Resolve(const std::string& cleaned, LastLink last,
                           std::string* out) const {
  if (!Contains(cleaned))
    return false;
  if (m_whole_disk) {
    *out = cleaned;
    return true;
  }
  if (m_real.empty())
    return false;
  // Only "/" separates here: a "\" that is still in the text (the file
  // server's decoded %5C) is part of a name.
  std::string path;
  for (char c : cleaned) {
    if (c != '/' || path.empty() || path.back() != '/')
      path.push_back(c);
  }
  const bool trailing = !path.empty() && path.back() == '/';
  std::string rel;
  if (path.compare(0, m_root.size(), m_root) == 0)
    rel = path.substr(m_root.size());
  else if (path + "/" != m_root)
    return false;
  // Walk from the resolved root one component at a time, so that no link
  // is ever taken before its target has been checked.
  std::string cur = m_real;
  bool absent = false;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string::npos)
      end = rel.size();
    const std::string part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty())
      continue;
    if (part == "." || part == "..")
      return false;
    const std::string next = cur + "/" + part;
    const bool is_last = rel.find_first_not_of('/', start) == std::string::npos;
    struct stat st;
    if (absent || (is_last && last == kKeepLast)) {
      cur = next;
      continue;
    }
    // Below a component that does not exist nothing does either: the rest
    // is taken as written (the operation will create or miss it).
    if (lstat(next.c_str(), &st) != 0) {
      absent = true;
      cur = next;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) {
      cur = next;
      continue;
    }
    const std::string target = RealPath(next);
    if (target.empty() || !Beneath(target))
      return false;
    cur = target;
  }
  if (trailing && cur.back() != '/')
    cur += "/";
  *out = cur;
  return true;
}

bool ServedFolder::Keeps(const std::string& entry) const {
  if (m_whole_disk)
    return true;
  std::string path = entry;
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
    return true;
  if (m_real.empty())
    return false;
  const std::string target = RealPath(path);
  return !target.empty() && Beneath(target);
}
