/*
 * Hands out allocator sessions and, when muxing is on, lets the channels of one session id share
 * one real session. The allocator keeps one muxer per id. The muxer owns the real session and
 * tracks its ready ports, and each channel gets a session proxy that forwards calls to that
 * session and rewraps what it reports. Destroyed signals tie the lifetimes together: a proxy's
 * destruction unregisters it from its muxer, the last one deletes the muxer, and the muxer's
 * destruction drops its map entry. A proxy is usable only after registration, because every call
 * and report goes through the shared session set there.
 */
#include "talk/p2p/base/portallocator.h"

#include <algorithm>

#include "talk/base/common.h"
#include "talk/p2p/base/portproxy.h"

namespace cricket {

PortAllocator::~PortAllocator() {
  // The muxers' destroyed signals would edit the map under the walk.
  std::map<std::string, PortAllocatorSessionMuxer*> muxers;
  muxers.swap(muxers_);
  for (auto& entry : muxers) delete entry.second;
}

PortAllocatorSession* PortAllocator::CreateSession(
    const std::string& sid, const std::string& name,
    const std::string& session_type) {
  // Without muxing a null from the derived allocator passes straight back, and each call makes a
  // separate real session, even for the same sid.
  if (!(flags_ & ALLOCATOR_ENABLE_MUXING)) {
    PortAllocatorSession* session = CreateSession(name, session_type);
    if (session) session->set_sid(sid);
    return session;
  }
  // Only the first channel of an id creates the real session, so that session carries the first
  // channel's name and no sid.
  PortAllocatorSessionMuxer* muxer = GetSessionMuxer(sid);
  if (!muxer) {
    PortAllocatorSession* session = CreateSession(name, session_type);
    if (!session) return nullptr;
    muxer = new PortAllocatorSessionMuxer(session);
    // Lets a muxer that deletes itself after its last proxy remove its own entry, so the id starts
    // afresh on the next call.
    muxer->SignalDestroyed.connect(this, &PortAllocator::OnSessionMuxerDestroyed);
    muxers_[sid] = muxer;
  }
  // The proxy takes the allocator's current flags, not those of the shared session.
  PortAllocatorSessionProxy* proxy =
      new PortAllocatorSessionProxy(name, session_type, flags_);
  muxer->RegisterSessionProxy(proxy);
  return proxy;
}

PortAllocatorSessionMuxer* PortAllocator::GetSessionMuxer(
    const std::string& sid) const {
  auto it = muxers_.find(sid);
  return it == muxers_.end() ? nullptr : it->second;
}

void PortAllocator::OnSessionMuxerDestroyed(PortAllocatorSessionMuxer* muxer) {
  // The map is keyed by sid, so the muxer is found by a linear scan of the values; an unknown
  // muxer leaves the map untouched.
  for (auto it = muxers_.begin(); it != muxers_.end(); ++it) {
    if (it->second == muxer) {
      muxers_.erase(it);
      return;
    }
  }
}

PortAllocatorSessionMuxer::PortAllocatorSessionMuxer(
    PortAllocatorSession* session)
    : session_(session) {
  // Tracks every ready port of the shared session so that ports() can list those still alive.
  session_->SignalPortReady.connect(this, &PortAllocatorSessionMuxer::OnPortReady);
}

PortAllocatorSessionMuxer::~PortAllocatorSessionMuxer() {
  // Deaf to the proxies first: their destruction must neither edit the list
  // under the walk nor destroy this muxer a second time.
  std::vector<PortAllocatorSessionProxy*> proxies;
  proxies.swap(session_proxies_);
  for (PortAllocatorSessionProxy* proxy : proxies)
    proxy->SignalDestroyed.disconnect(this);
  for (PortAllocatorSessionProxy* proxy : proxies) delete proxy;
  // Emitted after the proxies are gone but while the session still exists, so the allocator erases
  // the entry before the session is reset.
  SignalDestroyed(this);
  // The ports go with the session; none of them signals its deletion.
  ports_.clear();
  session_.reset();
}

void PortAllocatorSessionMuxer::RegisterSessionProxy(
    PortAllocatorSessionProxy* proxy) {
  session_proxies_.push_back(proxy);
  proxy->SignalDestroyed.connect(
      this, &PortAllocatorSessionMuxer::OnSessionProxyDestroyed);
  // Set after the connection, so the proxy hears only what the shared session reports from now on.
  proxy->set_impl(session_.get());
}

void PortAllocatorSessionMuxer::OnPortReady(PortAllocatorSession* session,
                                            Port* port) {
  ASSERT(session == session_.get());
  ports_.push_back(port);
  port->SignalDestroyed.connect(this, &PortAllocatorSessionMuxer::OnPortDestroyed);
}

void PortAllocatorSessionMuxer::OnPortDestroyed(Port* port) {
  auto it = std::find(ports_.begin(), ports_.end(), port);
  // A port that never reported ready is ignored.
  if (it != ports_.end()) ports_.erase(it);
}

void PortAllocatorSessionMuxer::OnSessionProxyDestroyed(
    PortAllocatorSession* proxy) {
  auto it = std::find(session_proxies_.begin(), session_proxies_.end(), proxy);
  if (it == session_proxies_.end()) return;
  session_proxies_.erase(it);
  // The caller must not touch the muxer after the last proxy leaves, because the muxer's
  // destructor has already run by then.
  if (session_proxies_.empty()) delete this;
}

PortAllocatorSessionProxy::~PortAllocatorSessionProxy() {
  for (auto& entry : proxy_ports_) delete entry.second;
  proxy_ports_.clear();
  // Emitted last, because the listening muxer may delete the shared session that impl_ points to.
  SignalDestroyed(this);
}

void PortAllocatorSessionProxy::set_impl(PortAllocatorSession* session) {
  impl_ = session;
  impl_->SignalCandidatesReady.connect(
      this, &PortAllocatorSessionProxy::OnCandidatesReady);
  impl_->SignalPortReady.connect(this, &PortAllocatorSessionProxy::OnPortReady);
}

void PortAllocatorSessionProxy::GetInitialPorts() {
  // Each forward is skipped when no shared session has been set.
  if (VERIFY(impl_ != NULL)) impl_->GetInitialPorts();
}

void PortAllocatorSessionProxy::StartGetAllPorts() {
  if (VERIFY(impl_ != NULL)) impl_->StartGetAllPorts();
}

void PortAllocatorSessionProxy::StopGetAllPorts() {
  if (VERIFY(impl_ != NULL)) impl_->StopGetAllPorts();
}

bool PortAllocatorSessionProxy::IsGettingAllPorts() {
  return VERIFY(impl_ != NULL) && impl_->IsGettingAllPorts();
}

void PortAllocatorSessionProxy::OnPortReady(PortAllocatorSession* session,
                                            Port* port) {
  ASSERT(session == impl_);
  PortProxy* proxy_port =
      new PortProxy(port->thread(), port->type(), port->socket_factory(),
                    port->network(), port->ip(), port->min_port(),
                    port->max_port());
  proxy_port->set_impl(port);
  // A new port at the address of a destroyed one: the stale proxy was
  // already dropped by the channel when the old port went.
  PortProxy*& slot = proxy_ports_[port];
  // Deleting null is a no-op, so a first report of a port just fills the new slot.
  delete slot;
  slot = proxy_port;
  SignalPortReady(this, proxy_port);
}

void PortAllocatorSessionProxy::OnCandidatesReady(
    PortAllocatorSession* session, const std::vector<Candidate>& candidates) {
  ASSERT(session == impl_);
  // Works on a copy, so every proxy renames only its own copy of the list. For example, a batch
  // named "rtp" reaches the rtcp channel as "rtcp".
  std::vector<Candidate> renamed = candidates;
  for (Candidate& candidate : renamed) candidate.set_name(name());
  SignalCandidatesReady(this, renamed);
}

}  // namespace cricket
