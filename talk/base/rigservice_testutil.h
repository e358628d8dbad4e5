#pragma once
// The network rig (NetRig) with the local service on its server host "srv":
// the XMPP server (prosody with the project's module), the STUN server and
// the relay test server all listen on srv's address, so clients in the rig's
// client hosts reach them across the core router (and their NATs). For tests
// that run real clients on separate hosts: P2P paths, tunnels, sign-ins.
// The STUN server listens on port 53, the port the client library's
// sessions use.
// Everything goes when the object goes (the service first, then the hosts),
// when the test fails, and when the test process is killed. Call from the
// test's thread.

#include <memory>
#include <string>

#include "talk/base/netrig_testutil.h"
#include "talk/base/socketaddress.h"
#include "testsupport/localservice.h"
#include "testsupport/realpeer.h"

namespace talk_base {

class RigService {
 public:
  RigService() {}
  RigService(const RigService&) = delete;
  RigService& operator=(const RigService&) = delete;

  // Builds the hosts and starts the service on srv: kRefused where the
  // system forbids namespaces, kFailed on any other failure (log() says
  // why).
  NetRig::Result Start(const NetRig::Options& options);

  NetRig& rig() { return rig_; }
  // Null before a successful Start.
  rktest::LocalService* service() { return service_.get(); }
  // Where the clients find the service (srv's address).
  SocketAddress xmpp_address() const;
  SocketAddress stun_address() const;
  SocketAddress relay_udp_address() const;
  SocketAddress relay_tcp_address() const;
  SocketAddress relay_ssltcp_address() const;
  std::string log() const;

 private:
  SocketAddress Address(const std::string& port_setting) const;

  NetRig rig_;
  std::unique_ptr<rktest::LocalService> service_;  // goes before the hosts
};

}  // namespace talk_base

// Starts `rs` with `options`; the programs it needs missing, or namespaces
// refused: the test is skipped (and fails under CI, which must run it); any
// other failure fails the test.
#define RK_START_RIG_SERVICE(rs, options)                    \
  do {                                                       \
    RK_REQUIRE_PROGRAM("prosody");                           \
    RK_REQUIRE_PROGRAM("turnserver");                        \
    RK_REQUIRE_NETRIG_UP((rs).Start(options), (rs).log());   \
  } while (0)
