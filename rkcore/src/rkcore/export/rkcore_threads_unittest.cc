// ctest-labels: threads realpeer
// Work posted from another thread while the application signs out and in
// again, against the local service (clean under ThreadSanitizer).
#include "rkcore/src/rkcore/export/rkcore.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"

namespace {

std::atomic<int> g_signed_in(0);
std::atomic<int> g_closed(0);

void OnState(int state, int, int) {
  if (state == 3)
    ++g_signed_in;
  if (state == 4)
    ++g_closed;
}

bool WaitFor(const std::atomic<int>& counter, int value, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 10) {
    if (counter >= value)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return counter >= value;
}

TEST(RKCoreThreads, PostingDuringSignOutAndSignIn) {
  rktest::LocalService service;
  ASSERT_TRUE(service.ok());
  int port = atoi(service.port().c_str());
  SetCallback(nullptr, &OnState, nullptr, nullptr);
  ASSERT_EQ(0, Init(0));
  ASSERT_EQ(0, Login("alice", "rokva.test", "rk_a", "alice-pass", "127.0.0.1",
                     port));
  ASSERT_TRUE(WaitFor(g_signed_in, 1, 5000));

  std::atomic<bool> stop(false);
  std::thread poster([&] {
    while (!stop) {
      SendXmppMessage("<message to=\"alice@rokva.test/rk_a\"><body>x</body></message>");
      int id = QueryRemoteControl("bob", "code", false, 0, 0);
      if (id > 0)
        TerminateRemoteControl(id, 0);
      InitRemoteFileManager("bob", "pw");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  for (int round = 1; round <= 3; ++round) {
    EXPECT_EQ(0, Logout());
    EXPECT_EQ(0, Login("alice", "rokva.test", "rk_a", "alice-pass",
                       "127.0.0.1", port));
    EXPECT_TRUE(WaitFor(g_signed_in, round + 1, 5000));
  }
  stop = true;
  poster.join();
  Unint();
}

}  // namespace
