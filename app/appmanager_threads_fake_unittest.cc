// ctest-labels: threads
// Viewer events and frames fan out from several library threads to every
// listener while the main thread registers and unregisters listeners.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/appmanager_testutil.h"
#include "app/fakerkcore_testutil.h"

namespace {

class CountingListener : public RKVEventDelegate {
 public:
  void rkvEventNotify(int, int event, int, int* p0, int*) override {
    if (event == 5 && *p0 == 640)
      ++events;
  }
  void rkvFrameUpdateNotify(int, void* buf, int size, int, int, int, int) override {
    // Reads the frame as the library hands it, during the call only.
    if (static_cast<unsigned char*>(buf)[size - 1] == 0xAB)
      ++frames;
  }
  std::atomic<int> events{0};
  std::atomic<int> frames{0};
};

TEST(ManagerFanOut, FramesAndEventsFromManyThreads) {
  ScratchDefaults defaults;
  auto manager = AppManager::Create();
  auto steady = std::make_shared<CountingListener>();
  manager->RegisterRKVEventDelegate(steady);
  manager->RegisterRKVEventDelegate(steady);  // twice: called twice
  auto cb = fakecore::Registered();
  constexpr int kThreads = 4;
  constexpr int kRounds = 500;
  std::vector<std::thread> viewers;
  for (int t = 0; t < kThreads; ++t) {
    viewers.emplace_back([cb, t] {
      std::vector<unsigned char> frame(64 * 48 * 3, 0xAB);
      int w = 640, h = 480;
      for (int i = 0; i < kRounds; ++i) {
        cb.frame(t, frame.data(), static_cast<int>(frame.size()), 0, 0, 64, 48);
        cb.vncEvent(t, 5, 0, &w, &h);
        cb.vncEvent(t, 1, 0, &w, &h);  // dropped
      }
    });
  }
  // Meanwhile listeners come and go on this thread.
  for (int i = 0; i < 200; ++i) {
    auto passing = std::make_shared<CountingListener>();
    manager->RegisterRKVEventDelegate(passing);
    manager->UnregisterRKVEventDelegate(passing.get());
  }
  for (auto& v : viewers)
    v.join();
  EXPECT_EQ(2 * kThreads * kRounds, steady->frames.load());
  EXPECT_EQ(2 * kThreads * kRounds, steady->events.load());
  manager->UnregisterRKVEventDelegate(steady.get());
  int w = 640, h = 480;
  cb.vncEvent(0, 5, 0, &w, &h);
  EXPECT_EQ(2 * kThreads * kRounds, steady->events.load());
}

}  // namespace
