#pragma once
// A hub for tests of one peer-work manager: it hands out the services,
// tunnel client and IQ task manager the test gives it (none by default),
// completes a bare number with the domain "x.test", prioritises no task and
// opens no file tunnel. The test owns everything it hands in.

#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/peerworkhub.h"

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
};
