/*
 * Turns port configurations into one-line strings and records what an HTTP allocator session does.
 * RecordingSession copies the allocator's STUN hosts, relay hosts, token and agent at the moment
 * it is made. It notes each relay-session target as "host:port" and the Describe() text of each
 * configuration, then passes both on to HttpPortAllocatorSession; the request is passed on only
 * when send_for_real_ is set.
 */
#include "talk/p2p/client/httpportallocator_testutil.h"

#include <sstream>

namespace cricket {
namespace testing {

std::string Describe(const PortConfiguration& config) {
  std::ostringstream out;
  out << "stun=" << config.stun_address.ToString() << " user=" << config.username
      << " pass=" << config.password << " cookie=" << config.magic_cookie;
  for (const PortConfiguration::RelayServer& relay : config.relays) {
    out << " relay" << relay.pref_modifier << "=[";
    for (size_t i = 0; i < relay.ports.size(); ++i) {
      out << (i ? " " : "") << ProtoToString(relay.ports[i].proto) << " "
          << relay.ports[i].address.ToString();
    }
    out << "]";
  }
  return out.str();
}

RecordingSession::RecordingSession(HttpPortAllocatorBase* allocator,
                                   const std::string& name,
                                   const std::string& type, bool send_for_real)
    : HttpPortAllocatorSession(allocator, name, type, allocator->stun_hosts(),
                               allocator->relay_hosts(),
                               allocator->relay_token(),
                               allocator->user_agent()),
      send_for_real_(send_for_real) {}

void RecordingSession::SendSessionRequest(const std::string& host, int port) {
  requests.push_back(host + ":" + std::to_string(port));
  if (send_for_real_) HttpPortAllocatorSession::SendSessionRequest(host, port);
}

void RecordingSession::ConfigReady(PortConfiguration* config) {
  configs.push_back(Describe(*config));
  HttpPortAllocatorSession::ConfigReady(config);
}

}  // namespace testing
}  // namespace cricket
