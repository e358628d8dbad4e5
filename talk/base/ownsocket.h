#pragma once
// Whether a loopback connection came from this process: the loopback
// listeners that carry a tunnel to the viewer are reachable by every local
// process, and the first to connect would get the far desktop.

#include "talk/base/socketaddress.h"

namespace talk_base {

// True when one of this process's descriptors is a socket bound to
// `address` (the connector's address as the accepting side sees it). Linux:
// reads /proc/self/fd. Any thread; costs one system call per descriptor.
bool IsSocketOfThisProcess(const SocketAddress& address);

}  // namespace talk_base
