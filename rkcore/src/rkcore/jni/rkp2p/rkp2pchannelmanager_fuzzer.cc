// What a peer announces of its channels: the exchannel body of an info IQ and
// the address of each entry. Any body gives at most the capped number of
// well-typed entries, and an address is taken only as a unicast IPv4 address
// with a port the punch can reach.
#include <arpa/inet.h>
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2pchannelmanager.h"
#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessiontunnel.h"

namespace {

void CheckAddress(const std::string& addr) {
  std::string ip = "unset";
  int port = -1;
  if (!RKP2P::ParseAnnouncedAddress(addr, &ip, &port)) {
    if (ip != "unset" || port != -1)
      __builtin_trap();  // nothing is written for a refused address
    return;
  }
  in_addr in;
  if (port < 1 || port > 65535 || inet_pton(AF_INET, ip.c_str(), &in) != 1 ||
      addr.compare(0, ip.size() + 1, ip + ":") != 0)
    __builtin_trap();
  uint32_t h = ntohl(in.s_addr);
  if (h == 0 || h == 0xffffffffu || (h >> 28) == 0xe)
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cap = RKP2P::RKP2PSessionTunnel::kMaxExchannelEntries;
  std::vector<RKP2P::ExchannelEntry> entries = RKP2P::ParseExchannel(text, cap);
  if (entries.size() > cap)
    __builtin_trap();
  for (const RKP2P::ExchannelEntry& e : entries) {
    if (e.type != "stun" && e.type != "local")
      __builtin_trap();
    CheckAddress(e.addr);
  }
  CheckAddress(text);
  return 0;
}
