#pragma once

#include <cstddef>
#include <string>

namespace buzz {

class XmlElement;

// One SASL mechanism: produces the auth element and answers challenges.
// Returned elements are new and owned by the caller.
class SaslMechanism {
 public:
  virtual ~SaslMechanism() {}
  virtual std::string GetMechanismName() = 0;
  // An empty auth element in the SASL namespace; mechanisms override it.
  virtual XmlElement* StartSaslAuth();
  // An abort element: a mechanism that expects no challenge gives up.
  virtual XmlElement* HandleSaslChallenge(const XmlElement* challenge);
  virtual void HandleSaslSuccess(const XmlElement* success);
  virtual void HandleSaslFailure(const XmlElement* failure);

 protected:
  static std::string Base64Encode(const std::string& plain);
  static std::string Base64Decode(const std::string& encoded);
  static std::string Base64EncodeFromArray(const char* plain, size_t length);
};

}  // namespace buzz
