#pragma once

#include <string>
#include <vector>

#include "talk/base/basictypes.h"
#include "talk/base/messagehandler.h"
#include "talk/base/ratetracker.h"
#include "talk/base/sigslot.h"
#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/stun.h"
#include "talk/p2p/base/stunrequest.h"

namespace cricket {

class Port;
class ConnectionRequest;

// One local port paired with one remote candidate. It sends connectivity
// checks (pings, only when the channel asks), lets the port answer the far
// side's pings, derives a read and a write state from both, keeps a smoothed
// round-trip time and passes data packets up. Owned by its port; deletes
// itself (through a posted message) once both states have timed out.
// Everything runs on the port's thread.
class Connection : public talk_base::MessageHandler,
                   public sigslot::has_slots<> {
 public:
  enum ReadState {
    STATE_READABLE = 0,     // a valid ping from the far side was answered
    STATE_READ_TIMEOUT = 1  // none for 30000 ms (the initial state)
  };
  enum WriteState {
    STATE_WRITABLE = 0,       // a ping of ours was answered
    STATE_WRITE_CONNECT = 1,  // not yet, or pings going unanswered
    STATE_WRITE_TIMEOUT = 2   // given up
  };

  // Letters of ToString, indexed by the states.
  static const char CONNECT_STATE_ABBREV[];
  static const char READ_STATE_ABBREV[];
  static const char WRITE_STATE_ABBREV[];

  // Deletes the outstanding pings; fires nothing.
  ~Connection() override;

  Port* port() { return port_; }
  const Candidate& remote_candidate() const { return remote_candidate_; }
  virtual const Candidate& local_candidate() const;

  ReadState read_state() const { return read_state_; }
  WriteState write_state() const { return write_state_; }
  bool connected() const { return connected_; }
  bool pruned() const { return pruned_; }
  // Both states have timed out and the deletion is posted: nothing stops
  // it now, so the connection must not be chosen to carry anything.
  bool dying() const { return dying_; }
  uint32 last_ping_sent() const { return last_ping_sent_; }
  uint32 rtt() const { return rtt_; }
  // Our pings have gone unanswered for at least kSilenceMs by `now`: the
  // path through this connection has lost what went out on it meanwhile.
  bool Silent(uint32 now) const;
  // When the oldest of our pings still unanswered went out; false when
  // every ping has been answered.
  bool UnansweredSince(uint32* sent) const;
  // When a ping of ours was last answered; 0 before the first answer.
  uint32 last_response_received() const { return last_response_received_; }

  // Sends data to the remote candidate; the bytes sent, or -1 with the
  // reason in GetError() (EWOULDBLOCK while not writable).
  virtual int Send(const void* data, size_t size) = 0;
  virtual int GetError() = 0;

  // A packet from the remote candidate's address, as the port received it.
  void OnReadPacket(const char* data, size_t size);

  // Sends one ping now; `now` is Time(). Only while connected.
  void Ping(uint32 now);
  // Re-evaluates the states against `now` (the channel's timer).
  void UpdateState(uint32 now);
  // A valid ping from the far side was answered: readable.
  void ReceivedPing();

  // Stops pinging: outstanding pings are dropped and writability ends. The
  // connection still answers pings and passes data while readable.
  void Prune();
  // Times both states out, so the connection deletes itself soon.
  void Destroy();

  void set_connected(bool connected);
  void set_read_state(ReadState state);
  void set_write_state(WriteState state);

  size_t recv_bytes_second() { return recv_rate_tracker_.units_second(); }
  size_t recv_total_bytes() { return recv_rate_tracker_.total_units(); }
  size_t sent_bytes_second() { return send_rate_tracker_.units_second(); }
  size_t sent_total_bytes() { return send_rate_tracker_.total_units(); }

  // "Conn[local->remote|CRW|rtt]".
  std::string ToString() const;

  // The read or the write state changed.
  sigslot::signal1<Connection*> SignalStateChange;
  // About to delete itself; the port is the first slot.
  sigslot::signal1<Connection*> SignalDestroyed;
  // A data packet arrived (only while readable).
  sigslot::signal3<Connection*, const char*, size_t> SignalReadPacket;
  // A ping was answered after the far side had not answered for at least
  // kSilenceMs: the path through this connection carries packets again
  // (fired after the write state is set).
  sigslot::signal1<Connection*> SignalAnsweredAfterSilence;
  static const uint32 kSilenceMs = 2000;

  void OnMessage(talk_base::Message* msg) override;

 protected:
  // `index`: the local candidate among the port's candidates.
  Connection(Port* port, size_t index, const Candidate& remote);

  void OnSendStunPacket(const void* data, size_t size, StunRequest* req);
  void OnConnectionRequestResponse(ConnectionRequest* req,
                                   StunMessage* response);
  void OnConnectionRequestErrorResponse(ConnectionRequest* req,
                                        StunMessage* response);
  void OnConnectionRequestTimeout(ConnectionRequest* req);

  // Posts the deletion once both states have timed out.
  void CheckTimeout();

  Port* port_;
  size_t local_candidate_index_;
  Candidate remote_candidate_;
  ReadState read_state_;
  WriteState write_state_;
  bool connected_;
  bool pruned_;
  bool dying_;
  StunRequestManager request_manager_;
  uint32 rtt_;
  uint32 last_ping_sent_;
  uint32 last_ping_received_;
  uint32 last_data_received_;
  uint32 last_response_received_ = 0;
  std::vector<uint32> pings_since_last_response_;
  talk_base::RateTracker recv_rate_tracker_;
  talk_base::RateTracker send_rate_tracker_;

 private:
  friend class ConnectionRequest;

  std::string PingsText() const;

  DISALLOW_COPY_AND_ASSIGN(Connection);
};

// A connection that sends through its port's SendTo (UDP, STUN and relay
// ports).
class ProxyConnection : public Connection {
 public:
  ProxyConnection(Port* port, size_t index, const Candidate& remote);

  int Send(const void* data, size_t size) override;
  int GetError() override { return error_; }

 private:
  int error_;
};

// One ping: a binding request with the USERNAME of both ends, sent once and
// timed out after 5000 ms. Owned by its connection's request manager.
class ConnectionRequest : public StunRequest {
 public:
  explicit ConnectionRequest(Connection* connection);

 protected:
  void Prepare(StunMessage* request) override;
  void OnResponse(StunMessage* response) override;
  void OnErrorResponse(StunMessage* response) override;
  void OnTimeout() override;
  int GetNextDelay() override;

 private:
  Connection* connection_;  // not owned
};

}  // namespace cricket
