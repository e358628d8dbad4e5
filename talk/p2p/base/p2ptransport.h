#pragma once

#include <string>

#include "talk/p2p/base/transport.h"

namespace cricket {

class P2PTransport;

// Makes the implementation channel of a P2P transport; the transport owns
// and deletes what it returns.
typedef TransportChannelImpl* (*P2PTransportChannelFactory)(const std::string& name,
                                                            const std::string& content_type,
                                                            P2PTransport* transport,
                                                            PortAllocator* allocator);

// The transport whose candidates are those of the legacy p2p transport
// namespace; one per content of a session, on the session's threads.
class P2PTransport : public Transport {
 public:
  P2PTransport(talk_base::Thread* signaling_thread, talk_base::Thread* worker_thread,
               PortAllocator* allocator);
  ~P2PTransport() override;

  // An `unknown-channel-name` child naming one of our channels reports that
  // channel as gone (SignalChannelGone); anything else is ignored.
  void OnTransportError(const buzz::XmlElement* error) override;

  // Replaces the P2P transport channel as what the transports make (tests
  // put a fake channel there); null goes back to the real channel. Set
  // before any transport creates a channel.
  static void set_channel_factory(P2PTransportChannelFactory factory);
  static P2PTransportChannelFactory channel_factory();

 protected:
  TransportChannelImpl* CreateTransportChannel(const std::string& name,
                                               const std::string& content_type) override;
  void DestroyTransportChannel(TransportChannelImpl* channel) override;
};

}  // namespace cricket
