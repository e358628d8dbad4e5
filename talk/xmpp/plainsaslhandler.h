#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "talk/base/cryptstring.h"
#include "talk/xmpp/jid.h"
#include "talk/xmpp/saslhandler.h"
#include "talk/xmpp/saslplainmechanism.h"

namespace buzz {

// Offers SASL PLAIN when the server lists it, on an unencrypted stream only
// when plain text authentication is allowed.
class PlainSaslHandler : public SaslHandler {
 public:
  PlainSaslHandler(const Jid& jid, const talk_base::CryptString& password,
                   bool allow_plain)
      : jid_(jid), password_(password), allow_plain_(allow_plain) {}

  std::string ChooseBestSaslMechanism(
      const std::vector<std::string>& mechanisms, bool encrypted) override {
    if (!encrypted && !allow_plain_) return "";
    if (std::find(mechanisms.begin(), mechanisms.end(), "PLAIN") !=
        mechanisms.end()) {
      return "PLAIN";
    }
    return "";
  }

  SaslMechanism* CreateSaslMechanism(const std::string& mechanism) override {
    if (mechanism == "PLAIN") return new SaslPlainMechanism(jid_, password_);
    return nullptr;
  }

 private:
  Jid jid_;
  talk_base::CryptString password_;
  bool allow_plain_;
};

}  // namespace buzz
