#pragma once
// A hub for tests of one peer-work manager: it hands out the services,
// tunnel client and IQ task manager the test gives it (none by default),
// checks codes against the services' code through a throttle of its own as
// the hub does, completes a bare number with the domain "x.test",
// prioritises no task and opens no file tunnel. The test owns everything it
// hands in.

#include <string>

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"
#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"

class FakePeerWorkHub : public PeerWorkHub {
 public:
  explicit FakePeerWorkHub(ClientServices* services,
                           cricket::TunnelSessionClient* tunnels = nullptr,
                           buzz::XmppIqTaskManager* iq = nullptr)
      : services_(services), tunnels_(tunnels), iq_(iq) {}

  cricket::TunnelSessionClient* TunnelSessoinClient() override {
    return tunnels_;
  }
  buzz::XmppIqTaskManager* GetIqTaskManager() override { return iq_; }
  ClientServices* Services() override { return services_; }
  bool CheckPeerCode(const std::string& peer,
                     const std::string& code) override {
    std::string own;
    if (services_ != nullptr)
      services_->GetAuthCode(own);
    return throttle_.Check(peer, own, code);
  }
  WrongCodeThrottle& throttle() { return throttle_; }
  void NetworkManagerUpdating() override {}
  std::string PeerJidForNumber(const std::string& uid) override {
    return uid.find('@') == std::string::npos ? uid + "@x.test" : uid;
  }
  bool IsTaskTcpPrioritized(unsigned int) const override { return false; }
  int GetFile(int, const std::string&, const std::string&, const std::string&,
              unsigned long, const std::string&) override {
    return -1;
  }

 private:
  ClientServices* services_;
  cricket::TunnelSessionClient* tunnels_;
  buzz::XmppIqTaskManager* iq_;
  WrongCodeThrottle throttle_;
};
