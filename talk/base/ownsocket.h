#pragma once
// Whether a loopback connection came from this process: the loopback
// listeners that carry a tunnel to the viewer are reachable by every local
// process, and the first to connect would get the far desktop.

#include "talk/base/socketaddress.h"

namespace talk_base {

// True when one of this process's descriptors is the connecting end of the
// connection from `connector` to `listener`: a stream socket whose own
// address is `connector` and whose peer is `listener`. `connector` is the
// peer address of an accepted connection, `listener` that connection's own
// address (the listener's). The own address alone does not tell: Linux gives
// another process's connect() a source port that one of our connections to
// another destination already uses. False when either address is empty.
// Linux: reads /proc/self/fd. Any thread; one system call per descriptor,
// two more for the one whose own address matches.
bool IsSocketOfThisProcess(const SocketAddress& connector,
                           const SocketAddress& listener);

}  // namespace talk_base
