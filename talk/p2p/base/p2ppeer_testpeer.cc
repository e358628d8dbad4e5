// One end of a P2P path for tests and benchmarks that need two processes on
// separate hosts (network namespaces of scripts/netrig.sh): it owns a basic
// port allocator pointed at the given STUN and relay servers and a P2P
// transport with one channel, and talks to its starter through lines on
// standard input and output, which the starter relays between the two ends.
//
//   p2ppeer_testpeer [--stun IP:PORT] [--relay-udp IP:PORT]
//                    [--relay-tcp IP:PORT] [--relay-ssltcp IP:PORT]
//                    [--sid SID] [--tcp-prioritized] [--size BYTES]
//                    [--raw IP]
//
// With --raw the same packets go over one plain UDP socket on IP straight
// to the other end's socket (its one "raw" candidate), with no allocator,
// checks or channel: the baseline for measuring the channel on the same
// path.
//
// Out (standard output, one line each):
//   candidate XML      a local candidate, for the other end's input
//   writable           the channel became writable (once)
//   transfer sent=N received=N duplicates=N path=LOCAL-REMOTE
//            connections=N udp=N tcp=N ssltcp=N rtt=MS ms=MS
//                      a transfer finished (or the state when asked): the
//                      best connection's round-trip time and the time since
//                      the transfer began
//   error TEXT         a command or candidate that could not be used
// In (standard input):
//   candidate XML      a remote candidate from the other end
//   transfer N         send N numbered packets and wait for N from the other
//                      end; at most 64 of ours may be unacknowledged, so
//                      nothing is lost to a full socket buffer: every
//                      missing packet is one the network dropped
//   report             print the transfer line now
//   quit, or the end of input: leave
// A path is written TYPE/PROTOCOL for each candidate, e.g.
// "stun/udp-stun/udp".
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "talk/base/asyncpacketsocket.h"
#include "talk/base/basicpacketsocketfactory.h"
#include "talk/base/basictypes.h"
#include "talk/base/byteorder.h"
#include "talk/base/ipaddress.h"
#include "talk/base/messagehandler.h"
#include "talk/base/messagequeue.h"
#include "talk/base/network.h"
#include "talk/base/socketaddress.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/basicportallocator.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/p2ptransport.h"
#include "talk/p2p/base/p2ptransportchannel.h"
#include "talk/p2p/base/transportparser.h"
#include "talk/rk_extend/rk_extend_vars.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace {

const char kChannel[] = "tcp";
// Our packets in flight beyond the other end's last acknowledgement: few
// enough that the receiving socket's buffer (about 200 datagrams of any
// size at the default size) never overflows.
const uint32 kWindow = 64;
// The receiver acknowledges every this many packets, and on a timer.
const uint32 kAckEvery = 16;
const int kAckIntervalMs = 50;
const int kRetryMs = 5;
// Packet numbers the receiver keeps track of.
const uint32 kMaxPackets = 10000000;

enum { MSG_LINE = 1, MSG_INPUT_ENDED, MSG_PUMP, MSG_ACK_TIMER };

const char kData = 'D';
const char kAck = 'A';

bool ParseAddress(const char* text, talk_base::SocketAddress* address) {
  return address->FromString(text) && !address->IsNil();
}

void Say(const std::string& line) {
  fputs(line.c_str(), stdout);
  fputc('\n', stdout);
  fflush(stdout);
}

// Where the packets go: one P2P transport channel, or a plain UDP socket.
// Reports local candidates, writability and packets through the peer.
class Link {
 public:
  virtual ~Link() {}
  virtual bool ok() const = 0;
  virtual void Start() = 0;
  // A remote candidate line's XML, parsed; false with a reason in `error`.
  virtual bool AddRemote(const cricket::Candidate& candidate, std::string* error) = 0;
  // The bytes sent, or 0 or less when the packet could not leave now.
  virtual int Send(const char* data, size_t size) = 0;
  // "TYPE/PROTO-TYPE/PROTO" of the path in use, "none" without one.
  virtual std::string Path() const = 0;
  // The connections by local protocol: all, udp, tcp, ssltcp; and the best
  // one's round-trip time.
  virtual void Connections(int counts[4], uint32* rtt) const = 0;

  sigslot::signal1<const cricket::Candidate&> SignalCandidate;
  sigslot::signal0<> SignalWritable;
  sigslot::signal2<const char*, size_t> SignalPacket;
};

std::string Describe(const cricket::Candidate& c) { return c.type() + "/" + c.protocol(); }

