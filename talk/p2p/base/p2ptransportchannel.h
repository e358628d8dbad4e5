#pragma once

#include <map>
#include <string>
#include <vector>

#include "talk/base/messagehandler.h"
#include "talk/base/socket.h"
#include "talk/base/socketaddress.h"
#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/port.h"
#include "talk/p2p/base/transportchannelimpl.h"

namespace talk_base {
class Thread;
}

namespace cricket {

class Connection;
class P2PTransport;
class PortAllocator;
class PortAllocatorSession;
class StunMessage;

// A remote candidate as the channel remembers it: where it came from too.
class RemoteCandidate : public Candidate {
 public:
  RemoteCandidate(const Candidate& c, Port* origin_port)
      : Candidate(c), origin_port_(origin_port) {}

  // The local port on which a check from this candidate arrived; null when
  // the candidate came in a signalling message.
  Port* origin_port() const { return origin_port_; }

 private:
  Port* origin_port_;
};

// The connectivity engine of one named channel: it asks the allocator for
// local ports (one allocator session per generation), hands every local
// candidate up for signalling, pairs every local port with every remote
// candidate, keeps the connections sorted, pings them, prunes the losers and
// sends every packet over the best one. Losing all connections starts a new
// generation.
//
// Owned by its transport. Owns its allocator sessions (and through them the
// ports and connections); the allocator must outlive it. Every call, signal
// and timer runs on the thread current at construction (the transport's
// worker thread).
class P2PTransportChannel : public TransportChannelImpl,
                            public talk_base::MessageHandler {
 public:
  // Remote candidates one channel remembers (of the newest generation). A
  // peer that follows the protocol sends a handful per generation; every
  // remembered one costs a connection per port and a place in each sort, so
  // the rest are dropped with a log line.
  static const size_t kMaxRemoteCandidates = 64;

  P2PTransportChannel(const std::string& name, const std::string& content_type,
                      P2PTransport* transport, PortAllocator* allocator);
  ~P2PTransportChannel() override;

  // The bytes sent over the best connection, or -1: EWOULDBLOCK in
  // GetError() while there is none, else the connection's error.
  int SendPacket(const char* data, size_t len) override;
  // Stored for every port that becomes ready later; applied now to the
  // ports of the newest generation. Always 0 (a refusing port only logs).
  int SetOption(talk_base::Socket::Option opt, int value) override;
  int GetError() override { return error_; }
  P2PTransportChannel* GetP2PChannel() override { return this; }
  Transport* GetTransport() override;

  // Requests the first allocation and starts the ping timer.
  void Connect() override;
  // Back to the state after construction (sessions, ports, connections and
  // remote candidates gone); allocates again when connecting is requested.
  void Reset() override;
  // The session lets us signal: a new allocator session (generation).
  void OnSignalingReady() override;
  void OnCandidate(const Candidate& candidate) override;
  // Pairs every candidate, then sorts once: a peer's long list costs one
  // sort, not one per candidate. The sort runs before returning, not as a
  // queued message, because the ping timer checks the connections in list
  // order: a check that ran before a queued sort would go to the pair made
  // first (the newest port's), not the best ranked one, and the best
  // ranked pair would find its path a whole round of checks later.
  void OnCandidates(const std::vector<Candidate>& candidates) override;

  void OnMessage(talk_base::Message* msg) override;

  // Read-only views for diagnostics and tests.
  const std::vector<Connection*>& connections() const { return connections_; }
  Connection* best_connection() const { return best_connection_; }
  const std::vector<PortAllocatorSession*>& allocator_sessions() const {
    return allocator_sessions_;
  }
  const std::vector<Port*>& ports() const { return ports_; }
  const std::vector<RemoteCandidate>& remote_candidates() const {
    return remote_candidates_;
  }
  // Connections that may be pinged now.
  int NumPingableConnections();

  // Fired at the end of every sort.
  sigslot::signal1<P2PTransportChannel*> SignalConnectionsSorted;

 protected:
  // Whether `next` should replace `current` as the best connection: a
  // better rank, or an equal one without being more than 10 ms slower.
  bool ShouldSwitch(Connection* current, Connection* next);

 private:
  // A new remote candidate (not equivalent to a remembered one) while
  // kMaxRemoteCandidates of its generation or newer are remembered.
  bool IsOverCandidateCap(const Candidate& remote) const;
  enum {
    MSG_SORT_CONNECTIONS = 1,
    MSG_PING_CONNECTION = 2,
    MSG_REALLOCATE = 3,
  };

  void Allocate();
  // With their ports and connections; the lists forget them.
  void DeleteAllocatorSessions();
  void AddAllocatorSession(PortAllocatorSession* session);
  void CancelPendingAllocate();
  void UpdateConnectionStates();
  void RequestSort();
  void SortConnections();
  void SwitchBestConnectionTo(Connection* conn);
  // Whether a switch from `previous` (null when it went away) to `next`
  // ends an outage of the route: packets sent on `previous` were being lost
  // (it gave up its writability, or its pings have gone unanswered for
  // seconds), and `next` has answered a ping since they were.
  bool AnswersWhereLost(Connection* next, Connection* previous) const;
  void HandleWritable();
  void HandleNotWritable();
  void HandleAllTimedOut();
  void UpdateChannelState();
  void OnPing();
  Connection* FindNextPingableConnection();

  bool CreateConnections(const Candidate& remote, Port* origin_port,
                         bool readable);
  bool CreateConnection(Port* port, const Candidate& remote, Port* origin_port,
                        bool readable);
  void RememberRemoteCandidate(const Candidate& remote, Port* origin_port);
  bool IsOwnPort(Port* port) const;

  void OnPortReady(PortAllocatorSession* session, Port* port);
  void OnCandidatesReady(PortAllocatorSession* session,
                         const std::vector<Candidate>& candidates);
  void OnUnknownAddress(Port* port, const talk_base::SocketAddress& address,
                        StunMessage* stun_msg,
                        const std::string& remote_username, bool port_muxed);
  void OnPortDestroyed(Port* port);
  void OnConnectionStateChange(Connection* conn);
  // The best connection answering again after a silence, with the channel
  // writable all along, is an outage's end that no state change shows (as
  // is a move off a silent best connection to another one, in the sort).
  void OnConnectionAnsweredAfterSilence(Connection* conn);
  void OnConnectionDestroyed(Connection* conn);
  void OnReadPacket(Connection* conn, const char* data, size_t len);

  void AssertThread() const;

  P2PTransport* transport_;
  PortAllocator* allocator_;
  talk_base::Thread* worker_thread_;
  bool awaiting_signaling_;
  int error_;
  std::vector<PortAllocatorSession*> allocator_sessions_;  // owned
  std::vector<Port*> ports_;
  std::vector<Connection*> connections_;
  Connection* best_connection_;
  std::vector<RemoteCandidate> remote_candidates_;
  // Remote candidates refused by the cap, for the log.
  size_t dropped_candidates_ = 0;
  bool gathering_all_ports_;
  bool sort_pending_;
  bool had_writable_;
  bool timed_out_;
  std::map<talk_base::Socket::Option, int> options_;

  P2PTransportChannel(const P2PTransportChannel&) = delete;
  P2PTransportChannel& operator=(const P2PTransportChannel&) = delete;
};

}  // namespace cricket
