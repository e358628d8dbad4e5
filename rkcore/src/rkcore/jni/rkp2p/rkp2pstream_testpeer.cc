// One end of an RKP2P stream between two signed-in clients of the local
// service, for the tests and the benchmark across the network rig. Nothing
// in the product hands an RKP2P stream to an item yet, so this program
// drives the "rks:p2p" session, its tunnel and stream itself: its own IQ
// handler feeds the session manager, and the manager's stanzas leave through
// the client on the login thread. The STUN server is the deployment's, from
// the environment (RK_CORE_STUN_HOST, RK_CORE_STUN_IP, RK_CORE_STUN_PORT).
//
//   rkp2pstream_testpeer --server=IP:PORT --domain=D --user=U --resource=R
//       --role=echo|send [--peer=JID --bytes=N]
//
// "echo" accepts every session offered to it and sends back what arrives;
// "send", told "go" on its input, requests a session of the peer, writes N
// seeded random bytes once the stream is up and checks the SHA-256 of what
// comes back. Lines on standard output: "ready JID"; "established" when a
// channel carries the stream; for the sender "done bytes=N ms=T sha=ok|bad"
// (T from establishment to the last byte back); on either end
// "unavailable" when no channel came up, "terminated REASON" when the peer
// ended the session, or "error TEXT". It runs until its input ends.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"
#include "rkcore/src/rkcore/jni/xmpphelp/tunnelpeer_testutil.h"
#include "talk/base/taskpump_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/xmppclient.h"
#include "talk/xmpp/xmppclientsettings.h"
#include "talk/xmpp/xmpptask.h"

namespace {

using rktest::PeerArg;
using rktest::PeerSay;

const int kChunk = 65536;

// Hands every iq to the session manager's filter, as the client core's
// filter chain would.
class SessionIqTask : public buzz::XmppTask {
 public:
  SessionIqTask(buzz::XmppTaskParentInterface* parent, RKP2P::RKP2PSessionManager* manager)
      : buzz::XmppTask(parent, buzz::XmppEngine::HANDLER_GENERAL), manager_(manager) {}

 protected:
  int ProcessStart() override { return STATE_BLOCKED; }
  bool HandleStanza(const buzz::XmlElement* stanza) override {
    return manager_->Filter(stanza);
  }

 private:
  RKP2P::RKP2PSessionManager* manager_;
};

// Writes to the stream from a thread of its own, so the login thread keeps
// delivering what arrives while a write waits for room: the sender's seeded
// bytes, or the echo's queue of what came in.
class Writer {
 public:
  // Sender: `bytes` seeded random bytes; their digest in sent_digest().
  Writer(RKP2P::RKP2PStream* stream, unsigned long long bytes)
      : stream_(stream), generate_(bytes), thread_(&Writer::Generate, this) {}
  // Echo: whatever Push hands it.
  explicit Writer(RKP2P::RKP2PStream* stream)
      : stream_(stream), generate_(0), thread_(&Writer::Echo, this) {}
  ~Writer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    more_.notify_all();
    thread_.join();
  }

  void Push(const char* data, int length) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      queue_.emplace_back(data, length);
    }
    more_.notify_all();
  }
  // After the writer ended (Join).
  std::string sent_digest() { return sent_digest_; }
  int failure() const { return failure_; }
  void Join() {
    if (thread_.joinable())
      thread_.join();
  }

 private:
  void Generate() {
    std::mt19937 rng(1234);
    rktest::PeerDigest digest;
    std::string chunk;
    for (unsigned long long written = 0; written < generate_ && failure_ == 0 && !Stopping();) {
      chunk.resize(std::min<unsigned long long>(kChunk, generate_ - written));
      for (char& c : chunk)
        c = static_cast<char>(rng());
      digest.Add(chunk);
      int n = stream_->Write(chunk.data(), static_cast<int>(chunk.size()));
      if (n != static_cast<int>(chunk.size()))
        failure_ = n < 0 ? n : -1;
      written += chunk.size();
    }
    sent_digest_ = digest.Final();
  }

  bool Stopping() {
    std::lock_guard<std::mutex> lock(mu_);
    return stopping_;
  }

  void Echo() {
    for (;;) {
      std::string bytes;
      {
        std::unique_lock<std::mutex> lock(mu_);
        more_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_)
          return;
        bytes.swap(queue_.front());
        queue_.pop_front();
      }
      if (stream_->Write(bytes.data(), static_cast<int>(bytes.size())) < 0) {
        PeerSay("error echo write");
        return;
      }
    }
  }

  RKP2P::RKP2PStream* stream_;
  const unsigned long long generate_;
  std::mutex mu_;
  std::condition_variable more_;
  std::deque<std::string> queue_;  // mu_
  bool stopping_ = false;          // mu_
  std::string sent_digest_;
  std::atomic<int> failure_{0};
  std::thread thread_;  // last: starts once the rest is made
};

