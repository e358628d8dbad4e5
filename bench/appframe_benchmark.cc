// The application's frame path at 1920x1080: from the library's frame
// callback through the bridge, the manager's fan-out and the session
// window to the frame view's copy, then drawn as the widget draws it (a
// QPainter on an image of the view's size); against a plain copy of the
// same frame, alternated in one run. The counters give both mean times per
// frame and their ratio.
#include <stdlib.h>
#include <string.h>

#include <QGuiApplication>
#include <QImage>
#include <QPainter>

#include <chrono>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/RemoteView/remoteviews_testutil.h"
#include "app/appmanager.h"
#include "app/fakerkcore_testutil.h"
#include "app/platform/defaults.h"
#include "app/platform/mainqueue.h"

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

void BM_FramePath_Paired(benchmark::State& state) {
  char tmpl[] = "/tmp/rkapp-bench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  rkapp::Defaults::standardUserDefaults().UseFile(dir + "/defaults.json");
  auto manager = AppManager::Create();
  RecordingMenu menu;
  RecordingFactory factory(manager.get(), &menu);
  auto window = factory.createRemoteControlWindow();
  window->setControledNumber(555);
  window->setClientID(7);
  window->showRemoteControlWindow();
  rkapp::MainQueue::Get().RunPending();
  RecordingRemoteView* view = factory.views[0].get();
  view->content = {kWidth, kHeight};  // drawn 1:1
  VNCView* frameView = view->vncView();

  std::vector<uint8_t> library(static_cast<size_t>(kWidth) * kHeight * 3, 0x5A);
  std::vector<uint8_t> copy(library.size());
  QImage target(kWidth, kHeight, QImage::Format_RGB32);
  auto frame = fakecore::Registered().frame;
  double path_ns = 0;
  double plain_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    frame(7, library.data(), static_cast<int>(library.size()), 0, 0, kWidth, kHeight);
    {
      QPainter painter(&target);
      frameView->drawRect([&](const uint32_t* pixels, int w, int h, CGRect r, bool smooth) {
        QImage image(reinterpret_cast<const uchar*>(pixels), w, h, w * 4, QImage::Format_RGB32);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, smooth);
        painter.drawImage(QRectF(r.x, kHeight - r.y - r.height, r.width, r.height), image);
      });
    }
    auto t1 = std::chrono::steady_clock::now();
    memcpy(copy.data(), library.data(), library.size());
    benchmark::DoNotOptimize(copy.data());
    auto t2 = std::chrono::steady_clock::now();
    path_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    plain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    library[state.iterations() % library.size()] ^= 1;
  }
  double n = static_cast<double>(state.iterations());
  state.counters["path_us"] = path_ns / n / 1000;
  state.counters["plain_copy_us"] = plain_ns / n / 1000;
  state.counters["ratio"] = plain_ns > 0 ? path_ns / plain_ns : 0;
  rkapp::MainQueue::Get().Reset();
  system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_FramePath_Paired)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
