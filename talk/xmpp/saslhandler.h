#pragma once

#include <string>
#include <vector>

namespace buzz {

class SaslMechanism;

// Picks one SASL mechanism among those the server offers and creates it.
class SaslHandler {
 public:
  virtual ~SaslHandler() {}
  // The name of the mechanism to use, or "" when none will do.
  virtual std::string ChooseBestSaslMechanism(
      const std::vector<std::string>& mechanisms, bool encrypted) = 0;
  // A new mechanism owned by the caller, or null for an unknown name.
  virtual SaslMechanism* CreateSaslMechanism(const std::string& mechanism) = 0;
};

}  // namespace buzz
