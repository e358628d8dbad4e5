// libFuzzer target: the relay-session answer ("key=value" lines that name
// the relay host, its ports and the credentials) and the service's relay
// records ("key=value" items between commas), as a relay host or the XMPP
// server could send them. Every item read has a key and a value, a record's
// items carry no comma, and every relay address made from an answer has a
// port of 1 to 65535; a violation aborts.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/logging.h"
#include "talk/base/network.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/httpportallocator.h"

namespace {

// Keeps the configurations the session makes instead of using them.
class Session : public cricket::HttpPortAllocatorSession {
 public:
  explicit Session(cricket::HttpPortAllocator* allocator)
      : HttpPortAllocatorSession(allocator, "sid", "tcp",
                                 allocator->stun_hosts(),
                                 allocator->relay_hosts(),
                                 allocator->relay_token(),
                                 allocator->user_agent()) {}
  void SendSessionRequest(const std::string&, int) override {}
  std::vector<std::unique_ptr<cricket::PortConfiguration>> configs;

 protected:
  void ConfigReady(cricket::PortConfiguration* config) override {
    configs.emplace_back(config);
  }
};

struct World {
  World() : allocator(&networks, "fuzz") {}
  talk_base::BasicNetworkManager networks;
  cricket::HttpPortAllocator allocator;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = [] {
    talk_base::LogMessage::LogToDebug(talk_base::LS_ERROR + 1);
    talk_base::Thread::Current();
    return new World;
  }();
  if (size > 65536) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);

  std::map<std::string, std::string> items;
  cricket::ParseMap2(text, items);
  for (const auto& item : items) {
    if (item.first.empty() || item.second.empty()) abort();
    if (item.first.find(',') != std::string::npos ||
        item.second.find(',') != std::string::npos)
      abort();
  }

  Session session(&world->allocator);
  session.ReceiveSessionResponse(text);
  if (session.configs.size() != 1) abort();
  for (const auto& relay : session.configs[0]->relays) {
    for (const cricket::ProtocolAddress& port : relay.ports) {
      if (port.address.port() < 1) abort();
    }
  }
  return 0;
}
