#pragma once
// Sockets for the punched port's tests and its fuzz target.

#include "talk/base/socketaddress.h"

namespace RKP2P {

// A UDP socket bound to an ephemeral loopback port, its address in *address;
// -1 when none could be made. The caller closes it.
int BoundLoopbackUdp(talk_base::SocketAddress* address);

}  // namespace RKP2P
