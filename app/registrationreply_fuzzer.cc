// libFuzzer target: the registration service's reply as the application
// reads it on first start. A reply taken as an account must name one (a
// user text that is not empty); anything may be refused, nothing may fault.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "app/appmanager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;
  std::string body(reinterpret_cast<const char*>(data), size);
  std::string uid = "unset", pwd = "unset";
  if (ParseRegistrationReply(body, &uid, &pwd)) {
    if (uid.empty()) abort();
  } else if (uid != "unset" || pwd != "unset") {
    abort();
  }
  return 0;
}
