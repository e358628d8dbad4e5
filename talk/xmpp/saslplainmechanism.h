#pragma once

#include <string>

#include "talk/base/cryptstring.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/saslmechanism.h"

namespace buzz {

// SASL PLAIN: an empty authorization identity, the JID's node and the
// password, Base64-encoded in the auth element.
class SaslPlainMechanism : public SaslMechanism {
 public:
  SaslPlainMechanism(const Jid& user_jid, const talk_base::CryptString& password)
      : user_jid_(user_jid), password_(password) {}

  std::string GetMechanismName() override { return "PLAIN"; }
  XmlElement* StartSaslAuth() override;

 private:
  Jid user_jid_;
  talk_base::CryptString password_;
};

}  // namespace buzz
