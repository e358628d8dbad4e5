/*
 * Moves the calling thread into a fresh network namespace, then raises its loopback with the ip
 * command.
 */
#include "testsupport/ownnetwork.h"

#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include "gtest/gtest.h"

namespace rktest {

bool EnterOwnNetwork() {
  if (unshare(CLONE_NEWNET) != 0) {
    printf("network namespaces refused: on the machine's loopback\n");
    return false;
  }
  int rc = system("ip link set lo up");
  EXPECT_EQ(0, rc) << "no loopback of our own";
  return rc == 0;
}

}  // namespace rktest
