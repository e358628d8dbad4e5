/*
 * Binds a session-level channel handle to an implementation channel owned by a transport,
 * forwarding sends, options, error queries and P2P lookups down and re-emitting the
 * implementation's signals as its own. SetImplementation first releases any previous
 * implementation, disconnecting the five forwarded signals and asking that implementation's
 * transport to destroy it by name, then connects the new one and replays options queued while
 * unbound. The destructor releases the same way. Each forwarding slot asserts the signal came from
 * the implementation currently bound.
 */
#include "talk/p2p/base/transportchannelproxy.h"

#include "talk/base/common.h"
#include "talk/p2p/base/transport.h"
#include "talk/p2p/base/transportchannelimpl.h"

namespace cricket {

TransportChannelProxy::TransportChannelProxy(const std::string& name,
                                             const std::string& content_type)
    : TransportChannel(name, content_type), impl_(nullptr) {}

TransportChannelProxy::~TransportChannelProxy() {
  ReleaseImplementation();
}

void TransportChannelProxy::ReleaseImplementation() {
  if (!impl_)
    return;
  // impl_ is cleared before teardown starts, so anything called during the disconnects or
  // DestroyChannel already sees the handle as unbound.
  TransportChannelImpl* old = impl_;
  impl_ = nullptr;
  // A former implementation that its transport keeps for another user must
  // not reach this handle any more.
  old->SignalReadableState.disconnect(this);
  old->SignalWritableState.disconnect(this);
  old->SignalReadPacket.disconnect(this);
  old->SignalRouteChange.disconnect(this);
  old->SignalRouteRestored.disconnect(this);
  // The transport owns the implementation, so it is given back by name through DestroyChannel
  // rather than deleted here.
  old->GetTransport()->DestroyChannel(old->name());
}

void TransportChannelProxy::SetImplementation(TransportChannelImpl* impl) {
  ReleaseImplementation();
  impl_ = impl;
  if (!impl_)
    return;
  impl_->SignalReadableState.connect(this, &TransportChannelProxy::OnReadableState);
  impl_->SignalWritableState.connect(this, &TransportChannelProxy::OnWritableState);
  impl_->SignalReadPacket.connect(this, &TransportChannelProxy::OnReadPacket);
  impl_->SignalRouteChange.connect(this, &TransportChannelProxy::OnRouteChange);
  impl_->SignalRouteRestored.connect(this, &TransportChannelProxy::OnRouteRestored);
  // Swapping empties pending_options_ before the replay, so a later rebind will not replay these
  // options a second time; each SetOption result is dropped.
  std::vector<std::pair<talk_base::Socket::Option, int> > options;
  options.swap(pending_options_);
  for (const auto& option : options)
    impl_->SetOption(option.first, option.second);
}

int TransportChannelProxy::SendPacket(const char* data, size_t len) {
  if (!impl_)
    return -1;
  return impl_->SendPacket(data, len);
}

int TransportChannelProxy::SetOption(talk_base::Socket::Option opt, int value) {
  if (impl_)
    return impl_->SetOption(opt, value);
  // Repeated options are all kept and replayed in call order, so the last value set wins once
  // bound.
  pending_options_.push_back(std::make_pair(opt, value));
  return 0;
}

int TransportChannelProxy::GetError() {
  // The assert only fires in debug builds; otherwise an unbound handle answers 0.
  ASSERT(impl_ != NULL);
  return impl_ ? impl_->GetError() : 0;
}

P2PTransportChannel* TransportChannelProxy::GetP2PChannel() {
  return impl_ ? impl_->GetP2PChannel() : nullptr;
}

void TransportChannelProxy::OnReadableState(TransportChannel* channel) {
  ASSERT(channel == impl_);
  // The implementation's current flag is copied rather than toggled; set_readable fires this
  // handle's signal only on a real change, so duplicate notifications stay silent.
  set_readable(impl_->readable());
}

void TransportChannelProxy::OnWritableState(TransportChannel* channel) {
  ASSERT(channel == impl_);
  set_writable(impl_->writable());
}

void TransportChannelProxy::OnReadPacket(TransportChannel* channel, const char* data,
                                         size_t size) {
  ASSERT(channel == impl_);
  // The packet pointer is passed straight through, so listeners see the implementation's buffer
  // only for the length of this call chain.
  SignalReadPacket(this, data, size);
}

void TransportChannelProxy::OnRouteChange(TransportChannel* channel,
                                          const Candidate& candidate) {
  ASSERT(channel == impl_);
  SignalRouteChange(this, candidate);
}

void TransportChannelProxy::OnRouteRestored(TransportChannel* channel) {
  ASSERT(channel == impl_);
  SignalRouteRestored(this);
}

}  // namespace cricket
