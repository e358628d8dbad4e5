#include "talk/base/nethelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

namespace talk_base {

namespace {

// One allocation holding the entry, its strings and its lists, so that
// FreeHostEnt is a single free().
hostent* BuildHostEnt(const char* name, const std::vector<in_addr>& addrs) {
  size_t name_len = strlen(name) + 1;
  size_t n = addrs.size();
  size_t size = sizeof(hostent) + sizeof(char*) /* aliases: empty */ +
                (n + 1) * sizeof(char*) + n * sizeof(in_addr) + name_len;
  char* block = static_cast<char*>(calloc(1, size));
  if (!block) return NULL;
  hostent* host = reinterpret_cast<hostent*>(block);
  char** aliases = reinterpret_cast<char**>(block + sizeof(hostent));
  char** addr_list = aliases + 1;
  char* addr_data = reinterpret_cast<char*>(addr_list + n + 1);
  char* name_copy = addr_data + n * sizeof(in_addr);
  memcpy(name_copy, name, name_len);
  aliases[0] = NULL;
  for (size_t i = 0; i < n; ++i) {
    memcpy(addr_data + i * sizeof(in_addr), &addrs[i], sizeof(in_addr));
    addr_list[i] = addr_data + i * sizeof(in_addr);
  }
  addr_list[n] = NULL;
  host->h_name = name_copy;
  host->h_aliases = aliases;
  host->h_addrtype = AF_INET;
  host->h_length = sizeof(in_addr);
  host->h_addr_list = addr_list;
  return host;
}

int TranslateAddrInfoError(int gai_error) {
  switch (gai_error) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
      return HOST_NOT_FOUND;
    case EAI_AGAIN:
      return TRY_AGAIN;
    default:
      return NO_RECOVERY;
  }
}

}  // namespace

hostent* SafeGetHostByName(const char* hostname, int* error) {
  if (!hostname || !error) {
    return NULL;
  }
  addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  // One entry per address, not one per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = NULL;
  int gai_error = getaddrinfo(hostname, NULL, &hints, &result);
  if (gai_error != 0) {
    *error = TranslateAddrInfoError(gai_error);
    return NULL;
  }
  std::vector<in_addr> addrs;
  for (addrinfo* ai = result; ai != NULL; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addr &&
        ai->ai_addrlen >= sizeof(sockaddr_in)) {
      addrs.push_back(reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    }
  }
  freeaddrinfo(result);
  if (addrs.empty()) {
    *error = NO_DATA;
    return NULL;
  }
  hostent* host = BuildHostEnt(hostname, addrs);
  if (!host) {
    *error = NO_RECOVERY;
    return NULL;
  }
  *error = 0;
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

}  // namespace talk_base
