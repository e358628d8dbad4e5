// One end of an echo tunnel between two signed-in clients of the local
// service, for the tests across the network rig: it signs in, then either
// echoes every tunnel offered to it ("echo") or, told "go" on its input,
// opens a tunnel to the peer, writes the given amount of seeded random bytes
// and checks what comes back by SHA-256 ("send"). Ports come from a basic
// allocator pointed at the service's STUN and relay servers.
//
//   tunnelecho_testpeer --server=IP:PORT --domain=D --user=U --resource=R
//       --stun=IP:PORT --relay=IP:PORT(udp) --role=echo|send
//       [--peer=JID --bytes=N --bridged=1]
// --bridged=1 sets the echo tunnel at this end as the product sets the
// tunnels its bridges carry (Nagle's rule off, acknowledgements at once).
//
// Lines on standard output: "ready JID", then for the sender
// "half bytes=N ms=T" once half the bytes came back and
// "done bytes=N ms=T sha=ok|bad" (or "error TEXT"); T counts from the
// tunnel's opening. It runs until its input ends.
//
// The same two ends with the session pipes on the tunnel, for HTTP across
// the rig: "pipe-serve" serves every tunnel offered to it with the serving
// half, which connects each announced connection to 127.0.0.1:PORT of its
// host; "pipe-request", told "go", opens a tunnel to the peer with the
// requesting half on it and says "listening PORT" once that half's listener
// on 127.0.0.1 of its host is bound. Both set the tunnel as the file manager
// and the stream proxy do.
//   tunnelecho_testpeer ... --role=pipe-serve --serve-port=PORT
//   tunnelecho_testpeer ... --role=pipe-request --peer=JID
//
// The same exchange over one kernel TCP connection, the baseline of the
// benchmark, without signing in:
//   tunnelecho_testpeer --role=tcp-echo --listen=PORT
//   tunnelecho_testpeer --role=tcp-send --tcp=IP:PORT --bytes=N   ("go")

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/tunnelsocketbridge.h"
#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"
#include "talk/base/network.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/basicportallocator.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/p2p/client/sessionmanagertask.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/session/tunnel/tunneltest_testutil.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"

namespace {

using rktest::PeerArg;
using rktest::PeerSay;

talk_base::SocketAddress Address(const std::string& text) {
  talk_base::SocketAddress address;
  address.FromString(text);
  return address;
}

class Peer : public sigslot::has_slots<> {
 public:
  Peer(int argc, char** argv)
      : role_(PeerArg(argc, argv, "role")),
        peer_(PeerArg(argc, argv, "peer")),
        bytes_(std::strtoull(PeerArg(argc, argv, "bytes").c_str(), nullptr, 10)),
        serve_port_(std::atoi(PeerArg(argc, argv, "serve-port").c_str())),
        bridged_(PeerArg(argc, argv, "bridged") == "1"),
        allocator_(&network_, Address(PeerArg(argc, argv, "stun")),
                   Address(PeerArg(argc, argv, "relay")), talk_base::SocketAddress(),
                   talk_base::SocketAddress()) {
    client_ = rktest::PeerSignIn(argc, argv, &pump_, &settings_);
    client_->SignalStateChange.connect(this, &Peer::OnClientState);
    client_->Start();
  }

  // Serves the thread and standard input until the input ends.
  void Run() {
    rktest::PeerServe(
        [this](const std::string& line) {
          if (line == "go")
            Go();
        },
        [this] {
          if (requesting_ && requesting_->ready > 0 && !listening_) {
            listening_ = true;
            PeerSay("listening " + std::to_string(requesting_->InnerPort()));
          }
        });
  }

 private:
  void OnClientState(buzz::XmppEngine::State state) {
    if (state == buzz::XmppEngine::ENGINE_STATE_CLOSED) {
      PeerSay("error signed out");
      return;
    }
    if (state != buzz::XmppEngine::ENGINE_STATE_OPEN || manager_)
      return;
    manager_.reset(new cricket::SessionManager(&allocator_));
    manager_->SignalSessionCreate.connect(this, &Peer::OnSessionCreate);
    cricket::SessionManagerTask* task = new cricket::SessionManagerTask(client_, manager_.get());
    task->EnableOutgoingMessages();
    task->Start();
    tunnels_.reset(new cricket::TunnelSessionClient(client_->jid(), manager_.get()));
    tunnels_->SignalIncomingTunnel.connect(this, &Peer::OnIncomingTunnel);
    PeerSay("ready " + client_->jid().Str());
  }

