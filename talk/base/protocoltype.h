#pragma once

namespace cricket {

// Transport protocols of candidates and relay addresses.
enum ProtocolType {
  PROTO_UDP = 0,
  PROTO_TCP = 1,
  PROTO_SSLTCP = 2,
  PROTO_LAST = PROTO_SSLTCP
};

// "udp", "tcp", "ssltcp"; null for a value outside the enumeration.
const char* ProtoToString(ProtocolType proto);
// False when the text names no protocol.
bool StringToProto(const char* value, ProtocolType* proto);

}  // namespace cricket
