#include "talk/base/protocoltype.h"

#include <cstring>

namespace cricket {

namespace {
const char* const kProtoNames[] = {"udp", "tcp", "ssltcp"};
}

const char* ProtoToString(ProtocolType proto) {
  if (proto < PROTO_UDP || proto > PROTO_LAST) return nullptr;
  return kProtoNames[proto];
}

bool StringToProto(const char* value, ProtocolType* proto) {
  for (int i = PROTO_UDP; i <= PROTO_LAST; ++i) {
    if (strcmp(kProtoNames[i], value) == 0) {
      *proto = static_cast<ProtocolType>(i);
      return true;
    }
  }
  return false;
}

}  // namespace cricket
