// ctest-labels: threads
#include "testsupport/peerprocess.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testsupport/processwatch_testutil.h"

namespace rktest {
namespace {

TEST(PeerProcess, TalksThroughItsStandardStreams) {
  struct Row {
    const char* script;
    const char* input;
    const char* line;
    const char* errors;
    int status;
  } rows[] = {
      {"read x; echo \"got $x\"; echo oops >&2; exit 3", "hello\n", "got hello",
       "oops\n", 3},
      {"cat; echo done", "a\nb\n", "done", "", 0},
      {"echo \"$RK_TEST_VALUE\"", "", "set here", "", 0},
      {"kill -TERM $$", "", nullptr, "", 128 + SIGTERM},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.script);
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"sh", "-c", row.script}, {"RK_TEST_VALUE=set here"}));
    EXPECT_TRUE(peer.Send(row.input));
    peer.CloseInput();
    if (row.line) {
      EXPECT_LE(0, peer.WaitForLine(
                       [&](const std::string& l) { return l == row.line; },
                       10000));
    }
    EXPECT_EQ(row.status, peer.Wait(10000));
    EXPECT_EQ(row.errors, peer.Errors());
    EXPECT_FALSE(peer.running());
  }
}

TEST(PeerProcess, MissingProgramEndsWith127) {
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({"rk-no-such-program"}));
  EXPECT_EQ(127, peer.Wait(10000));
}

TEST(PeerProcess, StopEndsWhatTheProgramStartedInTheBackground) {
  PeerProcess peer;
  // The shell starts a long-lived child, reports it and ends: the child stays
  // in the group.
  ASSERT_TRUE(peer.Start({"sh", "-c", "sleep 600 & echo $!"}));
  pid_t child = atoi(peer.ReadLine().c_str());
  ASSERT_GT(child, 0);
  EXPECT_EQ(0, peer.Wait(10000));
  pid_t group = peer.group();
  std::vector<pid_t> members = ProcessesInGroup(group);
  EXPECT_NE(members.end(), std::find(members.begin(), members.end(), child));
  peer.Stop();
  EXPECT_TRUE(WaitUntilGone({child}, 60000));  // a hung run only
  EXPECT_TRUE(ProcessesInGroup(group).empty());
}

// A port taken by another program before this one could bind it is no sign
// that this one is ready: connections there reach the other program.
TEST(PeerProcess, WaitForPortCountsOnlyItsOwnListener) {
  // The test's own listener: "another program" on the machine.
  int held = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(0, bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_EQ(0, listen(held, 4));
  ASSERT_EQ(0, getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len));
  const std::string held_port = std::to_string(ntohs(addr.sin_port));

  // Listens on ADDRESS:PORT and prints the port; fails when it cannot bind.
  const std::string listen =
      "python3 -c 'import socket, sys, time\n"
      "a = sys.argv[1]\n"
      "s = socket.socket(socket.AF_INET6 if \":\" in a else socket.AF_INET)\n"
      "s.bind((a, int(sys.argv[2])))\n"
      "s.listen(4)\n"
      "print(s.getsockname()[1], flush=True)\n"
      "time.sleep(600)' ";
  struct Row {
    const char* what;
    std::string script;
    bool ready;
  } rows[] = {
      {"the program listens on 127.0.0.1", "exec " + listen + "127.0.0.1 0", true},
      // The shell stays: the listener is its child's.
      {"a child listens on every IPv4 address", listen + "0.0.0.0 0; exit", true},
      {"the program listens on every IPv6 address, IPv4 too", "exec " + listen + ":: 0",
       true},
      {"another program holds the port", "exec " + listen + "127.0.0.1 " + held_port,
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    PeerProcess peer;
    ASSERT_TRUE(peer.Start({"sh", "-c", row.script}));
    int port = atoi(held_port.c_str());
    if (row.ready) {
      port = atoi(peer.ReadLine(60000).c_str());
      ASSERT_GT(port, 0) << peer.Errors();
    }
    // The program that could not bind ends, which ends the wait.
    EXPECT_EQ(row.ready, peer.WaitForPort(port, 60000)) << peer.Errors();
  }
  close(held);
}

// A refusing port refuses connections and cannot be taken by a program that
// binds it, with or without SO_REUSEADDR, until it is let go.
TEST(RefusingLoopbackPort, RefusesAndKeepsOthersOut) {
  int port = 0;
  {
    RefusingLoopbackPort refusing;
    port = refusing.port();
    ASSERT_GT(port, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    EXPECT_NE(0, connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    EXPECT_EQ(ECONNREFUSED, errno);
    close(client);
    for (int reuse : {0, 1}) {
      SCOPED_TRACE(reuse);
      int other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_GE(other, 0);
      setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse));
      EXPECT_NE(0, bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
      close(other);
    }
  }
  // Let go: the port is free again.
  int after = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(after, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  EXPECT_EQ(0, bind(after, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  close(after);
}

// Run only as the child of the next test: starts a peer (the shell script
// RK_HOLD_SCRIPT) with a background process, reports both and the group, then
// waits for its end of input (the parent kills it first).
TEST(PeerProcessChild, DISABLED_HoldsAPeer) {
  const char* script = getenv("RK_HOLD_SCRIPT");
  ASSERT_TRUE(script);
  PeerProcess peer;
  ASSERT_TRUE(peer.Start({"sh", "-c", script}));
  pid_t child = atoi(peer.ReadLine().c_str());
  printf("hold %d %d %d\n", static_cast<int>(peer.pid()), static_cast<int>(child),
         static_cast<int>(peer.group()));
  fflush(stdout);
  char byte;
  while (read(0, &byte, 1) > 0) {
  }
}

// Also a background process that outlives SIGTERM goes: the keeper, whose
// pipes to the dead test are broken, lives on to send SIGKILL after its grace.
TEST(PeerProcess, KilledTestLeavesNothingRunning) {
  for (const char* script : {"sleep 600 & echo $!; wait",
                             "(trap '' TERM; exec sleep 600) & echo $!; sleep 700"}) {
    SCOPED_TRACE(script);
    PeerProcess test;
    ASSERT_TRUE(test.Start({SelfPath(), "--gtest_also_run_disabled_tests",
                            "--gtest_filter=PeerProcessChild.DISABLED_HoldsAPeer"},
                           {std::string("RK_HOLD_SCRIPT=") + script}));
    int at = test.WaitForLine(
        [](const std::string& l) { return l.compare(0, 5, "hold ") == 0; }, 15000);
    ASSERT_LE(0, at) << test.Output() << test.Errors();
    std::istringstream fields(test.Line(at).substr(5));
    pid_t program = 0, background = 0, group = 0;
    fields >> program >> background >> group;
    ASSERT_GT(group, 0);
    EXPECT_FALSE(ProcessesInGroup(group).empty());

    ASSERT_EQ(0, kill(test.pid(), SIGKILL));
    EXPECT_EQ(128 + SIGKILL, test.Wait(10000));
    EXPECT_TRUE(WaitUntilGone({program, background}, 10000));
    std::vector<pid_t> left = ProcessesInGroup(group);
    EXPECT_TRUE(WaitUntilGone(left, 10000));
    EXPECT_TRUE(ProcessesInGroup(group).empty());
    if (!WaitUntilGone({background}, 0))
      kill(background, SIGKILL);
  }
}

}  // namespace
}  // namespace rktest
