/*
 * Makes a CryptString from plain text by filling a temporary insecure implementation, which the
 * CryptString then copies.
 */
#include "talk/base/cryptstring_testutil.h"

namespace talk_base {

CryptString Secret(const std::string& text) {
  InsecureCryptStringImpl impl;
  impl.password() = text;
  return CryptString(impl);
}

}  // namespace talk_base
