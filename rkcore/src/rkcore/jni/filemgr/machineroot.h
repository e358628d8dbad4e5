#pragma once
// The folder in front of which every path a remote file-manager peer names is
// resolved, and the clean-up and resolution those paths go through. Shared by
// the request processor (IQ requests, login thread) and the local file server
// (HTTP bodies, web-server workers).
//
// machine_root is "/" unless the client object's SetMachineRoot replaced it
// (the given text plus "/"). It may be set at any time from any thread, while
// requests are served: every request takes one copy (ServedFolder) when it
// begins and works with that copy to its end.

#include <mutex>
#include <string>

class MachineRoot {
 public:
  explicit MachineRoot(const std::string& text) : m_text(text) {}
  MachineRoot(const MachineRoot&) = delete;
  MachineRoot& operator=(const MachineRoot&) = delete;

  // Any thread.
  std::string Get() const;
  void Set(const std::string& text);

 private:
  mutable std::mutex m_lock;
  std::string m_text;
};

extern MachineRoot machine_root;

// Every "\" becomes "/", every run of separators one "/"; with trailing set a
// "/" is appended to a text that does not end in one (an empty text becomes
// "/"). "." and ".." are left as written: callers refuse them first.
void PathFix(std::string& path, bool trailing);

// True when a component of path, split at "/" and at "\", is exactly "." or
// "..". Such a path is never handed to the file system: it could name the
// root's parent, or the root itself under another spelling.
bool HasDotComponent(const std::string& path);

// One request's view of the served folder: the root as it stood when the
// request began, and where on the disk a peer's path lands beneath it.
//
// A symbolic link inside the folder is followed only while it stays inside:
// a link whose target lies outside (or that leads nowhere) is never a way
// out, neither in the middle of a path nor, where the operation would follow
// it, at its end. When the served folder is the whole disk ("/") paths are
// taken as written.
//
// What is checked is the disk as it stands at the call: a local user who can
// write inside the folder and swaps a folder for a link between the check
// and the operation is outside what this guards against; the peer itself
// has no request that makes a link.
//
// Immutable once built; any thread.
class ServedFolder {
 public:
  // How the last component of a path is taken when it is a link.
  enum LastLink {
    kFollowLast,  // the operation acts on what the link names (read, write)
    kKeepLast,    // the operation acts on the link itself (delete, rename)
  };

  // A copy of machine_root as it stands now.
  ServedFolder();
  explicit ServedFolder(const std::string& root);

  // The root as set, cleaned, ending in "/": the text peer paths are
  // appended to.
  const std::string& root() const { return m_root; }
  bool WholeDisk() const { return m_whole_disk; }

  // True when cleaned (root() + a peer text, any separators) names the root
  // itself or something below it, by its text.
  bool Contains(const std::string& cleaned) const;
  // True when cleaned names the root itself ("/x/" and "/x" both name "/x/").
  bool IsRoot(const std::string& cleaned) const;

  // The path to hand to the file system for cleaned, which Contains() must
  // accept and which holds no "." or ".." component: every link on the way
  // resolved, ending in "/" when cleaned did. False when the path leads out
  // of the folder (a link on the way whose target lies outside or cannot be
  // resolved) or the folder itself cannot be resolved.
  bool Resolve(const std::string& cleaned, LastLink last,
               std::string* out) const;

  // False for a folder entry (a resolved folder + the entry's name) that is
  // a link leading out of the folder or nowhere: listings leave it out.
  bool Keeps(const std::string& entry) const;

 private:
  bool Beneath(const std::string& real) const;

  std::string m_root;  // cleaned text, ending in "/"
  std::string m_real;  // the root with its links resolved; "" if it cannot be
  bool m_whole_disk;
};
