/*
 * Builds the port allocator's STUN and relay endpoints from the service host names, each taken
 * from its environment variable when that is set and non-empty, and from the built-in name
 * otherwise. The constructor installs the STUN host. SetXmppClient starts a query whose answers
 * reach OnJingleInfo, which reinstalls the same STUN host, sets the relay host and keeps only a
 * non-empty token.
 */
#include "rkcore/src/rkcore/jni/xmpphelp/autoportallocator.h"

#include <stdlib.h>

#include "rkcore/src/rkcore/jni/xmpphelp/jingleinfotask.h"
#include "talk/xmpp/xmppclient.h"

namespace {

std::string Deployment(const char* name, const char* builtin) {
  const char* value = getenv(name);
  // An empty variable counts as unset, so the built-in name applies.
  return value != nullptr && *value != '\0' ? value : builtin;
}

}  // namespace

std::string AutoPortAllocator::StunHost() {
  return Deployment("RK_CORE_STUN_HOST", "stun.rokva.com");
}

std::string AutoPortAllocator::RelayHost() {
  return Deployment("RK_CORE_RELAY_HOST", "relay.rokva.com");
}

AutoPortAllocator::AutoPortAllocator(talk_base::NetworkManager* network_manager,
                                     const std::string& user_agent)
    : cricket::HttpPortAllocator(network_manager, user_agent) {
  SetServiceStunHost();
}

AutoPortAllocator::~AutoPortAllocator() {}

void AutoPortAllocator::SetXmppClient(buzz::XmppClient* client) {
  buzz::JingleInfoTask* task = new buzz::JingleInfoTask(client);
  task->SignalJingleInfo.connect(this, &AutoPortAllocator::OnJingleInfo);
  task->Start();
  task->RefreshJingleInfoNow();
}

void AutoPortAllocator::SetServiceStunHost() {
  // Unresolved: the sessions' STUN ports resolve it when they use it.
  std::vector<talk_base::SocketAddress> hosts;
  hosts.push_back(talk_base::SocketAddress(StunHost(), kStunPort));
  SetStunHosts(hosts);
}

void AutoPortAllocator::OnJingleInfo(const std::string& relay_token,
                                     const std::vector<std::string>& /*relay_hosts*/,
                                     const std::vector<talk_base::SocketAddress>& /*stun_hosts*/) {
  SetServiceStunHost();
  // An empty token leaves the earlier one in place.
  if (!relay_token.empty())
    SetRelayToken(relay_token);
  std::vector<std::string> relays;
  // Host name and port form one string, for example relay.test:80.
  relays.push_back(RelayHost() + ":" + std::to_string(kRelayPort));
  SetRelayHosts(relays);
}
