/*
 * Converts between ProtocolType values and the names in PROTO_NAMES, which are indexed by the
 * enumeration's values.
 */
#include "talk/base/protocoltype.h"

#include <cstring>

namespace cricket {

const char* const PROTO_NAMES[] = {"udp", "tcp", "ssltcp"};

const char* ProtoToString(ProtocolType proto) {
  // The range check keeps an out-of-range value from indexing past the three names.
  if (proto < PROTO_UDP || proto > PROTO_LAST) return nullptr;
  return PROTO_NAMES[proto];
}

bool StringToProto(const char* value, ProtocolType* proto) {
  for (int i = PROTO_UDP; i <= PROTO_LAST; ++i) {
    if (strcmp(PROTO_NAMES[i], value) == 0) {
      *proto = static_cast<ProtocolType>(i);
      return true;
    }
  }
  return false;
}

}  // namespace cricket
