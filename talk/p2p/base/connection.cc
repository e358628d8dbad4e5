#include "talk/p2p/base/connection.h"

#include <errno.h>

#include <algorithm>
#include <sstream>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/port.h"

namespace cricket {

namespace {

const uint32 MSG_DELETE = 1;

// A ping is sent once and given this long to be answered.
const int kConnectionPingTimeout = 5000;  // ms
// Readable while the far side's pings keep coming at least this often.
const uint32 kConnectionReadTimeout = 30000;  // ms
// Writable until this many pings in a row went unanswered, the oldest for
// longer than kConnectionWriteConnectTimeout ...
const size_t kConnectionWriteConnectFailures = 5;
const uint32 kConnectionWriteConnectTimeout = 5000;  // ms
// ... and given up when the oldest unanswered ping is older than this.
const uint32 kConnectionWriteTimeout = 15000;  // ms

// The least time between two checks that received pings bring forward: a
// peer that floods us with pings gets at most this rate of ours back.
const int32 kTriggeredCheckInterval = 10;  // ms
// The smoothed round-trip time starts here; samples are taken with weight
// one quarter.
const uint32 kInitialRtt = 3000;      // ms
const uint32 kMinimumRttEstimate = 100;  // ms
const uint32 kMaximumRttEstimate = 3000;  // ms

// The time a response may take, judged from the smoothed round-trip time.
uint32 ConservativeRTTEstimate(uint32 rtt) {
  return std::max(kMinimumRttEstimate, std::min(kMaximumRttEstimate, 2 * rtt));
}

// The n-th unanswered ping has had more than the estimated round trip.
bool TooManyFailures(const std::vector<uint32>& pings, size_t n,
                     uint32 estimate, uint32 now) {
  if (pings.size() < n) return false;
  return talk_base::TimeIsLater(pings[n - 1] + estimate, now);
}

// The oldest unanswered ping is older than `limit`.
bool TooLongWithoutResponse(const std::vector<uint32>& pings, uint32 limit,
                            uint32 now) {
  if (pings.empty()) return false;
  return talk_base::TimeIsLater(pings[0] + limit, now);
}

}  // namespace

const char Connection::CONNECT_STATE_ABBREV[] = "-C";
const char Connection::READ_STATE_ABBREV[] = "R-";
const char Connection::WRITE_STATE_ABBREV[] = "Ww-";

Connection::Connection(Port* port, size_t index, const Candidate& remote)
    : port_(port),
      local_candidate_index_(index),
      remote_candidate_(remote),
      read_state_(STATE_READ_TIMEOUT),
      write_state_(STATE_WRITE_CONNECT),
      connected_(true),
      pruned_(false),
      dying_(false),
      request_manager_(port->thread()),
      rtt_(kInitialRtt),
      last_ping_sent_(0),
      last_ping_received_(0),
      last_data_received_(0) {
  request_manager_.SignalSendPacket.connect(this,
                                            &Connection::OnSendStunPacket);
  LOG_J(LS_INFO, this) << "Connection created";
}

Connection::~Connection() {}

const Candidate& Connection::local_candidate() const {
  const std::vector<Candidate>& candidates = port_->candidates();
  ASSERT(local_candidate_index_ < candidates.size());
  if (local_candidate_index_ < candidates.size())
    return candidates[local_candidate_index_];
  static const Candidate kNone;
  return kNone;
}

void Connection::set_read_state(ReadState state) {
  if (state == read_state_) return;
  read_state_ = state;
  LOG_J(LS_VERBOSE, this) << "set_read_state";
  SignalStateChange(this);
  CheckTimeout();
}

void Connection::set_write_state(WriteState state) {
  if (state == write_state_) return;
  write_state_ = state;
  LOG_J(LS_VERBOSE, this) << "set_write_state";
  SignalStateChange(this);
  CheckTimeout();
}

void Connection::set_connected(bool connected) {
  if (connected == connected_) return;
  connected_ = connected;
  LOG_J(LS_VERBOSE, this) << "set_connected";
}

void Connection::OnSendStunPacket(const void* data, size_t size,
                                  StunRequest* req) {
  if (port_->SendTo(data, size, remote_candidate_.address(), false) < 0) {
    LOG_J(LS_WARNING, this) << "Failed to send STUN ping " << req->id();
  }
}

void Connection::OnReadPacket(const char* data, size_t size) {
  StunMessage* msg = nullptr;
  std::string remote_username;
  const talk_base::SocketAddress& addr = remote_candidate_.address();
  if (!port_->GetStunMessage(data, size, addr, &msg, &remote_username)) {
    // Data: passed up only once the far side proved itself with a ping.
    if (read_state_ == STATE_READABLE) {
      last_data_received_ = talk_base::Time();
      recv_rate_tracker_.Update(size);
      SignalReadPacket(this, data, size);
      if (!pruned_ && write_state_ == STATE_WRITE_TIMEOUT)
        set_write_state(STATE_WRITE_CONNECT);
    } else {
      LOG_J(LS_WARNING, this)
          << "Received non-STUN packet from an unreadable connection.";
    }
    return;
  }
  if (!msg) return;  // the port dealt with it

  if (remote_username != remote_candidate_.username()) {
    if (msg->type() == STUN_BINDING_REQUEST) {
      LOG_J(LS_ERROR, this) << "Received STUN request with bad remote username "
                            << remote_username;
      port_->SendBindingErrorResponse(msg, addr, STUN_ERROR_BAD_REQUEST,
                                      STUN_ERROR_REASON_BAD_REQUEST);
    } else {
      LOG_J(LS_ERROR, this)
          << "Received STUN response with bad remote username "
          << remote_username;
    }
    delete msg;
    return;
  }

  if (msg->type() == STUN_BINDING_REQUEST) {
    // Answering makes the connection readable.
    port_->SendBindingResponse(msg, addr);
    if (!pruned_ && write_state_ == STATE_WRITE_TIMEOUT)
      set_write_state(STATE_WRITE_CONNECT);
    // The far side can reach us now, so a check of our own is likely to be
    // answered: sending it at once instead of at the next scheduled ping
    // makes us writable a round trip after the far side, before its first
    // data arrives and finds our answer refused.
    uint32 now = talk_base::Time();
    if (connected_ && !pruned_ && write_state_ != STATE_WRITABLE &&
        (last_ping_sent_ == 0 ||
         talk_base::TimeDiff(now, last_ping_sent_) >= kTriggeredCheckInterval)) {
      Ping(now);
    }
  } else {
    request_manager_.CheckResponse(msg);
  }
  delete msg;
}

void Connection::Ping(uint32 now) {
  ASSERT(connected_);
  last_ping_sent_ = now;
  pings_since_last_response_.push_back(now);
  ConnectionRequest* req = new ConnectionRequest(this);
  LOG_J(LS_VERBOSE, this) << "Sending STUN ping " << req->id() << " at "
                          << now;
  request_manager_.Send(req);
}

std::string Connection::PingsText() const {
  std::ostringstream ost;
  for (uint32 t : pings_since_last_response_) ost << t << " ";
  return ost.str();
}

void Connection::UpdateState(uint32 now) {
  uint32 rtt = ConservativeRTTEstimate(rtt_);
  LOG_J(LS_VERBOSE, this) << "UpdateState(): pings_since_last_response_="
                          << PingsText() << ", rtt=" << rtt << ", now=" << now;

  if (read_state_ == STATE_READABLE &&
      talk_base::TimeIsLaterOrEqual(
          last_ping_received_ + kConnectionReadTimeout, now)) {
    LOG_J(LS_INFO, this) << "Unreadable after "
                         << talk_base::TimeDiff(now, last_ping_received_)
                         << " ms without a ping, rtt=" << rtt;
    set_read_state(STATE_READ_TIMEOUT);
  }

  if (write_state_ == STATE_WRITABLE &&
      TooManyFailures(pings_since_last_response_,
                      kConnectionWriteConnectFailures, rtt, now) &&
      TooLongWithoutResponse(pings_since_last_response_,
                             kConnectionWriteConnectTimeout, now)) {
    LOG_J(LS_INFO, this)
        << "Unwritable after " << kConnectionWriteConnectFailures
        << " ping failures and "
        << talk_base::TimeDiff(now, pings_since_last_response_[0])
        << " ms without a response,"
        << " ms since last received ping="
        << talk_base::TimeDiff(now, last_ping_received_)
        << " ms since last received data="
        << talk_base::TimeDiff(now, last_data_received_) << " rtt=" << rtt;
    set_write_state(STATE_WRITE_CONNECT);
  }

  if (write_state_ == STATE_WRITE_CONNECT &&
      TooLongWithoutResponse(pings_since_last_response_,
                             kConnectionWriteTimeout, now)) {
    LOG_J(LS_INFO, this) << "Timed out after "
                         << talk_base::TimeDiff(
                                now, pings_since_last_response_[0])
                         << " ms without a response, rtt=" << rtt;
    set_write_state(STATE_WRITE_TIMEOUT);
  }
}

void Connection::ReceivedPing() {
  last_ping_received_ = talk_base::Time();
  set_read_state(STATE_READABLE);
}

void Connection::Prune() {
  if (pruned_) return;
  LOG_J(LS_VERBOSE, this) << "Connection pruned";
  pruned_ = true;
  request_manager_.Clear();
  set_write_state(STATE_WRITE_TIMEOUT);
}

void Connection::Destroy() {
  LOG_J(LS_VERBOSE, this) << "Connection destroyed";
  set_read_state(STATE_READ_TIMEOUT);
  set_write_state(STATE_WRITE_TIMEOUT);
}

void Connection::CheckTimeout() {
  if (read_state_ == STATE_READ_TIMEOUT &&
      write_state_ == STATE_WRITE_TIMEOUT) {
    dying_ = true;
    port_->thread()->Post(this, MSG_DELETE);
  }
}

void Connection::OnMessage(talk_base::Message* pmsg) {
  ASSERT(pmsg->message_id == MSG_DELETE);
  LOG_J(LS_INFO, this) << "Connection deleted";
  SignalDestroyed(this);
  delete this;
}

bool Connection::Silent(uint32 now) const {
  uint32 sent = 0;
  return UnansweredSince(&sent) &&
         talk_base::TimeDiff(now, sent) >= static_cast<int32>(kSilenceMs);
}

bool Connection::UnansweredSince(uint32* sent) const {
  if (pings_since_last_response_.empty()) return false;
  *sent = pings_since_last_response_[0];
  return true;
}

void Connection::OnConnectionRequestResponse(ConnectionRequest* req,
                                             StunMessage* /*response*/) {
  uint32 sample = static_cast<uint32>(std::max(0, req->Elapsed()));
  // Pings that a lost one or two leave unanswered for a moment say nothing;
  // an answer after seconds says the path came back.
  bool after_silence = Silent(talk_base::Time());
  last_response_received_ = talk_base::Time();
  set_write_state(STATE_WRITABLE);
  LOG_J(LS_VERBOSE, this) << "Received STUN ping response " << req->id()
                          << ", pings_since_last_response_=" << PingsText()
                          << ", rtt=" << sample;
  pings_since_last_response_.clear();
  rtt_ = (3 * rtt_ + sample) >> 2;
  if (after_silence) SignalAnsweredAfterSilence(this);
}

void Connection::OnConnectionRequestErrorResponse(ConnectionRequest* /*req*/,
                                                  StunMessage* response) {
  const StunErrorCodeAttribute* error = response->GetErrorCode();
  int code = error ? error->error_code() : 600;
  if (code == STUN_ERROR_UNKNOWN_ATTRIBUTE || code == STUN_ERROR_SERVER_ERROR ||
      code == STUN_ERROR_UNAUTHORIZED || code == STUN_ERROR_STALE_CREDENTIALS) {
    // The next pings retry.
    return;
  }
  LOG_J(LS_ERROR, this) << "Received STUN error response, code=" << code
                        << "; killing connection";
  set_write_state(STATE_WRITE_TIMEOUT);
}

void Connection::OnConnectionRequestTimeout(ConnectionRequest* req) {
  if (write_state_ == STATE_WRITABLE) {
    LOG_J(LS_INFO, this) << "Timing-out STUN ping " << req->id() << " after "
                         << req->Elapsed() << " ms";
  } else {
    LOG_J(LS_VERBOSE, this) << "Timing-out STUN ping " << req->id()
                            << " after " << req->Elapsed() << " ms";
  }
}

std::string Connection::ToString() const {
  const Candidate& local = local_candidate();
  const Candidate& remote = remote_candidate_;
  std::ostringstream ost;
  ost << "Conn[" << local.name() << ":" << local.generation() << ":"
      << local.type() << ":" << local.protocol() << ":"
      << local.address().ToString() << "->" << remote.name() << ":"
      << remote.generation() << ":" << remote.type() << ":"
      << remote.protocol() << ":" << remote.address().ToString() << "|"
      << CONNECT_STATE_ABBREV[connected_ ? 1 : 0]
      << READ_STATE_ABBREV[read_state_] << WRITE_STATE_ABBREV[write_state_]
      << "|";
  if (rtt_ < kMaximumRttEstimate)
    ost << rtt_ << "]";
  else
    ost << "-]";
  return ost.str();
}

// ProxyConnection

ProxyConnection::ProxyConnection(Port* port, size_t index,
                                 const Candidate& remote)
    : Connection(port, index, remote), error_(0) {}

int ProxyConnection::Send(const void* data, size_t size) {
  if (write_state_ != STATE_WRITABLE) {
    error_ = EWOULDBLOCK;
    return -1;
  }
  int sent = port_->SendTo(data, size, remote_candidate_.address(), true);
  if (sent <= 0) {
    error_ = port_->GetError();
  } else {
    send_rate_tracker_.Update(sent);
  }
  return sent;
}

// ConnectionRequest

ConnectionRequest::ConnectionRequest(Connection* connection)
    : connection_(connection) {}

void ConnectionRequest::Prepare(StunMessage* request) {
  request->SetType(STUN_BINDING_REQUEST);
  StunByteStringAttribute* username =
      StunAttribute::CreateByteString(STUN_ATTR_USERNAME);
  std::string text = connection_->remote_candidate().username() +
                     connection_->port()->username_fragment();
  username->CopyBytes(text.data(), static_cast<uint16>(text.size()));
  request->AddAttribute(username);
}

void ConnectionRequest::OnResponse(StunMessage* response) {
  connection_->OnConnectionRequestResponse(this, response);
}

void ConnectionRequest::OnErrorResponse(StunMessage* response) {
  connection_->OnConnectionRequestErrorResponse(this, response);
}

void ConnectionRequest::OnTimeout() {
  connection_->OnConnectionRequestTimeout(this);
}

int ConnectionRequest::GetNextDelay() {
  // Sent once; new pings come from the channel instead of retransmissions.
  timeout_ = true;
  return kConnectionPingTimeout;
}

}  // namespace cricket
