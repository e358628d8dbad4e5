/*
 * Lists the host's IPv4 interface addresses by walking the getifaddrs list, turning each IPv4
 * entry into an IPAddress, then freeing the list.
 */
#include "talk/base/netinterfaces.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "talk/base/logging.h"

namespace talk_base {

bool GetIPv4Interfaces(std::vector<IPv4Interface>* interfaces) {
  interfaces->clear();
  ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) {
    LOG_ERR(LS_ERROR) << "getifaddrs";
    return false;
  }
  for (ifaddrs* cur = list; cur != NULL; cur = cur->ifa_next) {
    // Entries with no address, or of another family such as IPv6, are skipped.
    if (!cur->ifa_addr || cur->ifa_addr->sa_family != AF_INET) {
      continue;
    }
    const sockaddr_in* sin = reinterpret_cast<const sockaddr_in*>(cur->ifa_addr);
    IPv4Interface entry;
    entry.name = cur->ifa_name ? cur->ifa_name : "";
    entry.address = IPAddress(sin->sin_addr);
    interfaces->push_back(entry);
  }
  freeifaddrs(list);
  return true;
}

}  // namespace talk_base
