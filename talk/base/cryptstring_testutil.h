#pragma once

#include <string>

#include "talk/base/cryptstring.h"

namespace talk_base {

// A credential string holding `text` (the tests' passwords).
CryptString Secret(const std::string& text);

}  // namespace talk_base
