/*
 * Builds an unshare command that gives the X server its own mount namespace, where a shell mounts
 * empty tmpfs folders and then execs the server.
 */
#include "testsupport/privatex.h"

#include <unistd.h>

namespace rktest {

std::vector<std::string> PrivateX(const std::vector<std::string>& server) {
  std::vector<std::string> command = {"unshare", "--mount", "--propagation", "private"};
  if (geteuid() != 0)
    command.push_back("--map-root-user");
  // The trailing "sh" becomes $0, so "$@" holds only the server's program and arguments.
  const std::vector<std::string> mounts = {
      "sh", "-c",
      "mkdir -p -m 1777 /tmp/.X11-unix &&"
      " mount -t tmpfs -o mode=0755 rkxkb /var/lib/xkb &&"
      " mount -t tmpfs -o mode=1777 rkx11 /tmp/.X11-unix && exec \"$@\"",
      "sh"};
  command.insert(command.end(), mounts.begin(), mounts.end());
  command.insert(command.end(), server.begin(), server.end());
  return command;
}

}  // namespace rktest
