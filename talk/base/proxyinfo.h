#pragma once

#include <string>

#include "talk/base/cryptstring.h"
#include "talk/base/socketaddress.h"

namespace talk_base {

enum ProxyType {
  PROXY_NONE = 0,
  PROXY_HTTPS = 1,    // HTTP CONNECT
  PROXY_SOCKS = 2,    // SOCKS5
  PROXY_UNKNOWN = 3,
};

// A proxy description. Copying copies every field, the password included.
struct ProxyInfo {
  ProxyType type;
  SocketAddress address;
  std::string autoconfig_url;
  bool autodetect;
  std::string bypass_list;
  std::string username;
  CryptString password;

  ProxyInfo() : type(PROXY_NONE), autodetect(false) {}
};

}  // namespace talk_base
