#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"

#include "testsupport/realpeer.h"

namespace rktest {

bool StartTunnelPeer(PeerProcess* peer, talk_base::RigService& rs,
                     const std::string& host, const std::string& user,
                     const std::string& role,
                     const std::vector<std::string>& extra) {
  const talk_base::NetRig::Host* h = rs.rig().host(host);
  if (!h || !rs.service()) return false;
  const std::string domain = rs.service()->domain();
  std::vector<std::string> args = {
      "ip", "netns", "exec", h->netns,
      BinaryDir() + "/rkcore/tunnelecho_testpeer",
      "--server=" + rs.xmpp_address().ToString(), "--domain=" + domain,
      "--user=" + user, "--resource=rk_echo",
      "--stun=" + rs.stun_address().ToString(),
      "--relay=" + rs.relay_udp_address().ToString(), "--role=" + role,
      "--peer=bob@" + domain + "/rk_echo"};
  args.insert(args.end(), extra.begin(), extra.end());
  return peer->Start(args);
}

std::string WaitPeerLine(PeerProcess& peer, const std::string& prefix, int ms) {
  int i = peer.WaitForLine(
      [&prefix](const std::string& line) {
        return line.compare(0, prefix.size(), prefix) == 0 ||
               line.compare(0, 6, "error ") == 0;
      },
      ms);
  return i < 0 ? "" : peer.Line(i);
}

}  // namespace rktest
