/*
 * Implements Transport, which keeps a name-keyed, counted map of channel implementations and
 * relays between a signalling thread and a worker thread. Session commands reach the worker by
 * Send (create, destroy, connect, reset, which wait) or by Post (signalling permission, remote
 * candidates grouped per channel), and the *_w methods do the work there. Channel signals are
 * connected once per channel and become posted messages to the signalling thread, where the *_s
 * methods fold per-channel state into one readable and one writable flag and flush gathered
 * candidates. OnMessage dispatches both directions by id, and DestroyAllChannels must run before
 * destruction.
 */
#include "talk/p2p/base/transport.h"

#include <algorithm>
#include <utility>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/base/socketaddress.h"
#include "talk/base/thread.h"
#include "talk/p2p/base/transportchannelimpl.h"
#include "talk/rk_extend/rk_extend_vars.h"

namespace cricket {

namespace {

// The payload of every message of the transport. The params are shared with
// a sender that waits, so the answer of a creation survives the payload,
// which its handler (or a stopping queue) deletes.
class ChannelMessage : public talk_base::MessageData {
 public:
  explicit ChannelMessage(const std::shared_ptr<ChannelParams>& params)
      : params_(params) {}
  // Borrowed from the shared pointer; OnMessage reads it only before its unique_ptr deletes this
  // message, and a waiting sender still holds the params afterwards.
  ChannelParams* params() const { return params_.get(); }

