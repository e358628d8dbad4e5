#pragma once

// The controlled side of the remote file manager, as far as the hub uses it,
// until file access is built: it claims (and declines) "rk:filemanager"
// tunnels and holds no item. It has no IQ handler. Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/namespaceiqfilter.h"
#include "talk/xmpp/jid.h"

class PeerWorkHub;

class FileManager {
 public:
  explicit FileManager(PeerWorkHub* hub) : hub_(hub) {}

  int InitFileManager(const std::string& jid) {
    jid_ = jid;
    return 0;
  }
  void UninitFileManager() {}
  // 1 when the description is a "rk:filemanager" filemanager element.
  int OnIncomingTunnel(cricket::TunnelSessionClient* client, buzz::Jid jid,
                       std::string description, cricket::Session* session);

 private:
  PeerWorkHub* hub_;  // not owned
  std::string jid_;
};
