// Presence stanza texts, as a peer could shape them, through the presence
// reader and the delivery on the main queue.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "app/platform/mainqueue.h"
#include "app/presentparser.h"

namespace {

class Sink : public ovraDelegate {
 public:
  void reciveOvraPacket(std::shared_ptr<PresencePacket> packet) override {
    if (packet)
      total += packet->ovra_probe.size() + packet->item_jid.size();
  }
  size_t total = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PresentParser* parser = new PresentParser();
  static Sink* sink = new Sink();
  parser->setOvradelegate(sink);
  parser->starPresentXMLParser(std::string(reinterpret_cast<const char*>(data), size));
  rkapp::MainQueue::Get().RunPending();
  return 0;
}