 private:
  std::shared_ptr<ChannelParams> params_;
};

// Compared with std::string equality, so the match is exact and case-sensitive: "TCP" and "ssltcp"
// are both rejected.
const char kTcpProtocol[] = "tcp";

}  // namespace

// Callers erase the entry once the count reaches zero, so a count below zero would mean a
// destruction without a matching creation.
void Transport::ChannelMapEntry::DecRef() {
  ASSERT(ref_ > 0);
  --ref_;
}

// Both aggregate flags start false, so the first recompute that finds a readable or writable
// channel fires a signal; no channel exists until CreateChannel.
Transport::Transport(talk_base::Thread* signaling_thread, talk_base::Thread* worker_thread,
                     const std::string& type, PortAllocator* allocator)
    : signaling_thread_(signaling_thread),
      worker_thread_(worker_thread),
      type_(type),
      port_allocator_(allocator),
      destroyed_(false),
      readable_(false),
      writable_(false),
      connect_requested_(false),
      allow_local_ips_(false) {}

// DestroyAllChannels must have run on the signalling thread first, since only it sets destroyed_
// without a later creation clearing it again.
Transport::~Transport() {
  ASSERT(signaling_thread_->IsCurrent());
  ASSERT(destroyed_);
}

// Send blocks until OnMessage has handled the id; when the caller is already on the worker thread
// it runs in place. An empty params pointer gives a message whose params() is null, which only ids
// that never read it use.
void Transport::SendToWorker(uint32 id, const std::shared_ptr<ChannelParams>& params) {
  worker_thread_->Send(this, id, new ChannelMessage(params));
}

TransportChannelImpl* Transport::CreateChannel(const std::string& name,
                                               const std::string& content_type) {
  std::shared_ptr<ChannelParams> params(new ChannelParams(name, content_type));
  SendToWorker(MSG_CREATE_CHANNEL, params);
  // Stays null if the worker never handled the message or CreateTransportChannel returned null.
  return params->channel;
}

// The returned pointer is not counted as a user; it stays valid only until the last DestroyChannel
// for that name.
TransportChannelImpl* Transport::GetChannel(const std::string& name) {
  talk_base::CritScope cs(&crit_);
  ChannelMap::iterator iter = channels_.find(name);
  return (iter != channels_.end()) ? iter->second.get() : nullptr;
}

bool Transport::HasChannels() {
  talk_base::CritScope cs(&crit_);
  return !channels_.empty();
}

void Transport::DestroyChannel(const std::string& name) {
  std::shared_ptr<ChannelParams> params(new ChannelParams(name));
  SendToWorker(MSG_DESTROY_CHANNEL, params);
}

// The worker drops the channels first, then both queues lose every message still addressed to this
// transport (posted state changes, candidate flushes, signalling permission), and only then is
// destroyed_ set, so OnSignalingReady and OnRemoteCandidates return early from here on.
void Transport::DestroyAllChannels() {
  ASSERT(signaling_thread_->IsCurrent());
  SendToWorker(MSG_DESTROY_ALL_CHANNELS, std::shared_ptr<ChannelParams>());
  worker_thread_->Clear(this);
  signaling_thread_->Clear(this);
  destroyed_ = true;
}

void Transport::ConnectChannels() {
  ASSERT(signaling_thread_->IsCurrent());
  SendToWorker(MSG_CONNECT_CHANNELS, std::shared_ptr<ChannelParams>());
}

void Transport::ResetChannels() {
  ASSERT(signaling_thread_->IsCurrent());
  SendToWorker(MSG_RESET_CHANNELS, std::shared_ptr<ChannelParams>());
}

void Transport::OnSignalingReady() {
  ASSERT(signaling_thread_->IsCurrent());
  if (destroyed_)
    return;
  // Posted rather than sent, so the subclass hook below runs on the signalling thread before any
  // channel sees the permission.
  worker_thread_->Post(this, MSG_SIGNALING_READY, nullptr);
  OnTransportSignalingReady();
}

void Transport::OnRemoteCandidates(const std::vector<Candidate>& candidates) {
  ASSERT(signaling_thread_->IsCurrent());
  if (destroyed_)
    return;
  // Per channel in order of first mention; a message names one or two.
  std::vector<std::pair<std::string, std::vector<Candidate> > > batches;
  // Example: candidates for a, b, an unknown name, a, b, a give two batches, a with three then b
  // with two; the unknown one is dropped by AcceptsRemoteCandidate, and a is posted first because
  // it was mentioned first.
  for (const Candidate& candidate : candidates) {
    if (!AcceptsRemoteCandidate(candidate))
      continue;
    auto batch = std::find_if(batches.begin(), batches.end(), [&](const auto& b) {
      return b.first == candidate.name();
    });
    if (batch == batches.end())
      batch = batches.insert(batches.end(), std::make_pair(candidate.name(),
                                                           std::vector<Candidate>()));
    batch->second.push_back(candidate);
  }
  for (auto& batch : batches) {
    // Each batch is moved out, as the vector is discarded after this loop.
    std::shared_ptr<ChannelParams> params(
        new ChannelParams(batch.first, std::move(batch.second)));
    worker_thread_->Post(this, MSG_REMOTE_CANDIDATES, new ChannelMessage(params));
  }
}

void Transport::OnRemoteCandidate(const Candidate& candidate) {
  OnRemoteCandidates(std::vector<Candidate>(1, candidate));
}

bool Transport::AcceptsRemoteCandidate(const Candidate& candidate) {
  // The unknown-channel check comes first so it is logged whatever the TCP setting.
  if (!HasChannel(candidate.name())) {
    LOG(LS_WARNING) << "Ignoring candidate for unknown channel " << candidate.name();
    return false;
  }
  // A session that must prefer TCP never pairs UDP or SSL-TCP candidates.
  return !g_rk_extend_vars.IsSessionTcpPrioritized(sid_.c_str()) ||
         candidate.protocol() == kTcpProtocol;
}

namespace {

// 0.0.0.0/8 (also IPv4-mapped) and ::: "this network", which the socket layer
// reads as this host.
bool IsZeroNetwork(const talk_base::IPAddress& ip) {
  talk_base::IPAddress v = ip.Normalized();
  if (v.family() == AF_INET)
    return (v.v4AddressAsHostOrderInteger() >> 24) == 0;
  return talk_base::IPIsAny(v);
}

// Addresses that from a peer can only mean this machine or its own link:
// 127.0.0.0/8 and ::1 (also IPv4-mapped) reach our own loopback services, and
// 169.254.0.0/16 and fe80::/10 have no meaning off the sender's link.
bool IsLoopbackOrLinkLocal(const talk_base::IPAddress& ip) {
  talk_base::IPAddress v = ip.Normalized();
  if (v.family() == AF_INET) {
    uint32_t a = v.v4AddressAsHostOrderInteger();
    return (a >> 24) == 127 || (a >> 16) == ((169u << 8) | 254u);
  }
  if (v.family() == AF_INET6) {
    in6_addr a = v.ipv6_address();
    // fe80::/10 means the first byte is 0xFE and the top two bits of the second are 10: febf::1
    // has 0xBF & 0xC0 = 0x80 and matches, fec0::1 gives 0xC0 and does not.
    return talk_base::IPIsLoopback(v) || (a.s6_addr[0] == 0xFE && (a.s6_addr[1] & 0xC0) == 0x80);
  }
  return false;
}

}  // namespace

bool Transport::VerifyCandidate(const Candidate& candidate, ParseError* error) {
  const talk_base::SocketAddress& address = candidate.address();
  if (!allow_local_ips_ &&
      (address.IsLocalIP() || IsLoopbackOrLinkLocal(address.ipaddr())))
    return BadParse("candidate has local IP address", error);
  if (address.IsAnyIP() || IsZeroNetwork(address.ipaddr()))
    return BadParse("candidate has address of zero", error);
  const int port = address.port();
  if (port > 1023)
    return true;
  if (port != 80 && port != 443)
    return BadParse("candidate has port below 1024, but not 80 or 443", error);
  if (address.IsPrivateIP())
    return BadParse("candidate has port of 80 or 443 with private IP address", error);
  return true;
}

TransportChannelImpl* Transport::CreateChannel_w(const std::string& name,
                                                 const std::string& content_type) {
  ASSERT(worker_thread_->IsCurrent());
  // The lock covers the look-up, the creation, the signal wiring and Connect, so readers on other
  // threads never see an entry before its count is set.
  talk_base::CritScope cs(&crit_);
  ChannelMap::iterator iter = channels_.find(name);
  TransportChannelImpl* impl;
  bool created = false;
  if (iter == channels_.end()) {
    impl = CreateTransportChannel(name, content_type);
    // A failed creation returns before anything is inserted or counted.
    if (!impl)
      return nullptr;
    iter = channels_.insert(ChannelMap::value_type(name, ChannelMapEntry(impl))).first;
    created = true;
  } else {
    impl = iter->second.get();
  }
  iter->second.AddRef();
  // A creation after DestroyAllChannels lets the session commands through again.
  destroyed_ = false;

  // A repeated creation shares the channel; its signals reach us once.
  if (created) {
    impl->SignalReadableState.connect(this, &Transport::OnChannelReadableState);
    impl->SignalWritableState.connect(this, &Transport::OnChannelWritableState);
    impl->SignalRequestSignaling.connect(this, &Transport::OnChannelRequestSignaling);
    impl->SignalCandidateReady.connect(this, &Transport::OnChannelCandidateReady);
    impl->SignalRouteChange.connect(this, &Transport::OnChannelRouteChange);
  }

  // Only a new channel needs Connect; existing ones were connected by ConnectChannels_w.
  // SignalConnecting fires for the first channel only: creating udp beside an existing tcp gives
  // size 2 and no post.
  if (connect_requested_ && created) {
    impl->Connect();
    if (channels_.size() == 1)
      signaling_thread_->Post(this, MSG_CONNECTING, nullptr);
  }
  return impl;
}

void Transport::DestroyChannel_w(const std::string& name) {
  ASSERT(worker_thread_->IsCurrent());
  TransportChannelImpl* impl = nullptr;
  {
    talk_base::CritScope cs(&crit_);
    ChannelMap::iterator iter = channels_.find(name);
    if (iter == channels_.end())
      return;
    // A name created twice needs two destructions; the first only lowers the count and posts
    // nothing.
    iter->second.DecRef();
    if (iter->second.ref() == 0) {
      impl = iter->second.get();
      channels_.erase(iter);
    }
    // Emptying the map of a connecting transport ends connecting, which the session learns as a
    // second SignalConnecting.
    if (connect_requested_ && channels_.empty())
      signaling_thread_->Post(this, MSG_CONNECTING, nullptr);
  }
  if (impl) {
    // The aggregate is recomputed without the channel.
    signaling_thread_->Post(this, MSG_WRITABLE_STATE, nullptr);
    // Destruction runs outside the lock, after the entry has left the map.
    DestroyTransportChannel(impl);
  }
}

void Transport::DestroyAllChannels_w() {
  ASSERT(worker_thread_->IsCurrent());
  std::vector<TransportChannelImpl*> impls;
  {
    talk_base::CritScope cs(&crit_);
    for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter) {
      // Every entry loses one user, but only those reaching zero are destroyed; all entries are
      // then cleared, so a channel with another user left leaves the map without
      // DestroyTransportChannel.
      iter->second.DecRef();
      if (iter->second.ref() == 0)
        impls.push_back(iter->second.get());
    }
  }
  {
    talk_base::CritScope cs(&crit_);
    channels_.clear();
  }
  for (TransportChannelImpl* impl : impls)
    DestroyTransportChannel(impl);
}

