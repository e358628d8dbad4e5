/*
 * Gives the test peers and the tests that run them a shared toolkit, with a line-based protocol
 * over the peers' standard input and output between them. Inside a peer, PeerArg reads the
 * --name=value flags and PeerSignIn turns them into XMPP settings and a connecting client.
 * PeerServe then alternates between the thread's message queue and standard input, handing each
 * input line to a callback, while PeerSay writes result lines back. PeerDigest wraps an OpenSSL
 * SHA-256 context fed piece by piece. On the test side, StartTunnelPeer and StartStreamPeer build
 * an "ip netns exec" command line from the rig and start the peer, and WaitPeerLine waits for one
 * of its lines.
 */
#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"

#include <poll.h>
#include <unistd.h>

#include <cstdio>

#include "rkcore/src/rkcore/jni/xmpphelp/xmppsocket.h"
#include "talk/base/cryptstring_testutil.h"
#include "talk/base/thread.h"
#include "testsupport/realpeer.h"

namespace rktest {

// Looks from argv[1] on and returns the first match: with name "user", "--user=bob" gives "bob". A
// bare "--user" without "=" does not match, and an empty value cannot be told from an absent flag.
std::string PeerArg(int argc, char** argv, const std::string& name) {
  const std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]).compare(0, prefix.size(), prefix) == 0)
      return argv[i] + prefix.size();
  }
  return "";
}

void PeerSay(const std::string& line) {
  std::printf("%s\n", line.c_str());
  // Flushed so the test reading the pipe sees the line at once, not when the buffer fills.
  std::fflush(stdout);
}

void PeerServe(const std::function<void(const std::string&)>& on_line,
               const std::function<void()>& between) {
  std::string line;
  for (;;) {
    // Up to 5 ms for the client's tasks and sockets before standard input is checked.
    talk_base::Thread::Current()->ProcessMessages(5);
    if (between)
      between();
    // Zero timeout on descriptor 0: poll never blocks, so messages keep being processed while no
    // input waits.
    pollfd p = {0, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
      continue;
    char c;
    // End of input or an error ends serving; an unfinished line left in `line` never reaches
    // on_line.
    if (read(0, &c, 1) <= 0)
      return;
    // One byte per read, so nothing past the line feed is taken from the pipe; a carriage return
    // stays part of the line.
    if (c != '\n') {
      line += c;
      continue;
    }
    on_line(line);
    line.clear();
  }
}

buzz::XmppClient* PeerSignIn(int argc, char** argv, talk_base::TestTaskPump* pump,
                             buzz::XmppClientSettings* settings) {
  const std::string user = PeerArg(argc, argv, "user");
  settings->set_user(user);
  settings->set_host(PeerArg(argc, argv, "domain"));
  // The password follows from the user name: "bob" signs in with "bob-pass".
  settings->set_pass(talk_base::Secret(user + "-pass"));
  settings->set_resource(PeerArg(argc, argv, "resource"));
  // The transport's StartTls answers false, so with TLS only when offered the stream stays in
  // clear text and plain authentication must be allowed.
  settings->set_use_tls(buzz::TLS_OPTION_WHEN_OFFERED);
  settings->set_allow_plain(true);
  talk_base::SocketAddress server;
  server.FromString(PeerArg(argc, argv, "server"));
  settings->set_server(server);
  buzz::XmppClient* client = new buzz::XmppClient(pump);
  client->Connect(*settings, "", new XmppSocket(settings, buzz::TLS_OPTION_WHEN_OFFERED),
                  nullptr);
  return client;
}

// The context is set up for SHA-256 here; Add feeds it and Final ends it.
PeerDigest::PeerDigest() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
}

PeerDigest::~PeerDigest() { EVP_MD_CTX_free(ctx_); }

void PeerDigest::Add(const char* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }

std::string PeerDigest::Final() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // n receives the digest length, 32 for SHA-256; the context is not set up again afterwards.
  EVP_DigestFinal_ex(ctx_, out, &n);
  return std::string(reinterpret_cast<char*>(out), n);
}

namespace {

// "ip netns exec" into the host, the program, and the sign-in arguments of
// user@DOMAIN/RESOURCE in `role`, whose peer is bob@DOMAIN/RESOURCE; empty
// when the rig has no such host or no service.
std::vector<std::string> RigPeerArgs(talk_base::RigService& rs, const std::string& host,
                                     const std::string& program, const std::string& user,
                                     const std::string& resource, const std::string& role) {
  const talk_base::NetRig::Host* h = rs.rig().host(host);
  if (!h || !rs.service()) return {};
  const std::string domain = rs.service()->domain();
  return {"ip", "netns", "exec", h->netns, BinaryDir() + "/rkcore/" + program,
          "--server=" + rs.xmpp_address().ToString(), "--domain=" + domain,
          "--user=" + user, "--resource=" + resource, "--role=" + role,
          "--peer=bob@" + domain + "/" + resource};
}

}  // namespace

bool StartTunnelPeer(PeerProcess* peer, talk_base::RigService& rs,
                     const std::string& host, const std::string& user,
                     const std::string& role,
                     const std::vector<std::string>& extra) {
  // An empty list means the rig lacks the host or the service, so false comes back without
  // starting anything.
  std::vector<std::string> args =
      RigPeerArgs(rs, host, "tunnelecho_testpeer", user, "rk_echo", role);
  if (args.empty()) return false;
  // STUN and relay addresses precede `extra`, which the caller's arguments follow.
  args.push_back("--stun=" + rs.stun_address().ToString());
  args.push_back("--relay=" + rs.relay_udp_address().ToString());
  args.insert(args.end(), extra.begin(), extra.end());
  return peer->Start(args);
}

bool StartStreamPeer(PeerProcess* peer, talk_base::RigService& rs,
                     const std::string& host, const std::string& user,
                     const std::string& role,
                     const std::vector<std::string>& extra) {
  std::vector<std::string> args =
      RigPeerArgs(rs, host, "rkp2pstream_testpeer", user, "rk_p2p", role);
  if (args.empty()) return false;
  args.insert(args.end(), extra.begin(), extra.end());
  // Every deployment value the channels read, so nothing looks further.
  const std::string stun_ip = rs.stun_address().ipaddr().ToString();
  // The STUN address goes to the peer through its environment rather than its arguments; the host
  // and IP variables carry the same numeric address.
  return peer->Start(args, {"RK_CORE_STUN_HOST=" + stun_ip, "RK_CORE_STUN_IP=" + stun_ip,
                            "RK_CORE_STUN_PORT=" + std::to_string(rs.stun_address().port())});
}

std::string WaitPeerLine(PeerProcess& peer, const std::string& prefix, int ms) {
  int i = peer.WaitForLine(
      [&prefix](const std::string& line) {
        // An "error " line also ends the wait, so a failed peer is seen at once; callers must
        // check which prefix the line has.
        return line.compare(0, prefix.size(), prefix) == 0 ||
               line.compare(0, 6, "error ") == 0;
      },
      ms);
  // A negative index means the time ran out.
  return i < 0 ? "" : peer.Line(i);
}

}  // namespace rktest
