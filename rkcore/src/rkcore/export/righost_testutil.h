#pragma once

// The host program (tools/rkhost_static) on a host of the network rig,
// signed in to the local service on the rig's server host, for the
// benchmarks that run clients across the rig. Call from the thread that owns
// the rig.

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "talk/base/rigservice_testutil.h"

namespace rktest {

// The words that start a program inside the rig's host `host`.
inline std::vector<std::string> InRigHost(talk_base::RigService& rs,
                                          const std::string& host) {
  return {"ip", "netns", "exec", rs.rig().host(host)->netns};
}

// `user` signing in from the rig's host `host` as user@DOMAIN/rk_<user>
// with the password "<user>-pass"; its STUN server is the service's, so
// nothing looks further.
inline std::unique_ptr<Host> StartRigHost(talk_base::RigService& rs,
                                          const std::string& host,
                                          const std::string& user) {
  const std::string server = rs.xmpp_address().ipaddr().ToString();
  return std::unique_ptr<Host>(
      new Host(InRigHost(rs, host), "rkhost_static", rs.service()->domain(), server,
               std::to_string(rs.xmpp_address().port()), user, "rk_" + user,
               user + "-pass", {"RK_CORE_STUN_HOST=" + server}));
}

// Waits (up to timeout_ms each) until every host has signed in; false when
// one has not.
inline bool WaitSignedIn(const std::vector<Host*>& hosts, int timeout_ms) {
  for (Host* h : hosts) {
    if (h->WaitForPrefix("state ENGINE_STATE_OPEN(", timeout_ms) < 0)
      return false;
  }
  return true;
}

}  // namespace rktest
