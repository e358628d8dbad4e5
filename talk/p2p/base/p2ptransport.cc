/*
 * Implements the legacy p2p transport. Channels come from a process-wide factory hook when one is
 * set, and from P2PTransportChannel otherwise; the transport deletes them itself. An
 * unknown-channel-name error that names one of its channels is passed on as SignalChannelGone.
 */
#include "talk/p2p/base/p2ptransport.h"

#include <atomic>

#include "talk/base/common.h"
#include "talk/base/logging.h"
#include "talk/p2p/base/constants.h"
#include "talk/p2p/base/p2ptransportchannel.h"
#include "talk/p2p/base/transportchannelimpl.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace cricket {

namespace {
// Atomic, so a store by a test and a load on another thread do not race.
std::atomic<P2PTransportChannelFactory> g_channel_factory(nullptr);
}  // namespace

P2PTransport::P2PTransport(talk_base::Thread* signaling_thread,
                           talk_base::Thread* worker_thread, PortAllocator* allocator)
    : Transport(signaling_thread, worker_thread, NS_GINGLE_P2P, allocator) {}

P2PTransport::~P2PTransport() {
  DestroyAllChannels();
}

void P2PTransport::set_channel_factory(P2PTransportChannelFactory factory) {
  g_channel_factory.store(factory);
}

P2PTransportChannelFactory P2PTransport::channel_factory() {
  return g_channel_factory.load();
}

TransportChannelImpl* P2PTransport::CreateTransportChannel(const std::string& name,
                                                           const std::string& content_type) {
  P2PTransportChannelFactory factory = channel_factory();
  // The hook is read once per channel; null means the real channel.
  if (factory) return factory(name, content_type, this, port_allocator());
  return new P2PTransportChannel(name, content_type, this, port_allocator());
}

void P2PTransport::DestroyTransportChannel(TransportChannelImpl* channel) {
  // Both creation paths give heap objects that the transport owns, so a plain delete ends them.
  delete channel;
}

void P2PTransport::OnTransportError(const buzz::XmlElement* error) {
  if (!error)
    return;
  ASSERT(error->Name().Namespace() == type());
  if (error->Name() == QN_GINGLE_P2P_UNKNOWN_CHANNEL_NAME && error->HasAttr(buzz::QN_NAME)) {
    const std::string& channel_name = error->Attr(buzz::QN_NAME);
    // Names this transport never made, or has already dropped, raise no signal.
    if (HasChannel(channel_name))
      SignalChannelGone(this, channel_name);
  }
}

}  // namespace cricket
