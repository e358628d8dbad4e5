/*
 * Brings up the network rig, then launches the local service inside the srv host's namespace with
 * srv's IP as its service and STUN host. Each endpoint getter pairs srv's address with a port read
 * from the service. Until Start has set up the service, the getters return an empty SocketAddress.
 */
#include "talk/base/rigservice_testutil.h"

#include <stdlib.h>

namespace talk_base {

NetRig::Result RigService::Start(const NetRig::Options& options) {
  // Drops any service from an earlier Start before the rig is rebuilt.
  service_.reset();
  NetRig::Result result = rig_.Start(options);
  if (result != NetRig::kUp)
    return result;
  const NetRig::Host* srv = rig_.host("srv");
  if (!srv)
    return NetRig::kFailed;
  const std::string ip = srv->address.ToString();
  // STUN on port 53, where the client library looks for the service's STUN
  // server (its host set with RK_CORE_STUN_HOST): srv's own namespace has
  // that port free.
  service_.reset(new rktest::LocalService(
      {"RK_SERVICE_IP=" + ip, "RK_SERVICE_STUN_HOST=" + ip,
       "RK_SERVICE_STUN_PORT=53"},
      {"--with-stun", "--with-relay"}, {"ip", "netns", "exec", srv->netns}));
  // A zero port means the setting is missing or not numeric, because atoi returns 0, so the
  // service counts as not up.
  if (!service_->running() || stun_address().port() == 0 ||
      relay_udp_address().port() == 0)
    return NetRig::kFailed;
  return NetRig::kUp;
}

SocketAddress RigService::Address(const std::string& port_setting) const {
  const NetRig::Host* srv = rig_.host("srv");
  if (!srv || !service_)
    return SocketAddress();
  // An empty setting name selects the service's own port, which xmpp_address uses.
  int port = port_setting.empty() ? service_->port()
                                  : atoi(service_->Setting(port_setting).c_str());
  return SocketAddress(srv->address, port);
}

SocketAddress RigService::xmpp_address() const { return Address(""); }
SocketAddress RigService::stun_address() const { return Address("RK_SERVICE_STUN_PORT"); }
SocketAddress RigService::relay_udp_address() const {
  return Address("RK_SERVICE_RELAY_UDP_PORT");
}
SocketAddress RigService::relay_tcp_address() const {
  return Address("RK_SERVICE_RELAY_TCP_PORT");
}
SocketAddress RigService::relay_ssltcp_address() const {
  return Address("RK_SERVICE_RELAY_SSLTCP_PORT");
}

std::string RigService::log() const {
  return rig_.log() + (service_ ? service_->log() : std::string());
}

}  // namespace talk_base
