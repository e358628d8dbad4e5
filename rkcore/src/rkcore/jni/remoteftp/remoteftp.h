#pragma once

// The viewer side of the remote file manager, as far as the hub uses it,
// until file access is built: it holds its place in the IQ handler chain
// ("rk:filemanager") and opens nothing. Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/namespaceiqfilter.h"

class PeerWorkHub;
namespace buzz {
class XmppIqTaskManager;
}

class RemoteFtp {
 public:
  explicit RemoteFtp(PeerWorkHub* hub)
      : hub_(hub), filter_("rk:filemanager") {}

  void SetIqTaskManager(buzz::XmppIqTaskManager*) {}
  void StartRemoteFtpMgr() {}
  int NewFtpInstance(unsigned int, const char*, const char*) { return -1; }
  int DeleteFtpInstance(unsigned int) { return -1; }
  int SessionPipeOperate(unsigned int, const char*, const char*, const char*) {
    return -1;
  }
  bool FindSessionIdByTaskId(unsigned int, std::string&) { return false; }

 private:
  PeerWorkHub* hub_;  // not owned
  NamespaceIQFilter filter_;
};
