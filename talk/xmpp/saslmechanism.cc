/*
 * Gives SASL mechanisms their defaults: a bare auth element, an abort for any challenge, and no
 * action on success or failure. It also supplies Base64 helpers that subclasses use for message
 * bodies.
 */
#include "talk/xmpp/saslmechanism.h"

#include "talk/base/base64.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace buzz {

XmlElement* SaslMechanism::StartSaslAuth() {
  return new XmlElement(QN_SASL_AUTH, true);
}

XmlElement* SaslMechanism::HandleSaslChallenge(const XmlElement*) {
  return new XmlElement(QN_SASL_ABORT, true);
}

void SaslMechanism::HandleSaslSuccess(const XmlElement*) {}

void SaslMechanism::HandleSaslFailure(const XmlElement*) {}

std::string SaslMechanism::Base64Encode(const std::string& plain) {
  return talk_base::Base64::Encode(plain);
}

// Decoding is lenient: characters outside the alphabet are skipped and padding is optional, so a
// challenge body containing whitespace still decodes.
std::string SaslMechanism::Base64Decode(const std::string& encoded) {
  return talk_base::Base64::Decode(
      encoded, talk_base::Base64::DO_PARSE_SKIP_ALL |
                   talk_base::Base64::DO_PAD_OPTIONAL |
                   talk_base::Base64::DO_TERM_ON_CHAR);
}

std::string SaslMechanism::Base64EncodeFromArray(const char* plain,
                                                 size_t length) {
  std::string result;
  talk_base::Base64::EncodeFromArray(plain, length, &result);
  return result;
}

}  // namespace buzz
