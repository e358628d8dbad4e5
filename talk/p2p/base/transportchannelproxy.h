#pragma once

#include <string>
#include <utility>
#include <vector>

#include "talk/p2p/base/transportchannel.h"

namespace cricket {

class TransportChannelImpl;

// The channel handle that the session layer hands out before the transport
// has an implementation channel for it. Once bound it forwards packets,
// options and error queries to the implementation and re-emits its state,
// packet and route signals; options set while unbound are kept and replayed
// at binding. The implementation belongs to its transport: the handle
// releases it there when rebound or destroyed. No lock: the session layer's
// thread binds, the worker thread signals (both the login thread here).
class TransportChannelProxy : public TransportChannel {
 public:
  TransportChannelProxy(const std::string& name, const std::string& content_type);
  ~TransportChannelProxy() override;

  TransportChannelImpl* impl() { return impl_; }
  // Releases a previous implementation through its transport, binds `impl`
  // and replays the pending options (results ignored).
  void SetImplementation(TransportChannelImpl* impl);

  // -1 while unbound.
  int SendPacket(const char* data, size_t len) override;
  // Unbound: kept for binding, 0.
  int SetOption(talk_base::Socket::Option opt, int value) override;
  // The implementation's error; 0 while unbound (callers ask only after a
  // failed send on a writable channel, which has an implementation).
  int GetError() override;
  P2PTransportChannel* GetP2PChannel() override;

 private:
  void ReleaseImplementation();
  void OnReadableState(TransportChannel* channel);
  void OnWritableState(TransportChannel* channel);
  void OnReadPacket(TransportChannel* channel, const char* data, size_t size);
  void OnRouteChange(TransportChannel* channel, const Candidate& candidate);
  void OnRouteRestored(TransportChannel* channel);

  TransportChannelImpl* impl_;
  std::vector<std::pair<talk_base::Socket::Option, int> > pending_options_;
};

}  // namespace cricket