class ChannelLink : public Link, public sigslot::has_slots<> {
 public:
  ChannelLink(talk_base::Thread* thread, cricket::PortAllocator* allocator,
              const std::string& sid)
      : transport_(thread, thread, allocator) {
    transport_.set_sid(sid);
    transport_.SignalRequestSignaling.connect(this, &ChannelLink::OnRequestSignaling);
    transport_.SignalCandidatesReady.connect(this, &ChannelLink::OnCandidatesReady);
    channel_ = transport_.CreateChannel(kChannel, cricket::NS_TUNNEL);
    if (channel_) {
      channel_->set_session_id(sid);
      channel_->SignalWritableState.connect(this, &ChannelLink::OnWritableState);
      channel_->SignalReadPacket.connect(this, &ChannelLink::OnReadPacket);
    }
  }

  bool ok() const override { return channel_ != nullptr; }
  void Start() override { transport_.ConnectChannels(); }

  bool AddRemote(const cricket::Candidate& candidate, std::string* error) override {
    cricket::ParseError parse_error;
    if (!transport_.VerifyCandidate(candidate, &parse_error)) {
      *error = parse_error.text;
      return false;
    }
    transport_.OnRemoteCandidate(candidate);
    return true;
  }

  int Send(const char* data, size_t size) override { return channel_->SendPacket(data, size); }

  std::string Path() const override {
    cricket::P2PTransportChannel* p2p = channel_->GetP2PChannel();
    cricket::Connection* best = p2p ? p2p->best_connection() : nullptr;
    if (!best)
      return "none";
    return Describe(best->local_candidate()) + "-" + Describe(best->remote_candidate());
  }

  void Connections(int counts[4], uint32* rtt) const override {
    counts[0] = counts[1] = counts[2] = counts[3] = 0;
    *rtt = 0;
    cricket::P2PTransportChannel* p2p = channel_->GetP2PChannel();
    if (!p2p)
      return;
    if (p2p->best_connection())
      *rtt = p2p->best_connection()->rtt();
    for (cricket::Connection* c : p2p->connections()) {
      ++counts[0];
      const std::string& proto = c->local_candidate().protocol();
      if (proto == "udp") ++counts[1];
      if (proto == "tcp") ++counts[2];
      if (proto == "ssltcp") ++counts[3];
    }
  }

 private:
  void OnRequestSignaling(cricket::Transport*) { transport_.OnSignalingReady(); }
  void OnCandidatesReady(cricket::Transport*, const std::vector<cricket::Candidate>& candidates) {
    for (const cricket::Candidate& c : candidates)
      SignalCandidate(c);
  }
  void OnWritableState(cricket::TransportChannel* channel) {
    if (channel->writable())
      SignalWritable();
  }
  void OnReadPacket(cricket::TransportChannel*, const char* data, size_t size) {
    SignalPacket(data, size);
  }

  cricket::P2PTransport transport_;
  cricket::TransportChannelImpl* channel_ = nullptr;
};

class RawLink : public Link, public sigslot::has_slots<> {
 public:
  explicit RawLink(const talk_base::IPAddress& ip) {
    socket_.reset(factory_.CreateUdpSocket(talk_base::SocketAddress(ip, 0), 0, 0));
    if (socket_)
      socket_->SignalReadPacket.connect(this, &RawLink::OnReadPacket);
  }

  bool ok() const override { return socket_ != nullptr; }

  void Start() override {
    cricket::Candidate c;
    c.set_name(kChannel);
    c.set_type("raw");
    c.set_protocol("udp");
    c.set_address(socket_->GetLocalAddress());
    c.set_preference(1.0f);
    c.set_username("raw");
    c.set_password("raw");
    c.set_network_name("raw");
    SignalCandidate(c);
  }

  bool AddRemote(const cricket::Candidate& candidate, std::string* error) override {
    if (candidate.type() != "raw" || !remote_.IsNil()) {
      *error = "not the one raw candidate";
      return false;
    }
    remote_ = candidate.address();
    SignalWritable();
    return true;
  }

  int Send(const char* data, size_t size) override {
    return remote_.IsNil() ? -1 : socket_->SendTo(data, size, remote_);
  }

  std::string Path() const override { return remote_.IsNil() ? "none" : "raw/udp-raw/udp"; }

  void Connections(int counts[4], uint32* rtt) const override {
    counts[0] = counts[1] = remote_.IsNil() ? 0 : 1;
    counts[2] = counts[3] = 0;
    *rtt = 0;
  }

 private:
  void OnReadPacket(talk_base::AsyncPacketSocket*, const char* data, size_t size,
                    const talk_base::SocketAddress& from) {
    if (from == remote_)
      SignalPacket(data, size);
  }

  talk_base::BasicPacketSocketFactory factory_;
  std::unique_ptr<talk_base::AsyncPacketSocket> socket_;
  talk_base::SocketAddress remote_;
};

