// ctest-labels: threads
// Frames installed on a viewer thread while the main thread draws, with the
// library's buffer rewritten in place and replaced at a size change: the
// view draws only whole frames of its own copy.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "app/RemoteView/vncview.h"

namespace {

class Host : public VNCViewHost {
 public:
  CGSize boundsSize() override { return {640, 480}; }
  void setNeedsDisplay() override { ++redraws; }
  void display() override {}
  uint32_t pressedMouseButtons() override { return 0; }
  uint32_t modifierFlags() override { return 0; }
  std::atomic<int> redraws{0};
};

TEST(FrameViewThreads, InstallWhileDrawing) {
  Host host;
  VNCView view(&host, nullptr);
  view.initRender();
  std::atomic<bool> done{false};
  std::thread viewer([&] {
    for (int round = 0; round < 200; ++round) {
      // The library's buffer: a new one at each size change, rewritten in
      // place between frames, freed after.
      int w = round % 50 < 25 ? 64 : 96, h = round % 50 < 25 ? 48 : 72;
      std::vector<uint8_t> library(static_cast<size_t>(w) * h * 3);
      for (int fill = 0; fill < 3; ++fill) {
        std::fill(library.begin(), library.end(), static_cast<uint8_t>(round * 3 + fill));
        view.updateVNCFrameWithBuffer(library.data(), static_cast<int>(library.size()), w, h);
      }
    }
    done = true;
  });
  int draws = 0;
  while (!done || draws == 0) {
    view.drawRect([&](const uint32_t* pixels, int w, int h, CGRect, bool) {
      // One frame's pixels all alike: never a mix of two frames.
      size_t n = static_cast<size_t>(w) * h;
      for (size_t i = 1; i < n; ++i)
        ASSERT_EQ(pixels[0], pixels[i]);
      ++draws;
    });
    if (draws > 100000)
      break;
  }
  viewer.join();
  EXPECT_GT(draws, 0);
  EXPECT_EQ(600, host.redraws.load());
}

}  // namespace
