#include "talk/p2p/base/p2ptransportchannel.h"

#include <errno.h>

#include <algorithm>
#include <set>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/connection.h"
#include "talk/p2p/base/p2ptransport.h"
#include "talk/p2p/base/portallocator.h"
#include "talk/p2p/base/stun.h"

namespace cricket {

namespace {

// Until the channel is writable it tries a fresh generation this often.
const int kReallocateDelay = 20000;
// One ping per tick: fast while looking for a path, slow once one works.
const int kPingDelayUnwritable = 48;
const int kPingDelayWritable = 480;
// The best writable connection is pinged at least this often.
const uint32 kBestPingInterval = 900;
// Among equally ranked connections the new first one is taken unless it is
// slower than the current best by more than this.
const double kSwitchRttMargin = 10.0;

// Positive when a's candidates rank above b's: the higher preference product
// (multiplied as floats, compared as doubles), then the higher generation sum.
int CompareConnectionCandidates(Connection* a, Connection* b) {
  ASSERT(a->local_candidate().preference() == a->port()->preference());
  ASSERT(b->local_candidate().preference() == b->port()->preference());
  float a_pref = a->local_candidate().preference() * a->remote_candidate().preference();
  float b_pref = b->local_candidate().preference() * b->remote_candidate().preference();
  if (static_cast<double>(a_pref) > static_cast<double>(b_pref)) return 1;
  if (static_cast<double>(a_pref) < static_cast<double>(b_pref)) return -1;
  uint32 a_gen = a->remote_candidate().generation() + a->port()->generation();
  uint32 b_gen = b->remote_candidate().generation() + b->port()->generation();
  return static_cast<int32>(a_gen - b_gen);
}

// Positive when a ranks above b: a connection on its way to deletion below
// every other (it carries nothing more, whatever its candidates), then by
// write state, then by candidates.
int CompareConnections(Connection* a, Connection* b) {
  if (a->dying() != b->dying()) return a->dying() ? -1 : 1;
  if (a->write_state() < b->write_state()) return 1;
  if (a->write_state() > b->write_state()) return -1;
  return CompareConnectionCandidates(a, b);
}

// Best first; the lower round-trip time breaks ties.
bool SortsBefore(Connection* a, Connection* b) {
  int cmp = CompareConnections(a, b);
  if (cmp != 0) return cmp > 0;
  return a->rtt() < b->rtt();
}

}  // namespace

P2PTransportChannel::P2PTransportChannel(const std::string& name,
                                         const std::string& content_type,
                                         P2PTransport* transport,
                                         PortAllocator* allocator)
    : TransportChannelImpl(name, content_type),
      transport_(transport),
      allocator_(allocator),
      worker_thread_(talk_base::Thread::Current()),
      awaiting_signaling_(false),
      error_(0),
      best_connection_(nullptr),
      gathering_all_ports_(false),
      sort_pending_(false),
      had_writable_(false),
      timed_out_(true) {}

P2PTransportChannel::~P2PTransportChannel() {
  AssertThread();
  DeleteAllocatorSessions();
}

void P2PTransportChannel::DeleteAllocatorSessions() {
  // The sessions take their ports and those their connections along,
  // silently: forget the pointers first so nothing reaches them.
  ports_.clear();
  connections_.clear();
  best_connection_ = nullptr;
  for (PortAllocatorSession* session : allocator_sessions_) delete session;
  allocator_sessions_.clear();
}

void P2PTransportChannel::AssertThread() const {
  ASSERT(worker_thread_ == talk_base::Thread::Current());
}

Transport* P2PTransportChannel::GetTransport() {
  return transport_;
}

void P2PTransportChannel::Connect() {
  AssertThread();
  Allocate();
  worker_thread_->Post(this, MSG_PING_CONNECTION);
}

void P2PTransportChannel::Reset() {
  AssertThread();
  DeleteAllocatorSessions();
  remote_candidates_.clear();

  set_readable(false);
  set_writable(false);
  awaiting_signaling_ = false;
  gathering_all_ports_ = false;
  sort_pending_ = false;
  had_writable_ = false;
  timed_out_ = true;

  if (transport_ && transport_->connect_requested()) Allocate();

  worker_thread_->Clear(this);
  worker_thread_->Post(this, MSG_PING_CONNECTION);
}

void P2PTransportChannel::CancelPendingAllocate() {
  worker_thread_->Clear(this, MSG_REALLOCATE);
}

void P2PTransportChannel::Allocate() {
  CancelPendingAllocate();
  awaiting_signaling_ = true;
  SignalRequestSignaling();
}

void P2PTransportChannel::OnSignalingReady() {
  AssertThread();
  if (!awaiting_signaling_) return;
  awaiting_signaling_ = false;

  PortAllocatorSession* session =
      allocator_ ? allocator_->CreateSession(session_id(), name(), content_type()) : nullptr;
  if (session) {
    AddAllocatorSession(session);
  } else {
    // The timer below tries again.
    LOG_J(LS_WARNING, this) << "No allocator session for this generation";
  }
  worker_thread_->PostDelayed(kReallocateDelay, this, MSG_REALLOCATE);
}

void P2PTransportChannel::AddAllocatorSession(PortAllocatorSession* session) {
  session->set_generation(static_cast<uint32>(allocator_sessions_.size()));
  allocator_sessions_.push_back(session);

  // New remote candidates pair only with the new generation's ports.
  ports_.clear();

  session->SignalPortReady.connect(this, &P2PTransportChannel::OnPortReady);
  session->SignalCandidatesReady.connect(this, &P2PTransportChannel::OnCandidatesReady);
  session->GetInitialPorts();
  if (gathering_all_ports_) session->StartGetAllPorts();
}

void P2PTransportChannel::OnPortReady(PortAllocatorSession* /*session*/, Port* port) {
  AssertThread();
  for (const auto& option : options_) {
    if (port->SetOption(option.first, option.second) < 0) {
      LOG_J(LS_WARNING, port) << "SetOption(" << option.first << ", " << option.second
                              << ") failed: " << port->GetError();
    }
  }

  ports_.push_back(port);
  port->SignalUnknownAddress.connect(this, &P2PTransportChannel::OnUnknownAddress);
  port->SignalDestroyed.connect(this, &P2PTransportChannel::OnPortDestroyed);

  for (const RemoteCandidate& remote : remote_candidates_)
    CreateConnection(port, remote, remote.origin_port(), false);

  SortConnections();
}

void P2PTransportChannel::OnCandidatesReady(PortAllocatorSession* /*session*/,
                                            const std::vector<Candidate>& candidates) {
  for (const Candidate& candidate : candidates) SignalCandidateReady(this, candidate);
}

void P2PTransportChannel::OnCandidate(const Candidate& candidate) {
  OnCandidates(std::vector<Candidate>(1, candidate));
}

void P2PTransportChannel::OnCandidates(const std::vector<Candidate>& candidates) {
  AssertThread();
  bool kept = false;
  for (const Candidate& candidate : candidates) {
    CreateConnections(candidate, nullptr, false);
    // Remembered now (or already) unless the cap dropped it.
    if (!kept && !IsOverCandidateCap(candidate)) kept = true;
  }
  // Dropped candidates changed nothing: no sort.
  if (kept) SortConnections();
}

bool P2PTransportChannel::IsOverCandidateCap(const Candidate& remote) const {
  size_t kept = 0;
  for (const RemoteCandidate& known : remote_candidates_) {
    if (known.IsEquivalent(remote)) return false;
    // Older generations are forgotten when this one is remembered.
    if (known.generation() >= remote.generation()) ++kept;
  }
  return kept >= kMaxRemoteCandidates;
}

bool P2PTransportChannel::IsOwnPort(Port* port) const {
  return std::find(ports_.begin(), ports_.end(), port) != ports_.end();
}

bool P2PTransportChannel::CreateConnections(const Candidate& remote, Port* origin_port,
                                            bool readable) {
  AssertThread();
  if (IsOverCandidateCap(remote)) {
    // One line per thousand, so that a flood does not become a log flood.
    if (dropped_candidates_++ % 1000 == 0)
      LOG_J(LS_WARNING, this) << "Dropping remote candidate " << remote.address().ToString()
                              << ": already " << kMaxRemoteCandidates << " ("
                              << dropped_candidates_ << " dropped)";
    return false;
  }
  bool created = false;
  // Copied: a port's connection-created signal runs other code.
  std::vector<Port*> ports = ports_;
  for (auto it = ports.rbegin(); it != ports.rend(); ++it) {
    if (CreateConnection(*it, remote, origin_port, readable) && *it == origin_port)
      created = true;
  }
  if (origin_port && std::find(ports.begin(), ports.end(), origin_port) == ports.end()) {
    if (CreateConnection(origin_port, remote, origin_port, readable)) created = true;
  }
  RememberRemoteCandidate(remote, origin_port);
  return created;
}

bool P2PTransportChannel::CreateConnection(Port* port, const Candidate& remote,
                                           Port* origin_port, bool readable) {
  Connection* conn = port->GetConnection(remote.address());
  if (conn) {
    if (!remote.IsEquivalent(conn->remote_candidate())) {
      LOG(LS_INFO) << "Attempt to change a remote candidate";
      return false;
    }
  } else {
    Port::CandidateOrigin origin;
    if (!origin_port)
      origin = Port::ORIGIN_MESSAGE;
    else if (origin_port == port)
      origin = Port::ORIGIN_THIS_PORT;
    else
      origin = Port::ORIGIN_OTHER_PORT;
    conn = port->CreateConnection(remote, origin);
    if (!conn) return false;
    connections_.push_back(conn);
    conn->SignalReadPacket.connect(this, &P2PTransportChannel::OnReadPacket);
    conn->SignalStateChange.connect(this, &P2PTransportChannel::OnConnectionStateChange);
    conn->SignalAnsweredAfterSilence.connect(
        this, &P2PTransportChannel::OnConnectionAnsweredAfterSilence);
    conn->SignalDestroyed.connect(this, &P2PTransportChannel::OnConnectionDestroyed);
    LOG_J(LS_INFO, this) << "Created connection with origin=" << origin << ", ("
                         << connections_.size() << " total)";
  }
  if (readable) conn->ReceivedPing();
  return true;
}

void P2PTransportChannel::RememberRemoteCandidate(const Candidate& remote, Port* origin_port) {
  auto it = remote_candidates_.begin();
  while (it != remote_candidates_.end()) {
    if (it->generation() < remote.generation()) {
      LOG(LS_INFO) << "Pruning candidate from old generation: " << it->address().ToString();
      it = remote_candidates_.erase(it);
    } else {
      ++it;
    }
  }

  for (const RemoteCandidate& known : remote_candidates_) {
    if (known.IsEquivalent(remote)) {
      LOG(LS_INFO) << "Duplicate candidate: " << remote.address().ToString();
      return;
    }
  }

  remote_candidates_.push_back(RemoteCandidate(remote, origin_port));

  // The far side is talking to us: from now on gather everything at once.
  if (!gathering_all_ports_) {
    gathering_all_ports_ = true;
    for (PortAllocatorSession* session : allocator_sessions_) {
      if (!session->IsGettingAllPorts()) session->StartGetAllPorts();
    }
  }
}

void P2PTransportChannel::OnUnknownAddress(Port* port, const talk_base::SocketAddress& address,
                                           StunMessage* stun_msg,
                                           const std::string& remote_username,
                                           bool port_muxed) {
  AssertThread();
  const RemoteCandidate* known = nullptr;
  for (const RemoteCandidate& remote : remote_candidates_) {
    if (remote.username() == remote_username) {
      known = &remote;
      break;
    }
  }

  if (known) {
    // The far side reaches us from an address it did not signal (a NAT's
    // mapping, say): pair that address like a candidate.
    Candidate copy = *known;
    copy.set_address(address);
    if (CreateConnections(copy, port, true)) {
      port->SendBindingResponse(stun_msg, address);
      SortConnections();
    } else {
      ASSERT(false);
      port->SendBindingErrorResponse(stun_msg, address, STUN_ERROR_SERVER_ERROR,
                                     STUN_ERROR_REASON_SERVER_ERROR);
    }
    delete stun_msg;
    return;
  }

  if (port_muxed) {
    // Another channel sharing the port may know the sender; its owner
    // decides what becomes of the message.
    return;
  }
  port->SendBindingErrorResponse(stun_msg, address, STUN_ERROR_STALE_CREDENTIALS,
                                 STUN_ERROR_REASON_STALE_CREDENTIALS);
  delete stun_msg;
}

void P2PTransportChannel::OnConnectionStateChange(Connection* /*conn*/) {
  AssertThread();
  RequestSort();
}

void P2PTransportChannel::OnConnectionAnsweredAfterSilence(Connection* conn) {
  AssertThread();
  // Another connection that comes back shows as a route change once sorted
  // first; an unwritable channel's return shows as its writable state.
  if (conn != best_connection_ || !writable()) return;
  LOG_J(LS_INFO, this) << "Route restored: " << conn->ToString();
  SignalRouteRestored(this);
}

void P2PTransportChannel::RequestSort() {
  if (sort_pending_) return;
  worker_thread_->Post(this, MSG_SORT_CONNECTIONS);
  sort_pending_ = true;
}

void P2PTransportChannel::UpdateConnectionStates() {
  uint32 now = talk_base::Time();
  // Copied: state signals run other code; deletions are posted, but the
  // list must not depend on that.
  std::vector<Connection*> conns = connections_;
  for (Connection* conn : conns) conn->UpdateState(now);
}

void P2PTransportChannel::SortConnections() {
  AssertThread();
  UpdateConnectionStates();
  sort_pending_ = false;

  std::set<talk_base::Network*> networks;
  for (Connection* conn : connections_) networks.insert(conn->port()->network());

  std::stable_sort(connections_.begin(), connections_.end(), SortsBefore);
  LOG(LS_VERBOSE) << "Sorting available connections:";
  for (Connection* conn : connections_) LOG(LS_VERBOSE) << conn->ToString();

  Connection* top = connections_.empty() ? nullptr : connections_[0];
  // Only dying ones left: none carries packets.
  if (top && top->dying()) top = nullptr;
  const bool was_writable = writable();
  bool left_lost_route = false;
  if (ShouldSwitch(best_connection_, top)) {
    left_lost_route = top && AnswersWhereLost(top, best_connection_);
    SwitchBestConnectionTo(top);
  }

  // Per network, connections that cannot beat a writable best stop pinging.
  for (talk_base::Network* network : networks) {
    Connection* best = nullptr;
    if (best_connection_ && best_connection_->port()->network() == network) {
      best = best_connection_;
    } else {
      for (Connection* conn : connections_) {
        if (conn->port()->network() == network) {
          best = conn;
          break;
        }
      }
    }
    if (!best || best->write_state() != Connection::STATE_WRITABLE) continue;
    for (Connection* conn : connections_) {
      if (conn == best || conn->port()->network() != network) continue;
      if (CompareConnectionCandidates(best, conn) >= 0) conn->Prune();
    }
  }

  // A dying connection that an answer made writable is still never chosen;
  // counting it would call the channel writable without a route.
  int writable = 0;
  int connecting = 0;
  for (Connection* conn : connections_) {
    if (conn->dying()) continue;
    if (conn->write_state() == Connection::STATE_WRITABLE)
      ++writable;
    else if (conn->write_state() == Connection::STATE_WRITE_CONNECT)
      ++connecting;
  }
  if (writable > 0)
    HandleWritable();
  else if (connecting > 0)
    HandleNotWritable();
  else
    HandleAllTimedOut();

  UpdateChannelState();
  // Moving off a route that had stopped answering onto one that answers,
  // with the channel writable all along, is an outage's end that no state
  // change shows: what went out on the old route is lost, and waiting for
  // the stream's time-out would cost what the outage backed it off to.
  if (left_lost_route && was_writable && this->writable()) {
    LOG_J(LS_INFO, this) << "Route restored on another connection: "
                         << best_connection_->ToString();
    SignalRouteRestored(this);
  }
  SignalConnectionsSorted(this);
}

bool P2PTransportChannel::AnswersWhereLost(Connection* next, Connection* previous) const {
  const uint32 now = talk_base::Time();
  // Since when `previous` has lost what went out on it. None: it went away,
  // as only one that lost both its directions does; no ping unanswered but
  // not writable: an error answer ended it.
  uint32 lost_since = now - Connection::kSilenceMs;
  bool lost = !previous || previous->write_state() != Connection::STATE_WRITABLE;
  if (previous && previous->UnansweredSince(&lost_since))
    lost = lost || previous->Silent(now);
  if (!lost) return false;
  // Only a route that has answered since then carries packets: moving onto
  // another one that went silent with it is no outage's end, and telling
  // the stream so would restart its time-outs from the round-trip estimate
  // and spend its sends on a dead route.
  return next->last_response_received() != 0 &&
         talk_base::TimeDiff(next->last_response_received(), lost_since) > 0;
}

bool P2PTransportChannel::ShouldSwitch(Connection* current, Connection* next) {
  if (current == next) return false;
  if (!current || !next) return true;
  int cmp = CompareConnections(current, next);
  if (cmp > 0) return false;
  if (cmp < 0) return true;
  return static_cast<double>(current->rtt()) + kSwitchRttMargin >=
         static_cast<double>(next->rtt());
}

void P2PTransportChannel::SwitchBestConnectionTo(Connection* conn) {
  Connection* previous = best_connection_;
  best_connection_ = conn;
  if (conn) {
    if (previous)
      LOG_J(LS_INFO, this) << "Previous best connection: " << previous->ToString();
    LOG_J(LS_INFO, this) << "New best connection: " << conn->ToString();
    SignalRouteChange(this, conn->remote_candidate());
  } else {
    LOG_J(LS_INFO, this) << "No best connection";
  }
}

void P2PTransportChannel::HandleWritable() {
  if (!writable()) {
    for (PortAllocatorSession* session : allocator_sessions_) {
      if (session->IsGettingAllPorts()) session->StopGetAllPorts();
    }
    CancelPendingAllocate();
  }
  had_writable_ = true;
  timed_out_ = false;
  set_writable(true);
}

void P2PTransportChannel::HandleNotWritable() {
  if (had_writable_) {
    had_writable_ = false;
    Allocate();
  }
  timed_out_ = false;
  set_writable(false);
}

void P2PTransportChannel::HandleAllTimedOut() {
  if (!timed_out_) {
    CancelPendingAllocate();
    worker_thread_->PostDelayed(kReallocateDelay, this, MSG_REALLOCATE);
  }
  timed_out_ = true;
  had_writable_ = false;
  set_writable(false);
}

void P2PTransportChannel::UpdateChannelState() {
  bool writable_now =
      best_connection_ && best_connection_->write_state() == Connection::STATE_WRITABLE;
  if (!VERIFY(writable_now == writable()))
    LOG(LS_ERROR) << "UpdateChannelState: writable state mismatch";

  bool readable_now = false;
  for (Connection* conn : connections_) {
    if (conn->read_state() == Connection::STATE_READABLE) {
      readable_now = true;
      break;
    }
  }
  set_readable(readable_now);
}

void P2PTransportChannel::OnPing() {
  UpdateConnectionStates();
  Connection* conn = FindNextPingableConnection();
  if (conn) conn->Ping(talk_base::Time());
  worker_thread_->PostDelayed(writable() ? kPingDelayWritable : kPingDelayUnwritable, this,
                              MSG_PING_CONNECTION);
}

Connection* P2PTransportChannel::FindNextPingableConnection() {
  uint32 now = talk_base::Time();
  if (best_connection_ && best_connection_->write_state() == Connection::STATE_WRITABLE &&
      now >= best_connection_->last_ping_sent() + kBestPingInterval) {
    return best_connection_;
  }
  Connection* oldest = nullptr;
  for (Connection* conn : connections_) {
    if (!conn->connected() || conn->dying()) continue;
    if (!oldest || conn->last_ping_sent() < oldest->last_ping_sent()) oldest = conn;
  }
  return oldest;
}

int P2PTransportChannel::NumPingableConnections() {
  int count = 0;
  for (Connection* conn : connections_) {
    if (conn->connected() && !conn->dying()) ++count;
  }
  return count;
}

int P2PTransportChannel::SendPacket(const char* data, size_t len) {
  if (!best_connection_) {
    error_ = EWOULDBLOCK;
    return -1;
  }
  int sent = best_connection_->Send(data, len);
  if (sent <= 0) error_ = best_connection_->GetError();
  return sent;
}

int P2PTransportChannel::SetOption(talk_base::Socket::Option opt, int value) {
  auto it = options_.find(opt);
  if (it == options_.end()) {
    options_.insert(std::make_pair(opt, value));
  } else if (it->second == value) {
    return 0;
  } else {
    it->second = value;
  }

  for (Port* port : ports_) {
    if (port->SetOption(opt, value) < 0) {
      LOG(LS_WARNING) << "SetOption(" << opt << ", " << value
                      << ") failed: " << port->GetError();
    }
  }
  return 0;
}

void P2PTransportChannel::OnReadPacket(Connection* conn, const char* data, size_t len) {
  AssertThread();
  if (std::find(connections_.begin(), connections_.end(), conn) == connections_.end()) return;
  SignalReadPacket(this, data, len);
}

void P2PTransportChannel::OnConnectionDestroyed(Connection* conn) {
  AssertThread();
  auto it = std::find(connections_.begin(), connections_.end(), conn);
  if (VERIFY(it != connections_.end())) connections_.erase(it);
  LOG_J(LS_INFO, this) << "Removed connection (" << connections_.size() << " remaining)";

  if (conn == best_connection_) {
    SwitchBestConnectionTo(nullptr);
    RequestSort();
  }
}

void P2PTransportChannel::OnPortDestroyed(Port* port) {
  AssertThread();
  auto it = std::find(ports_.begin(), ports_.end(), port);
  if (it != ports_.end()) ports_.erase(it);
  LOG(LS_INFO) << "Removed port from p2p socket: " << ports_.size() << " remaining";
}

void P2PTransportChannel::OnMessage(talk_base::Message* msg) {
  switch (msg->message_id) {
    case MSG_SORT_CONNECTIONS:
      SortConnections();
      break;
    case MSG_PING_CONNECTION:
      OnPing();
      break;
    case MSG_REALLOCATE:
      Allocate();
      break;
    default:
      ASSERT(false);
      break;
  }
}

}  // namespace cricket
