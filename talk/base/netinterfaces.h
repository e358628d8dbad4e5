#pragma once

#include <string>
#include <vector>

#include "talk/base/ipaddress.h"

namespace talk_base {

// One IPv4 address of one network interface.
struct IPv4Interface {
  std::string name;   // the interface name, e.g. "eth0"
  IPAddress address;  // the interface's IPv4 address
};

// The IPv4 addresses of the host's interfaces, in the kernel's order, one
// entry per address (an interface with two addresses gives two entries).
// False, with the error logged, when the list cannot be read.
bool GetIPv4Interfaces(std::vector<IPv4Interface>* interfaces);

}  // namespace talk_base