// The line protocol and the transfer over either link.
class Peer : public talk_base::MessageHandler, public sigslot::has_slots<> {
 public:
  Peer(talk_base::Thread* thread, Link* link, size_t packet_size)
      : thread_(thread), link_(link), packet_size_(packet_size) {
    link_->SignalCandidate.connect(this, &Peer::OnCandidate);
    link_->SignalWritable.connect(this, &Peer::OnWritable);
    link_->SignalPacket.connect(this, &Peer::OnPacket);
  }

  bool done() const { return done_; }

  void OnMessage(talk_base::Message* msg) override {
    switch (msg->message_id) {
      case MSG_LINE: {
        talk_base::ScopedMessageData<std::string>* data =
            static_cast<talk_base::ScopedMessageData<std::string>*>(msg->pdata);
        OnLine(*data->data());
        delete data;
        break;
      }
      case MSG_INPUT_ENDED:
        done_ = true;
        break;
      case MSG_PUMP:
        pump_pending_ = false;
        Pump();
        break;
      case MSG_ACK_TIMER:
        if (received_ != acked_sent_)
          SendAck();
        thread_->PostDelayed(kAckIntervalMs, this, MSG_ACK_TIMER);
        break;
    }
  }

 private:
  void OnCandidate(const cricket::Candidate& c) {
    buzz::XmlElement elem(cricket::QN_GINGLE_P2P_CANDIDATE);
    cricket::WriteError error;
    if (parser_.WriteCandidate(c, &elem, &error))
      Say("candidate " + elem.Str());
    else
      Say("error cannot write candidate: " + error.text);
  }

  void OnWritable() {
    if (!said_writable_) {
      said_writable_ = true;
      Say("writable");
    }
    Pump();
  }

  void OnLine(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "candidate") {
      AddRemoteCandidate(rest);
    } else if (command == "transfer") {
      char* end = nullptr;
      long n = strtol(rest.c_str(), &end, 10);
      if (rest.empty() || *end || n < 0 || n > 10000000 || transferring_) {
        Say("error bad or second transfer '" + rest + "'");
        return;
      }
      target_ = static_cast<uint32>(n);
      transferring_ = true;
      began_ = talk_base::Time();
      thread_->PostDelayed(kAckIntervalMs, this, MSG_ACK_TIMER);
      Pump();
      MaybeReport();
    } else if (command == "report") {
      Report();
    } else if (command == "quit") {
      done_ = true;
    } else if (!command.empty()) {
      Say("error unknown command '" + command + "'");
    }
  }

  void AddRemoteCandidate(const std::string& text) {
    std::unique_ptr<buzz::XmlElement> elem(buzz::XmlElement::ForStr(text));
    cricket::Candidate candidate;
    cricket::ParseError error;
    if (!elem) {
      Say("error not XML: " + text);
      return;
    }
    std::string why;
    if (!parser_.ParseCandidate(elem.get(), &candidate, &error))
      why = error.text;
    else
      link_->AddRemote(candidate, &why);
    if (!why.empty())
      Say("error candidate refused (" + why + "): " + text);
  }

  // Sends what the window and the link allow; tries again shortly when
  // either is full.
  void Pump() {
    if (!transferring_)
      return;
    std::vector<char> packet(packet_size_, 'x');
    packet[0] = kData;
    while (sent_ < target_ && sent_ - acked_ < kWindow) {
      talk_base::SetBE32(&packet[1], sent_);
      if (link_->Send(packet.data(), packet.size()) <= 0)
        break;
      ++sent_;
    }
    if (sent_ < target_ && !pump_pending_) {
      pump_pending_ = true;
      thread_->PostDelayed(kRetryMs, this, MSG_PUMP);
    }
    MaybeReport();
  }

  void SendAck() {
    char ack[5];
    ack[0] = kAck;
    talk_base::SetBE32(&ack[1], received_);
    if (link_->Send(ack, sizeof(ack)) > 0)
      acked_sent_ = received_;
  }

  void OnPacket(const char* data, size_t size) {
    if (size < 5)
      return;
    const uint32 number = talk_base::GetBE32(data + 1);
    if (data[0] == kAck) {
      if (number > acked_ && number <= sent_) {
        acked_ = number;
        Pump();
      }
      return;
    }
    if (data[0] != kData || number >= kMaxPackets)
      return;
    if (number >= seen_.size())
      seen_.resize(number + 1, false);
    if (seen_[number]) {
      ++duplicates_;
      return;
    }
    seen_[number] = true;
    ++received_;
    if (received_ - acked_sent_ >= kAckEvery || (transferring_ && received_ == target_))
      SendAck();
    MaybeReport();
  }

  void MaybeReport() {
    if (transferring_ && !reported_ && sent_ == target_ && acked_ == target_ &&
        received_ >= target_) {
      reported_ = true;
      Report();
    }
  }

  void Report() {
    int counts[4];
    uint32 rtt = 0;
    link_->Connections(counts, &rtt);
    Say("transfer sent=" + std::to_string(sent_) + " received=" + std::to_string(received_) +
        " duplicates=" + std::to_string(duplicates_) + " path=" + link_->Path() +
        " connections=" + std::to_string(counts[0]) + " udp=" + std::to_string(counts[1]) +
        " tcp=" + std::to_string(counts[2]) + " ssltcp=" + std::to_string(counts[3]) +
        " rtt=" + std::to_string(rtt) +
        " ms=" + std::to_string(transferring_ ? talk_base::TimeSince(began_) : 0));
  }

  talk_base::Thread* thread_;
  Link* link_;
  cricket::P2PTransportParser parser_;
  size_t packet_size_;
  bool said_writable_ = false;
  bool done_ = false;
  bool transferring_ = false;
  bool reported_ = false;
  bool pump_pending_ = false;
  uint32 began_ = 0;
  uint32 target_ = 0;
  uint32 sent_ = 0;
  uint32 acked_ = 0;       // the other end has all of ours below this
  uint32 received_ = 0;    // distinct packets of the other end
  uint32 acked_sent_ = 0;  // what our last acknowledgement said
  uint32 duplicates_ = 0;
  std::vector<bool> seen_;
};

