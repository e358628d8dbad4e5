#pragma once

// The stream proxy (serving side) and its client, as far as the hub uses
// them, until the stream-proxy subsystem is built: each holds its place in
// the IQ handler chain, the server claims (and declines) its tunnels, and
// the client makes no proxy item. Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/namespaceiqfilter.h"
#include "talk/xmpp/jid.h"

class PeerWorkHub;
namespace buzz {
class XmppIqTaskManager;
}

class StreamProxy {
 public:
  explicit StreamProxy(PeerWorkHub* hub)
      : hub_(hub), filter_("rk:streamproxy") {}

  int InitStreamProxy() { return 0; }
  void UninitStreamProxy() {}
  // 1 when the description is a "rk:streamproxy" streamproxy element.
  int OnIncomingTunnel(cricket::TunnelSessionClient* client, buzz::Jid jid,
                       std::string description, cricket::Session* session);

 private:
  PeerWorkHub* hub_;  // not owned
  NamespaceIQFilter filter_;
};

class StreamProxyClient {
 public:
  explicit StreamProxyClient(PeerWorkHub* hub) : hub_(hub), filter_("") {}

  void SetIqTaskManager(buzz::XmppIqTaskManager*) {}
  void StartProxyClient() {}
  // -1: no proxy item can be made.
  int NewProxyItem(unsigned int, const char*, const char*, const char*) {
    return -1;
  }
  int DeleteProxyItem(unsigned int) { return -1; }

 private:
  PeerWorkHub* hub_;  // not owned
  NamespaceIQFilter filter_;
};