  void OnSessionCreate(cricket::Session* session, bool) {
    // The hub's options: the legacy dialect; the rig's hosts use private
    // addresses.
    session->set_current_protocol(cricket::SIGNALING_GINGLE);
    session->set_allow_local_ips(true);
  }

  void OnIncomingTunnel(cricket::TunnelSessionClient*, buzz::Jid, std::string,
                        cricket::Session* session) {
    if (role_ == "pipe-serve" && !serving_) {
      // As the file manager and the stream proxy set their pipes' tunnels.
      SetTunnelNoDelay(tunnels_->FindTunnel(session));
      served_stream_.reset(tunnels_->AcceptTunnel(session));
      serving_.reset(new sessionpipe::testing::TestServingPipe(session, served_stream_.get(),
                                                               serve_port_));
      serving_->ProcessStream();
      return;
    }
    if (role_ != "echo") {
      tunnels_->DeclineTunnel(session);
      return;
    }
    if (bridged_)
      SetTunnelNoDelay(tunnels_->FindTunnel(session));
    echo_.reset(new cricket::testing::StreamWatcher(tunnels_->AcceptTunnel(session),
                                                    cricket::testing::StreamWatcher::ECHO,
                                                    16384));
    echo_->close_on_close = true;
  }

  void Go() {
    if (role_ == "pipe-request" && tunnels_ && !requesting_) {
      cricket::TunnelSession* tunnel = tunnels_->CreateTunnelEx(buzz::Jid(peer_), "pipe");
      if (!tunnel) {
        PeerSay("error no tunnel");
        return;
      }
      SetTunnelNoDelay(tunnel);
      requested_stream_.reset(tunnel->GetStream());
      requesting_.reset(new sessionpipe::testing::TestRequestingPipe());
      requesting_->OnTunnelCreate(requested_stream_.get(), tunnel->GetSession());
      return;
    }
    if (role_ != "send" || !tunnels_ || sender_)
      return;
    cricket::TunnelSession* tunnel = tunnels_->CreateTunnelEx(buzz::Jid(peer_), "echo");
    if (tunnel && bridged_)
      SetTunnelNoDelay(tunnel);
    talk_base::StreamInterface* s = tunnel ? tunnel->GetStream() : nullptr;
    if (!s) {
      PeerSay("error no tunnel");
      return;
    }
    sender_.reset(new cricket::testing::StreamWatcher(s, cricket::testing::StreamWatcher::NOTE_ONLY));
    sender_->on_event = [this](int bits, int error) { OnSenderEvent(bits, error); };
  }

  void OnSenderEvent(int bits, int error) {
    if (bits & talk_base::SE_OPEN)
      start_ = talk_base::Time();
    if (bits & talk_base::SE_CLOSE && !done_) {
      PeerSay("error closed " + std::to_string(error));
      return;
    }
    if (bits & (talk_base::SE_OPEN | talk_base::SE_WRITE))
      Fill();
    if (bits & talk_base::SE_READ)
      Drain();
  }

  // Keeps about one send window queued ahead of the stream.
  void Fill() {
    while (written_ < bytes_ && sender_->pending.size() < 65536) {
      std::string chunk(std::min<unsigned long long>(16384, bytes_ - written_), '\0');
      for (char& c : chunk)
        c = static_cast<char>(rng_());
      sent_digest_.Add(chunk);
      written_ += chunk.size();
      sender_->Send(chunk);
    }
  }

  void Drain() {
    char buffer[16384];
    for (int i = 0; i < 100000; ++i) {
      size_t n = 0;
      int error = 0;
      if (sender_->stream->Read(buffer, sizeof(buffer), &n, &error) != talk_base::SR_SUCCESS)
        break;
      back_digest_.Add(std::string(buffer, n));
      received_ += n;
      if (!half_said_ && received_ * 2 >= bytes_) {
        // The second half's rate leaves the start-up out.
        half_said_ = true;
        PeerSay("half bytes=" + std::to_string(received_) +
                " ms=" + std::to_string(talk_base::TimeSince(start_)));
      }
    }
    Fill();
    if (received_ == bytes_ && !done_) {
      done_ = true;
      const bool ok = sent_digest_.Final() == back_digest_.Final();
      PeerSay("done bytes=" + std::to_string(received_) +
          " ms=" + std::to_string(talk_base::TimeSince(start_)) + " sha=" + (ok ? "ok" : "bad"));
    }
  }

