#include "talk/p2p/base/parsing.h"

#include "talk/p2p/base/constants.h"

namespace cricket {

bool BadParse(const std::string& text, ParseError* error) {
  if (error) error->SetText(text);
  return false;
}

bool BadWrite(const std::string& text, WriteError* error) {
  if (error) error->SetText(text);
  return false;
}

const buzz::StaticQName& GetCandidateQName(SignalingProtocol protocol) {
  if (protocol == PROTOCOL_GINGLE) return QN_GINGLE_CANDIDATE;
  return QN_GINGLE_P2P_CANDIDATE;
}

}  // namespace cricket
