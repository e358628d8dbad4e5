#pragma once

#include <string>
#include <vector>

#include "talk/base/network.h"
#include "talk/p2p/client/httpportallocator.h"

namespace cricket {
namespace testing {

// "stun=H:P user=U pass=P cookie=C relay0=[tcp A:80 udp A:3478]": the
// STUN address, the credentials and each relay server with its pref
// modifier and addresses in order.
std::string Describe(const PortConfiguration& config);

// An HTTP allocator session that records the configurations it makes and
// the relay-session requests it would send (and sends them when asked to).
// The network thread only.
class RecordingSession : public HttpPortAllocatorSession {
 public:
  RecordingSession(HttpPortAllocatorBase* allocator, const std::string& name,
                   const std::string& type, bool send_for_real);

  using HttpPortAllocatorSessionBase::TryCreateRelaySession;

  void SendSessionRequest(const std::string& host, int port) override;

  std::vector<std::string> configs;   // Describe() of each, in order
  std::vector<std::string> requests;  // "host:port"

 protected:
  void ConfigReady(PortConfiguration* config) override;

 private:
  bool send_for_real_;
};

// Makes RecordingSessions; user agent "veridiza_zuroz".
class RecordingAllocator : public HttpPortAllocator {
 public:
  RecordingAllocator(talk_base::NetworkManager* networks, bool send_for_real)
      : HttpPortAllocator(networks, "veridiza_zuroz"),
        send_for_real_(send_for_real) {}
  using PortAllocator::CreateSession;
  PortAllocatorSession* CreateSession(const std::string& name,
                                      const std::string& type) override {
    return new RecordingSession(this, name, type, send_for_real_);
  }

 private:
  bool send_for_real_;
};

}  // namespace testing
}  // namespace cricket