void Transport::ConnectChannels_w() {
  ASSERT(worker_thread_->IsCurrent());
  // With no channel the request is not remembered, so connect_requested_ stays false and a later
  // call connects.
  if (connect_requested_ || !HasChannels())
    return;
  connect_requested_ = true;
  // Delivers the candidates gathered so far.
  signaling_thread_->Post(this, MSG_CANDIDATES_READY, nullptr);
  bool any;
  {
    talk_base::CritScope cs(&crit_);
    for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter)
      iter->second.get()->Connect();
    any = !channels_.empty();
  }
  if (any)
    signaling_thread_->Post(this, MSG_CONNECTING, nullptr);
}

void Transport::ResetChannels_w() {
  ASSERT(worker_thread_->IsCurrent());
  // Clearing the pending candidates means candidates gathered before the reset are never
  // delivered; a later ConnectChannels starts over.
  connect_requested_ = false;
  talk_base::CritScope cs(&crit_);
  pending_candidates_.clear();
  for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter)
    iter->second.get()->Reset();
}

void Transport::OnSignalingReady_w() {
  ASSERT(worker_thread_->IsCurrent());
  talk_base::CritScope cs(&crit_);
  for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter)
    iter->second.get()->OnSignalingReady();
}

void Transport::OnRemoteCandidates_w(const std::string& name,
                                     const std::vector<Candidate>& candidates) {
  ASSERT(worker_thread_->IsCurrent());
  // Only this thread changes the map, so no lock for the look-up.
  ChannelMap::iterator iter = channels_.find(name);
  if (iter != channels_.end())
    iter->second.get()->OnCandidates(candidates);
}

