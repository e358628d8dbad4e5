#pragma once
// The command that starts a test's X server safely beside the X servers of
// other network namespaces on this machine. Any thread may call it.
//
// An X server picks the first display number whose abstract socket is
// free, and abstract sockets are per network namespace, so servers in
// different hosts of a test network may pick the same number. Two files are
// named by that number alone and shared by every namespace: the socket file
// in /tmp/.X11-unix and the keymap the server compiles at start and at every
// reset (server-N.xkm in /var/lib/xkb, written, read back and removed).
// Another server compiling its keymap at the same moment removes or
// overwrites this one's, and this one dies ("Failed to activate virtual
// core keyboard"). So the server gets a mount namespace of its own with both
// folders empty and its own. Its clients must run in its network namespace:
// they reach it by the abstract socket (libxcb tries that first), as the
// socket file stays inside. Servers whose clients come and go should also
// get -noreset, so the keymap is compiled once.

#include <string>
#include <vector>

namespace rktest {

// `server` (program and arguments) prefixed so that it runs as described
// above; without root, as root of a user namespace of its own, which may
// mount. The caller may put "ip netns exec HOST" in front.
std::vector<std::string> PrivateX(const std::vector<std::string>& server);

}  // namespace rktest
