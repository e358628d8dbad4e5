#pragma once

// The hub's RKP2P sessions as a member of the IQ filter chain: owns the
// session manager, hands it every iq the chain offers, and gives it the
// client object's services as its stanza sender. Login thread only; registered in
// g_rkIQFilter for its lifetime.

#include <string>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"

class ClientServices;

class RKP2PSessionFilter : public IIQFilter {
 public:
  // services: not owned, may be null (then nothing is sent).
  explicit RKP2PSessionFilter(ClientServices* services);
  ~RKP2PSessionFilter();
  RKP2PSessionFilter(const RKP2PSessionFilter&) = delete;
  RKP2PSessionFilter& operator=(const RKP2PSessionFilter&) = delete;

  bool Filter(const buzz::XmlElement* stanza) override;

  RKP2P::RKP2PSessionManager& manager() { return manager_; }
  int AcceptSession(const std::string& sid) {
    return manager_.AcceptSession(sid);
  }
  int TerminateSession(const std::string& sid, const std::string& reason) {
    return manager_.TerminateSession(sid, reason);
  }

 private:
  RKP2P::RKP2PSessionManager manager_;
};