int Usage() {
  fprintf(stderr,
          "usage: p2ppeer_testpeer [--stun IP:PORT] [--relay-udp IP:PORT] "
          "[--relay-tcp IP:PORT] [--relay-ssltcp IP:PORT] [--sid SID] "
          "[--tcp-prioritized] [--size BYTES] [--raw IP]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  talk_base::SocketAddress stun, relay_udp, relay_tcp, relay_ssltcp;
  std::string sid = "1";
  bool tcp_prioritized = false;
  size_t size = 100;
  talk_base::IPAddress raw_ip;
  bool raw = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--tcp-prioritized") {
      tcp_prioritized = true;
      continue;
    }
    if (i + 1 >= argc)
      return Usage();
    const char* value = argv[++i];
    bool ok = true;
    if (arg == "--stun") {
      ok = ParseAddress(value, &stun);
    } else if (arg == "--relay-udp") {
      ok = ParseAddress(value, &relay_udp);
    } else if (arg == "--relay-tcp") {
      ok = ParseAddress(value, &relay_tcp);
    } else if (arg == "--relay-ssltcp") {
      ok = ParseAddress(value, &relay_ssltcp);
    } else if (arg == "--raw") {
      raw = true;
      ok = talk_base::IPFromString(value, &raw_ip);
    } else if (arg == "--sid") {
      sid = value;
      ok = !sid.empty();
    } else if (arg == "--size") {
      char* end = nullptr;
      long n = strtol(value, &end, 10);
      ok = *value && !*end && n >= 5 && n <= 60000;
      size = static_cast<size_t>(n);
    } else {
      ok = false;
    }
    if (!ok)
      return Usage();
  }
  if (tcp_prioritized)
    g_rk_extend_vars.SetSessionTcpPrioritized(sid.c_str(), true);

  // The first thread to ask is wrapped with a socket server of its own.
  talk_base::Thread& thread = *talk_base::Thread::Current();
  talk_base::BasicNetworkManager networks;
  cricket::BasicPortAllocator allocator(&networks, stun, relay_udp, relay_tcp, relay_ssltcp);
  std::unique_ptr<Link> link;
  if (raw)
    link.reset(new RawLink(raw_ip));
  else
    link.reset(new ChannelLink(&thread, &allocator, sid));
  if (!link->ok()) {
    Say(raw ? "error no socket" : "error no channel");
    return 1;
  }
  Peer peer(&thread, link.get(), size);

  // Standard input is read by a thread of its own; each line reaches the
  // peer on this thread. The reader is left to the process's exit: it may
  // sit in a read that only the end of input ends.
  std::thread([&thread, &peer] {
    std::string line;
    while (std::getline(std::cin, line))
      thread.Post(&peer, MSG_LINE, new talk_base::ScopedMessageData<std::string>(
                                       new std::string(line)));
    thread.Post(&peer, MSG_INPUT_ENDED);
  }).detach();

  link->Start();
  while (!peer.done())
    thread.ProcessMessages(100);
  fflush(stdout);
  // The reader thread may still hold the thread's queue: leave without
  // tearing down what it could reach.
  _exit(0);
}
