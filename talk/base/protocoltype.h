#pragma once

#include "talk/base/socketaddress.h"

namespace cricket {

// Transport protocols of candidates and relay addresses.
enum ProtocolType {
  PROTO_UDP = 0,
  PROTO_TCP = 1,
  PROTO_SSLTCP = 2,
  PROTO_LAST = PROTO_SSLTCP
};

// The names of the protocols, indexed by ProtocolType.
extern const char* const PROTO_NAMES[];

// "udp", "tcp", "ssltcp"; null for a value outside the enumeration.
const char* ProtoToString(ProtocolType proto);
// Compares the text with the names above, exactly and in that order; false,
// and `proto` untouched, when the text names no protocol.
bool StringToProto(const char* value, ProtocolType* proto);

// One relay server address together with the protocol to reach it by.
struct ProtocolAddress {
  talk_base::SocketAddress address;
  ProtocolType proto;

  ProtocolAddress(const talk_base::SocketAddress& a, ProtocolType p)
      : address(a), proto(p) {}
};

}  // namespace cricket
