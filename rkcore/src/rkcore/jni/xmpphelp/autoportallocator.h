#pragma once

#include <string>
#include <vector>

#include "talk/base/sigslot.h"
#include "talk/base/socketaddress.h"
#include "talk/p2p/client/httpportallocator.h"

namespace buzz {
class XmppClient;
}

namespace talk_base {
class NetworkManager;
}

// The port allocator of every session of a sign-in: the HTTP port allocator
// pinned to the service's own endpoints. Its STUN server is always the
// service's STUN host at port 53 and its relay host the service's relay host
// at port 80, whatever the service's STUN and relay answer says; of that
// answer it keeps only a relay token that is not empty. Login thread only.
class AutoPortAllocator : public cricket::HttpPortAllocator {
 public:
  static const int kStunPort = 53;
  static const int kRelayPort = 80;

  AutoPortAllocator(talk_base::NetworkManager* network_manager, const std::string& user_agent);
  ~AutoPortAllocator() override;

  // Asks the client's server for its STUN and relay information now, with a
  // new task of the client's task tree; each call asks once more.
  void SetXmppClient(buzz::XmppClient* client);

  // The service's STUN and relay host names: deployment values, built in
  // and replaced from the environment (RK_CORE_STUN_HOST,
  // RK_CORE_RELAY_HOST) so the tests and the demo reach the local service.
  static std::string StunHost();
  static std::string RelayHost();

 protected:
  // The service's answer: (relay token, relay hosts, STUN servers).
  void OnJingleInfo(const std::string& relay_token, const std::vector<std::string>& relay_hosts,
                    const std::vector<talk_base::SocketAddress>& stun_hosts);

 private:
  void SetServiceStunHost();
};
