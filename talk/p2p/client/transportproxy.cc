/*
 * Holds one content's channel handles keyed by name and binds them to the shared transport's
 * implementation channels as the state moves from STATE_INIT through STATE_CONNECTING to
 * STATE_NEGOTIATED. While connecting, implementation channels exist and connect, but the handles
 * stay unbound; negotiation binds them. SetupMux points the handles at another proxy's channels
 * and takes that proxy's transport reference. The proxy owns its handles and fires SignalDestroyed
 * on each before deleting it.
 */
#include "talk/p2p/client/transportproxy.h"

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/p2p/base/transport.h"
#include "talk/p2p/base/transportchannelimpl.h"
#include "talk/p2p/base/transportchannelproxy.h"

namespace cricket {

TransportProxy::TransportProxy(const std::string& sid, const std::string& content_name,
                               TransportWrapper* transport)
    : sid_(sid), content_name_(content_name), transport_(transport), state_(STATE_INIT) {}

TransportProxy::~TransportProxy() {
  for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter) {
    // Listeners hear of the handle while it is still valid, so they can drop their pointers before
    // the delete.
    iter->second->SignalDestroyed(iter->second);
    delete iter->second;
  }
}

const std::string& TransportProxy::type() const {
  return transport_->get()->type();
}

TransportChannelProxy* TransportProxy::GetProxy(const std::string& name) {
  ChannelMap::iterator iter = channels_.find(name);
  return (iter != channels_.end()) ? iter->second : nullptr;
}

TransportChannel* TransportProxy::GetChannel(const std::string& name) {
  return GetProxy(name);
}

TransportChannel* TransportProxy::CreateChannel(const std::string& name,
                                                const std::string& content_type) {
  // A name must be new both to this proxy and to the transport.
  ASSERT(GetChannel(name) == NULL);
  ASSERT(!transport_->get()->HasChannel(name));
  TransportChannelProxy* channel = new TransportChannelProxy(name, content_type);
  channels_[name] = channel;
  // A new handle joins the current state: bound at once after negotiation, given an unbound
  // implementation channel while connecting, left alone in STATE_INIT.
  if (state_ == STATE_NEGOTIATED)
    SetProxyImpl(name, channel);
  else if (state_ == STATE_CONNECTING)
    GetOrCreateImpl(name, content_type);
  return channel;
}

void TransportProxy::DestroyChannel(const std::string& name) {
  ChannelMap::iterator iter = channels_.find(name);
  if (iter == channels_.end())
    return;
  TransportChannelProxy* channel = iter->second;
  // Erased before signalling so a listener calling GetChannel no longer finds the dying handle.
  channels_.erase(iter);
  channel->SignalDestroyed(channel);
  delete channel;
}

void TransportProxy::AddSentCandidates(const Candidates& candidates) {
  sent_candidates_.insert(sent_candidates_.end(), candidates.begin(), candidates.end());
}

void TransportProxy::AddUnsentCandidates(const Candidates& candidates) {
  unsent_candidates_.insert(unsent_candidates_.end(), candidates.begin(), candidates.end());
}

TransportChannelImpl* TransportProxy::GetOrCreateImpl(const std::string& name,
                                                      const std::string& content_type) {
  // Reuses an existing channel of this name, so a speculative connect followed by negotiation does
  // not create a second one.
  TransportChannelImpl* impl = transport_->get()->GetChannel(name);
  if (!impl) {
    impl = transport_->get()->CreateChannel(name, content_type);
    // The session id is set only on a channel created here, and only when creation returned one.
    if (impl)
      impl->set_session_id(sid_);
  }
  return impl;
}

void TransportProxy::SetProxyImpl(const std::string& name, TransportChannelProxy* proxy) {
  TransportChannelImpl* impl = GetOrCreateImpl(name, proxy->content_type());
  ASSERT(impl != NULL);
  if (impl)
    proxy->SetImplementation(impl);
}

void TransportProxy::SpeculativelyConnectChannels() {
  // Allowed from STATE_INIT or again while connecting, never after negotiation.
  ASSERT(state_ == STATE_INIT || state_ == STATE_CONNECTING);
  state_ = STATE_CONNECTING;
  for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter)
    GetOrCreateImpl(iter->first, iter->second->content_type());
  transport_->get()->ConnectChannels();
}

void TransportProxy::CompleteNegotiation() {
  // With no handles the state stays as it is, so a later call after channels exist still binds
  // them.
  if (state_ == STATE_NEGOTIATED || channels_.empty())
    return;
  state_ = STATE_NEGOTIATED;
  for (ChannelMap::iterator iter = channels_.begin(); iter != channels_.end(); ++iter)
    SetProxyImpl(iter->first, iter->second);
  transport_->get()->ConnectChannels();
}

void TransportProxy::SetupMux(TransportProxy* target) {
  // Pairs by position: both maps are ordered by name, so the index-th target channel in name order
  // meets the index-th handle here.
  size_t index = 0;
  for (ChannelMap::const_iterator iter = target->channels().begin();
       iter != target->channels().end(); ++iter, ++index) {
    ReplaceImpl(iter->second, index);
  }
  // Shares the target's wrapper; the previous reference is released, which deletes that transport
  // if it was the last one.
  transport_ = target->transport_.get();
}

void TransportProxy::ReplaceImpl(TransportChannelProxy* target_channel, size_t index) {
  // Target channels beyond this proxy's handle count are skipped with a warning.
  if (index >= channels_.size()) {
    LOG(LS_WARNING) << "invalid TransportChannelProxy index to replace";
    return;
  }
  ChannelMap::iterator iter = channels_.begin();
  std::advance(iter, index);
  TransportChannelImpl* target_impl = target_channel->impl();
  // An unbound target channel leaves the matching handle bound as it was.
  if (!target_impl)
    return;
  // Asks the target channel's own transport for a channel of the target's name and content type,
  // and binds the handle to it.
  TransportChannelImpl* shared = target_impl->GetTransport()->CreateChannel(
      target_channel->name(), target_channel->content_type());
  iter->second->SetImplementation(shared);
}

}  // namespace cricket
