#include "talk/base/ownsocket.h"

#include <dirent.h>
#include <stdlib.h>
#include <sys/socket.h>

namespace talk_base {

namespace {

// The address that `query` (getsockname or getpeername) gives for fd.
bool AddressOf(int (*query)(int, sockaddr*, socklen_t*), int fd,
               SocketAddress* out) {
  sockaddr_storage address;
  socklen_t len = sizeof(address);
  return query(fd, reinterpret_cast<sockaddr*>(&address), &len) == 0 &&
         SocketAddressFromSockAddrStorage(address, out);
}

}  // namespace

bool IsSocketOfThisProcess(const SocketAddress& connector,
                           const SocketAddress& listener) {
  if (connector.IsNil() || listener.IsNil())
    return false;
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
    long number = strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || number == own)
      continue;
    const int fd = static_cast<int>(number);
    // getsockname alone tells sockets from other descriptors (it fails
    // with ENOTSOCK): one system call per descriptor, and the descriptors
    // that other threads own are only asked for their addresses and type.
    SocketAddress local;
    if (!AddressOf(&getsockname, fd, &local) || !(local == connector))
      continue;
    // Another process may connect from this very address to us while our
    // socket on it talks elsewhere: only the socket connected to this
    // listener is the connector.
    SocketAddress peer;
    int type = 0;
    socklen_t type_len = sizeof(type);
    found = AddressOf(&getpeername, fd, &peer) && peer == listener &&
            getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &type_len) == 0 &&
            type == SOCK_STREAM;
  }
  closedir(dir);
  return found;
}

}  // namespace talk_base