class Peer : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  Peer(int argc, char** argv)
      : role_(PeerArg(argc, argv, "role")),
        peer_(PeerArg(argc, argv, "peer")),
        bytes_(std::strtoull(PeerArg(argc, argv, "bytes").c_str(), nullptr, 10)),
        thread_(talk_base::Thread::Current()) {
    client_ = rktest::PeerSignIn(argc, argv, &pump_, &settings_);
    client_->SignalStateChange.connect(this, &Peer::OnClientState);
    client_->Start();
  }

  // Serves the thread and standard input until the input ends.
  void Run() {
    rktest::PeerServe([this](const std::string& line) {
      if (line == "go")
        Go();
    });
  }

  // A stanza of the session manager, sent on the login thread.
  void OnMessage(talk_base::Message* msg) override {
    std::unique_ptr<talk_base::ScopedMessageData<buzz::XmlElement>> data(
        static_cast<talk_base::ScopedMessageData<buzz::XmlElement>*>(msg->pdata));
    msg->pdata = nullptr;
    client_->SendStanza(data->data().get());
  }

 private:
  void OnClientState(buzz::XmppEngine::State state) {
    if (state == buzz::XmppEngine::ENGINE_STATE_CLOSED) {
      PeerSay("error signed out");
      return;
    }
    if (state != buzz::XmppEngine::ENGINE_STATE_OPEN || manager_)
      return;
    manager_.reset(new RKP2P::RKP2PSessionManager([this](const buzz::XmlElement& e) {
      thread_->Post(this, 0,
                    new talk_base::ScopedMessageData<buzz::XmlElement>(new buzz::XmlElement(e)));
      return true;
    }));
    manager_->SignalSessionTunnelRequest.connect(this, &Peer::OnRequest);
    manager_->SignalSessionTunnelAccept.connect(this, &Peer::OnAccept);
    manager_->SignalSessionTunnelReject.connect(this, &Peer::OnEnd);
    manager_->SignalSessionTunnelTerminate.connect(this, &Peer::OnEnd);
    (new SessionIqTask(client_, manager_.get()))->Start();
    PeerSay("ready " + client_->jid().Str());
  }

  void Go() {
    if (role_ != "send" || !manager_ || tunnel_)
      return;
    tunnel_ = manager_->CreateSessionTunnel(peer_, "{\"act\":\"query\",\"type\":\"remotecontrol\"}");
    if (!tunnel_->GetSession()->SendQuery()) {
      PeerSay("error no query");
      return;
    }
    manager_->OnSessionTunnelRequest(tunnel_, nullptr);
  }

  void OnRequest(RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* element) {
    if (element != nullptr && role_ == "echo" && !stream_)
      manager_->AcceptSession(tunnel->GetSID());
  }

  // This side's accept (no element) or the peer's.
  void OnAccept(RKP2P::RKP2PSessionTunnel* tunnel, const buzz::XmlElement* element) {
    if (stream_)
      return;
    stream_ = element == nullptr ? tunnel->AcceptTunnel(RKP2P::GenAccept("remotecontrol"))
                                 : tunnel->OnTunnelAccept();
    if (!stream_) {
      PeerSay("error no stream");
      return;
    }
    stream_->SignalStreamState.connect(this, &Peer::OnStreamState);
    stream_->SignalStreamRead.connect(this, &Peer::OnStreamRead);
    stream_->SignalStreamUnavailable.connect(this, &Peer::OnUnavailable);
    stream_->SignalStreamDestroy.connect(this, &Peer::OnStreamDestroy);
    stream_->Connect();
  }

  void OnEnd(RKP2P::RKP2PSessionTunnel*, const buzz::XmlElement* element) {
    if (element != nullptr)
      PeerSay("terminated " + element->BodyText());
  }

  void OnStreamState(RKP2P::RKP2PStream::eRKP2PStreamState state) {
    if (state != RKP2P::RKP2PStream::E_STATE_ESTABISH || writer_)
      return;
    PeerSay("established");
    start_ = talk_base::Time();
    writer_.reset(role_ == "send" ? new Writer(stream_, bytes_) : new Writer(stream_));
  }

  void OnStreamRead(const char* data, int length) {
    if (role_ == "echo") {
      if (writer_)
        writer_->Push(data, length);
      return;
    }
    back_digest_.Add(data, static_cast<size_t>(length));
    received_ += static_cast<unsigned long long>(length);
    if (received_ < bytes_ || done_)
      return;
    done_ = true;
    writer_->Join();
    const bool ok = writer_->failure() == 0 && received_ == bytes_ &&
                    writer_->sent_digest() == back_digest_.Final();
    PeerSay("done bytes=" + std::to_string(received_) +
            " ms=" + std::to_string(talk_base::TimeSince(start_)) + " sha=" + (ok ? "ok" : "bad"));
  }

  void OnUnavailable(RKP2P::RKP2PStream*) { PeerSay("unavailable"); }

  // The tunnel went (the session ended): the writer stops before the stream.
  void OnStreamDestroy(RKP2P::RKP2PStream*) {
    writer_.reset();
    stream_ = nullptr;
  }

  std::string role_;
  std::string peer_;
  unsigned long long bytes_;
  talk_base::Thread* thread_;
  buzz::XmppClientSettings settings_;
  talk_base::TestTaskPump pump_;
  buzz::XmppClient* client_;  // owned by the pump
  std::unique_ptr<RKP2P::RKP2PSessionManager> manager_;
  RKP2P::RKP2PSessionTunnel* tunnel_ = nullptr;  // owned by the manager
  RKP2P::RKP2PStream* stream_ = nullptr;         // owned by its tunnel
  std::unique_ptr<Writer> writer_;
  rktest::PeerDigest back_digest_;
  unsigned long long received_ = 0;
  uint32 start_ = 0;
  bool done_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  talk_base::AutoThread thread;
  Peer peer(argc, argv);
  peer.Run();
  std::_Exit(0);  // the test is done with us; no orderly teardown needed
}
