#pragma once
// The tunnel test peer (tunnelecho_testpeer) on the network rig's client
// hosts, signed in to the rig's local service: how the tests start it and
// read its lines. Call from the test's thread.

#include <string>
#include <vector>

#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"

namespace rktest {

// Starts the peer inside the rig's host `host` ("c1", "c2") as
// user@DOMAIN/rk_echo in `role`; its peer is bob@DOMAIN/rk_echo. `extra`
// arguments follow (--bytes=N, --serve-port=N, ...).
bool StartTunnelPeer(PeerProcess* peer, talk_base::RigService& rs,
                     const std::string& host, const std::string& user,
                     const std::string& role,
                     const std::vector<std::string>& extra);

// The first line beginning with `prefix` (or reporting an error), waited
// for up to ms; "" when none came.
std::string WaitPeerLine(PeerProcess& peer, const std::string& prefix, int ms);

}  // namespace rktest
