/*
 * A fake implementation channel that adds itself to the static `live` list and counts its
 * deletions, records sent bytes and options, and a scoped object that makes P2P transports build
 * such channels through a local factory function.
 */
#include "talk/p2p/base/fakechannel_testutil.h"

#include <algorithm>

namespace cricket {

int FakeTransportChannel::deleted = 0;
std::vector<FakeTransportChannel*> FakeTransportChannel::live;

FakeTransportChannel::FakeTransportChannel(const std::string& name,
                                           const std::string& content_type,
                                           Transport* transport)
    : TransportChannelImpl(name, content_type), transport_(transport) {
  live.push_back(this);
}

FakeTransportChannel::~FakeTransportChannel() {
  ++deleted;
  // Erase-remove drops this channel from `live`, which holds it once because each constructor
  // pushes it once.
  live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

int FakeTransportChannel::SendPacket(const char* data, size_t len) {
  sent.append(data, len);
  // Every packet is reported as sent whole.
  return static_cast<int>(len);
}

int FakeTransportChannel::SetOption(talk_base::Socket::Option opt, int value) {
  options.push_back(std::make_pair(opt, value));
  // The option is recorded even when the test has set `option_result` to a failure.
  return option_result;
}

namespace {
// The allocator is ignored.
TransportChannelImpl* MakeFakeChannel(const std::string& name, const std::string& content_type,
                                      P2PTransport* transport, PortAllocator*) {
  return new FakeTransportChannel(name, content_type, transport);
}
}  // namespace

ScopedFakeChannelFactory::ScopedFakeChannelFactory() {
  // Only `deleted` restarts at zero; `live` keeps any channels still alive.
  FakeTransportChannel::deleted = 0;
  P2PTransport::set_channel_factory(&MakeFakeChannel);
}

ScopedFakeChannelFactory::~ScopedFakeChannelFactory() {
  P2PTransport::set_channel_factory(nullptr);
}

}  // namespace cricket
