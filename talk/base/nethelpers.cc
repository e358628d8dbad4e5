/*
 * Resolves host names to IPv4 addresses and lists the host's IPv4 interface addresses, using
 * getaddrinfo and getifaddrs. SafeGetHostByName collects the IPv4 results into a vector.
 * MakeHostEnt then packs them, with the name, into one calloc block laid out as a hostent, so
 * FreeHostEnt releases everything with a single free. The text conversions pass straight through
 * to the platform functions.
 */
#include "talk/base/nethelpers.h"

#include <arpa/inet.h>
#include <ifaddrs.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "talk/base/logging.h"

namespace talk_base {

namespace {

// The entry and everything it points to live in one allocation, so that
// FreeHostEnt is a single free() whatever the number of addresses.
hostent* MakeHostEnt(const char* name, const std::vector<in_addr>& addrs) {
  size_t name_len = strlen(name) + 1;
  size_t n = addrs.size();
  // The block holds, in order: the hostent, one null alias pointer, n+1 address pointers ending in
  // null, n addresses, then the name with its terminator. For two addresses that is one alias
  // slot, three list slots and two in_addr values.
  size_t size = sizeof(hostent) + sizeof(char*) /* aliases */ +
                (n + 1) * sizeof(char*) + n * sizeof(in_addr) + name_len;
  char* block = static_cast<char*>(calloc(1, size));
  if (!block)
    return nullptr;
  hostent* host = reinterpret_cast<hostent*>(block);
  char** aliases = reinterpret_cast<char**>(block + sizeof(hostent));
  char** list = aliases + 1;
  in_addr* data = reinterpret_cast<in_addr*>(list + n + 1);
  char* name_copy = reinterpret_cast<char*>(data + n);
  memcpy(name_copy, name, name_len);
  aliases[0] = nullptr;
  for (size_t i = 0; i < n; ++i) {
    data[i] = addrs[i];
    list[i] = reinterpret_cast<char*>(&data[i]);
  }
  list[n] = nullptr;
  host->h_name = name_copy;
  host->h_aliases = aliases;
  host->h_addrtype = AF_INET;
  host->h_length = sizeof(in_addr);
  host->h_addr_list = list;
  return host;
}

}  // namespace

hostent* SafeGetHostByName(const char* name, int* error) {
  if (!name || !error)
    return nullptr;
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;  // one entry per address, not per type
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* result = nullptr;
  int rv = getaddrinfo(name, nullptr, &hints, &result);
  if (rv != 0) {
    *error = (rv == EAI_SYSTEM && errno != 0) ? errno : rv;
    return nullptr;
  }
  std::vector<in_addr> addrs;
  for (addrinfo* ai = result; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr)
      addrs.push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
  }
  freeaddrinfo(result);
  // A look-up can succeed yet yield no IPv4 entry; that case is reported as EAI_NONAME.
  if (addrs.empty()) {
    *error = EAI_NONAME;
    return nullptr;
  }
  hostent* host = MakeHostEnt(name, addrs);
  *error = host ? 0 : ENOMEM;
  return host;
}

void FreeHostEnt(hostent* host) {
  free(host);
}

const char* inet_ntop(int af, const void* src, char* dst, socklen_t size) {
  return ::inet_ntop(af, src, dst, size);
}

int inet_pton(int af, const char* src, void* dst) {
  return ::inet_pton(af, src, dst);
}

bool GetInterfaceAddresses(std::vector<InterfaceAddress>* out) {
  out->clear();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    LOG_ERR(LS_ERROR) << "getifaddrs";
    return false;
  }
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET)
      continue;
    InterfaceAddress entry;
    entry.name = ifa->ifa_name ? ifa->ifa_name : "";
    entry.address = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr)->sin_addr;
    out->push_back(entry);
  }
  freeifaddrs(list);
  return true;
}

}  // namespace talk_base