void Transport::OnChannelReadableState(TransportChannel* /*channel*/) {
  ASSERT(worker_thread_->IsCurrent());
  // The payload-less messages below leave aggregation to the signalling thread, which rereads
  // every channel.
  signaling_thread_->Post(this, MSG_READABLE_STATE, nullptr);
}

void Transport::OnChannelWritableState(TransportChannel* /*channel*/) {
  ASSERT(worker_thread_->IsCurrent());
  signaling_thread_->Post(this, MSG_WRITABLE_STATE, nullptr);
}

void Transport::OnChannelRequestSignaling() {
  ASSERT(worker_thread_->IsCurrent());
  signaling_thread_->Post(this, MSG_REQUEST_SIGNALING, nullptr);
}

void Transport::OnChannelCandidateReady(TransportChannelImpl* /*channel*/,
                                        const Candidate& candidate) {
  ASSERT(worker_thread_->IsCurrent());
  talk_base::CritScope cs(&crit_);
  // Candidates wait here until connecting is requested. Each one posts a flush, but the first
  // flush swaps out the whole vector, so three gathers before the thread runs give one batch of
  // three and two flushes that find nothing.
  pending_candidates_.push_back(candidate);
  if (connect_requested_)
    signaling_thread_->Post(this, MSG_CANDIDATES_READY, nullptr);
}

