#include "talk/base/ownsocket.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>

namespace talk_base {

bool IsSocketOfThisProcess(const SocketAddress& address) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr)
    return false;
  const int own = dirfd(dir);
  bool found = false;
  while (!found) {
    dirent* entry = readdir(dir);
    if (entry == nullptr)
      break;
    char* end = nullptr;
    long fd = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own)
      continue;
    // getsockname alone tells sockets from other descriptors (it fails
    // with ENOTSOCK): one system call per descriptor, and the descriptors
    // that other threads own are only asked for their address.
    sockaddr_storage local;
    socklen_t len = sizeof(local);
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local),
                    &len) != 0)
      continue;
    SocketAddress bound;
    if (SocketAddressFromSockAddrStorage(local, &bound) && bound == address)
      found = true;
  }
  closedir(dir);
  return found;
}

}  // namespace talk_base
