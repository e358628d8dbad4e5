// ctest-labels: threads
#include "talk/base/criticalsection.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace talk_base {
namespace {

// The lock is recursive and records its owner for assertions.
TEST(CriticalSection, RecursiveWithOwnerRecord) {
  CriticalSection cs;
  EXPECT_FALSE(cs.CurrentThreadIsOwner());
  {
    CritScope outer(&cs);
    EXPECT_TRUE(cs.CurrentThreadIsOwner());
    {
      CritScope inner(&cs);
      EXPECT_TRUE(cs.CurrentThreadIsOwner());
    }
    // A nested leave clears the record although the outer hold continues.
    EXPECT_FALSE(cs.CurrentThreadIsOwner());
    bool other_thread_owner = true;
    std::thread t([&] { other_thread_owner = cs.CurrentThreadIsOwner(); });
    t.join();
    EXPECT_FALSE(other_thread_owner);
  }
  EXPECT_FALSE(cs.CurrentThreadIsOwner());
}

// Increments under the lock from several threads are not lost.
TEST(CriticalSection, ExcludesOtherThreads) {
  CriticalSection cs;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 10000; ++j) {
        CritScope lock(&cs);
        CritScope again(&cs);
        ++counter;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(40000, counter);
}

}  // namespace
}  // namespace talk_base