void Transport::OnChannelRouteChange(TransportChannel* /*channel*/, const Candidate& remote) {
  ASSERT(worker_thread_->IsCurrent());
  // The copy is owned by the params' unique_ptr, and the params name is taken from the candidate.
  std::shared_ptr<ChannelParams> params(new ChannelParams(new Candidate(remote)));
  signaling_thread_->Post(this, MSG_ROUTE_CHANGE, new ChannelMessage(params));
}

void Transport::OnChannelReadableState_s() {
  ASSERT(signaling_thread_->IsCurrent());
  bool readable = false;
  {
    talk_base::CritScope cs(&crit_);
    // Any single readable channel makes the transport readable. Example: with a and b readable,
    // making a unreadable leaves the flag true and fires nothing.
    for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter) {
      if (iter->second.get()->readable()) {
        readable = true;
        break;
      }
    }
  }
  // Signals fire only on a change, so repeated messages for one change are silent.
  if (readable != readable_) {
    readable_ = readable;
    SignalReadableState(this);
  }
}

void Transport::OnChannelWritableState_s() {
  ASSERT(signaling_thread_->IsCurrent());
  bool writable = false;
  {
    talk_base::CritScope cs(&crit_);
    for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter) {
      if (iter->second.get()->writable()) {
        writable = true;
        break;
      }
    }
  }
  if (writable != writable_) {
    writable_ = writable;
    SignalWritableState(this);
  }
}

void Transport::OnChannelCandidateReady_s() {
  ASSERT(signaling_thread_->IsCurrent());
  ASSERT(connect_requested_);
  std::vector<Candidate> candidates;
  {
    talk_base::CritScope cs(&crit_);
    // The swap empties the pending list under the lock; the signal fires outside it, so slots may
    // call back into the transport.
    candidates.swap(pending_candidates_);
  }
  if (!candidates.empty())
    SignalCandidatesReady(this, candidates);
}

void Transport::OnMessage(talk_base::Message* msg) {
  // The payload is deleted when this handler returns; for a Send the sender keeps the params alive
  // through its own shared pointer.
  std::unique_ptr<talk_base::MessageData> data(msg->pdata);
  ChannelParams* params =
      data ? static_cast<ChannelMessage*>(data.get())->params() : nullptr;
  // Ids 1 to 7 arrive on the worker thread and 8 to 13 on the signalling thread; the cases that
  // read params rely on their sender always attaching one.
  switch (msg->message_id) {
    case MSG_CREATE_CHANNEL:
      params->channel = CreateChannel_w(params->name, params->content_type);
      break;
    case MSG_DESTROY_CHANNEL:
      DestroyChannel_w(params->name);
      break;
    case MSG_DESTROY_ALL_CHANNELS:
      DestroyAllChannels_w();
      break;
    case MSG_CONNECT_CHANNELS:
      ConnectChannels_w();
      break;
    case MSG_RESET_CHANNELS:
      ResetChannels_w();
      break;
    case MSG_SIGNALING_READY:
      OnSignalingReady_w();
      break;
    case MSG_REMOTE_CANDIDATES:
      OnRemoteCandidates_w(params->name, params->candidates);
      break;
    case MSG_READABLE_STATE:
      OnChannelReadableState_s();
      break;
    case MSG_WRITABLE_STATE:
      OnChannelWritableState_s();
      break;
    case MSG_REQUEST_SIGNALING:
      SignalRequestSignaling(this);
      break;
    case MSG_CANDIDATES_READY:
      OnChannelCandidateReady_s();
      break;
    case MSG_ROUTE_CHANGE:
      SignalRouteChange(this, params->candidate->name(), *params->candidate);
      break;
    case MSG_CONNECTING:
      SignalConnecting(this);
      break;
  }
}

}  // namespace cricket