  std::string role_;
  std::string peer_;
  unsigned long long bytes_;
  int serve_port_;
  // The echo tunnel set at this end as the product sets the tunnels its
  // bridges carry (the pipe roles always are).
  bool bridged_;
  talk_base::BasicNetworkManager network_;
  cricket::BasicPortAllocator allocator_;
  buzz::XmppClientSettings settings_;
  talk_base::TestTaskPump pump_;
  buzz::XmppClient* client_;  // owned by the pump
  std::unique_ptr<cricket::SessionManager> manager_;
  std::unique_ptr<cricket::TunnelSessionClient> tunnels_;
  std::unique_ptr<cricket::testing::StreamWatcher> echo_;
  std::unique_ptr<cricket::testing::StreamWatcher> sender_;
  // The pipes go before their streams (closing or deleting a stream
  // releases its tunnel).
  std::unique_ptr<talk_base::StreamInterface> served_stream_;
  std::unique_ptr<talk_base::StreamInterface> requested_stream_;
  std::unique_ptr<sessionpipe::testing::TestServingPipe> serving_;
  std::unique_ptr<sessionpipe::testing::TestRequestingPipe> requesting_;
  bool listening_ = false;
  std::mt19937 rng_{1234};
  rktest::PeerDigest sent_digest_;
  rktest::PeerDigest back_digest_;
  unsigned long long written_ = 0;
  unsigned long long received_ = 0;
  uint32 start_ = 0;
  bool done_ = false;
  bool half_said_ = false;
};

// The kernel TCP baseline: one connection, the same seeded bytes, the same
// digest check. Blocking sockets and poll(2): nothing of ours in the way.
int TcpEcho(int port) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || listen(listener, 1) != 0) {
    PeerSay("error listen");
    return 1;
  }
  PeerSay("ready tcp");
  int fd = accept(listener, nullptr, nullptr);
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0)
      break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = send(fd, buffer + off, n - off, 0);
      if (w <= 0)
        return 1;
      off += w;
    }
  }
  return 0;
}

int TcpSend(const talk_base::SocketAddress& to, unsigned long long bytes) {
  PeerSay("ready tcp");
  std::string line;
  char c;
  while (read(0, &c, 1) == 1 && c != '\n')
    line += c;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(to.port());
  sa.sin_addr.s_addr = htonl(to.ipaddr().v4AddressAsHostOrderInteger());
  if (connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    PeerSay("error connect");
    return 1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  std::mt19937 rng(1234);
  rktest::PeerDigest sent, back;
  unsigned long long written = 0, received = 0;
  std::string chunk;
  size_t chunk_at = 0;
  const uint32 start = talk_base::Time();
  char buffer[65536];
  while (received < bytes) {
    pollfd p = {fd, static_cast<short>(POLLIN | (written < bytes ? POLLOUT : 0)), 0};
    if (poll(&p, 1, 30000) <= 0) {
      PeerSay("error stalled");
      return 1;
    }
    if ((p.revents & POLLOUT) && written < bytes) {
      if (chunk_at == chunk.size()) {
        chunk.assign(std::min<unsigned long long>(16384, bytes - written), '\0');
        for (char& b : chunk)
          b = static_cast<char>(rng());
        sent.Add(chunk);
        chunk_at = 0;
      }
      ssize_t w = send(fd, chunk.data() + chunk_at, chunk.size() - chunk_at, 0);
      if (w > 0) {
        chunk_at += w;
        written += w;
      }
    }
    if (p.revents & POLLIN) {
      ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
      if (n <= 0) {
        PeerSay("error closed");
        return 1;
      }
      back.Add(std::string(buffer, n));
      received += n;
    }
  }
  const bool ok = sent.Final() == back.Final();
  PeerSay("done bytes=" + std::to_string(received) + " ms=" +
      std::to_string(talk_base::TimeSince(start)) + " sha=" + (ok ? "ok" : "bad"));
  close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string role = PeerArg(argc, argv, "role");
  if (role == "tcp-echo")
    return TcpEcho(atoi(PeerArg(argc, argv, "listen").c_str()));
  if (role == "tcp-send")
    return TcpSend(Address(PeerArg(argc, argv, "tcp")),
                   std::strtoull(PeerArg(argc, argv, "bytes").c_str(), nullptr, 10));
  talk_base::AutoThread thread;
  Peer peer(argc, argv);
  peer.Run();
  std::_Exit(0);  // the test is done with us; no orderly teardown needed
}
