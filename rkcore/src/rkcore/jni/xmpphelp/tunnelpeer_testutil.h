#pragma once
// The test peers that sign in to the rig's local service from its client
// hosts (tunnelecho_testpeer, rkp2pstream_testpeer): how the tests start
// them and read their lines (call from the test's thread), and what the
// peers themselves share.

#include <openssl/evp.h>

#include <functional>
#include <string>
#include <vector>

#include "talk/base/rigservice_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "testsupport/peerprocess.h"

namespace rktest {

// In a peer: the value of --NAME=VALUE among the arguments, "" when absent.
std::string PeerArg(int argc, char** argv, const std::string& name);
// In a peer: one line on standard output, flushed at once.
void PeerSay(const std::string& line);

// In a peer: serves the current thread and standard input until the input
// ends; each whole line goes to on_line (without its line feed), and
// between rounds (at most 5 ms apart) `between` runs when given.
void PeerServe(const std::function<void(const std::string&)>& on_line,
               const std::function<void()>& between = nullptr);

// In a peer: signs in with --server, --domain, --user (password
// "USER-pass") and --resource; the client belongs to the pump, settings
// must outlive it.
buzz::XmppClient* PeerSignIn(int argc, char** argv, talk_base::TestTaskPump* pump,
                             buzz::XmppClientSettings* settings);

// SHA-256 of a byte stream fed in pieces.
class PeerDigest {
 public:
  PeerDigest();
  ~PeerDigest();
  PeerDigest(const PeerDigest&) = delete;
  PeerDigest& operator=(const PeerDigest&) = delete;
  void Add(const char* data, size_t size);
  void Add(const std::string& bytes) { Add(bytes.data(), bytes.size()); }
  // The digest's 32 bytes; once.
  std::string Final();

 private:
  EVP_MD_CTX* ctx_;
};

// Starts the peer inside the rig's host `host` ("c1", "c2") as
// user@DOMAIN/rk_echo in `role`; its peer is bob@DOMAIN/rk_echo. `extra`
// arguments follow (--bytes=N, --serve-port=N, ...).
bool StartTunnelPeer(PeerProcess* peer, talk_base::RigService& rs,
                     const std::string& host, const std::string& user,
                     const std::string& role,
                     const std::vector<std::string>& extra);

// Starts rkp2pstream_testpeer inside the rig's host `host` as
// user@DOMAIN/rk_p2p in `role` ("echo", "send"); its peer is
// bob@DOMAIN/rk_p2p, and the STUN server is the rig service's.
bool StartStreamPeer(PeerProcess* peer, talk_base::RigService& rs,
                     const std::string& host, const std::string& user,
                     const std::string& role,
                     const std::vector<std::string>& extra);

// The first line beginning with `prefix` (or reporting an error), waited
// for up to ms; "" when none came.
std::string WaitPeerLine(PeerProcess& peer, const std::string& prefix, int ms);

}  // namespace rktest
