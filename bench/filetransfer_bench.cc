// The file manager's transfers against curl: a download and an upload of
// 1 GB (or the MB count given) through the application's transfer code (the
// file-manager window's queue and its HTTP transfer object, over the fake
// client library) and through curl, both against the same local stand-in of
// the far side's file server on loopback, in one run. Each transfer runs in
// a child process of its own, so the peak resident memory of each is its
// own. Prints seconds, MB/s and peak memory of every transfer, each
// program's best and median time and the ratios application / curl, and
// the longest stall of the application's main queue while the bytes move.
//
// The application's download is on the disk before it takes its name, and
// its time includes that flush. curl leaves its bytes in the page cache, so
// its file is written under a sibling name and put in place by the same
// flush and rename the application uses, within curl's timed interval; the
// time curl itself took is printed beside it ("unflushed") and its ratio
// too, but the goal is met or missed on the like-for-like one. An upload
// is written by the same server for both, so both times stand as they are.
//
// Whoever writes a gigabyte of new file first after a pause pays for memory
// that the machine has to find for its page cache (on a virtual machine that
// hands freed memory back to its host, seconds), and the one right after it
// reuses what that file freed: a fixed order measures the order. So each
// timed pair follows an untimed transfer the same way, and the two programs
// take turns in going first, round by round.
//
//   build/release/bench/filetransfer_bench [MB] [rounds]

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/FileManager/filemanagerwindowcontroller.h"
#include "app/appmanager.h"
#include "app/platform/defaults.h"
#include "app/platform/mainqueue.h"
#include "app/platform/mainqueue_testutil.h"
#include "app/platform/paths.h"
#include "app/sessionrecords.h"
#include "bench/benchtable.h"
#include "talk/placefile/placefile.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

size_t kSize = size_t{1} << 30;
const uint32_t kClient = 77;
// The main queue must not stop for longer than this while a file moves:
// the window would stop answering.
const int64_t kStallGoalMs = 100;
const double kTimeGoal = 1.25;

// Nanoseconds the calling thread has waited for a processor while ready to
// run; 0 when the system does not say.
int64_t RunQueueWaitNs() {
  std::ifstream in("/proc/thread-self/schedstat");
  long long running = 0, waiting = 0;
  if (!(in >> running >> waiting))
    return 0;
  return waiting;
}

// The longest gap between two runs of a routine that the main queue should
// run every 10 ms. The time the scheduler kept the main thread waiting for a
// processor is the machine's load (other programs), not a stall of the
// application's, and is not counted.
class Heartbeat {
 public:
  void Start() {
    last_ = std::chrono::steady_clock::now();
    lastWaitNs_ = RunQueueWaitNs();
    Beat();
  }
  void Stop() { alive_.reset(); }
  int64_t LongestGapMs() const { return longest_; }

 private:
  void Beat() {
    std::weak_ptr<bool> alive = alive_;
    rkapp::MainQueue::Get().AsyncAfter(10, [this, alive] {
      if (alive.expired())
        return;
      auto now = std::chrono::steady_clock::now();
      int64_t waitNs = RunQueueWaitNs();
      int64_t gap = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count() -
                    10 - (waitNs - lastWaitNs_) / 1000000;
      lastWaitNs_ = waitNs;
      longest_ = std::max(longest_, gap);
      last_ = now;
      Beat();
    });
  }
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::chrono::steady_clock::time_point last_;
  int64_t longest_ = 0, lastWaitNs_ = 0;
};

class QuietView : public FileManagerView, public ProgressView {
 public:
  void showWindow() override {}
  void closeWindow() override {}
  void setTitle(const std::string&) override {}
  void setUidLabel(const std::string&) override {}
  void setStatus(const std::string&) override {}
  void setMyPath(const std::string&) override {}
  void setPartnerPath(const std::string&) override {}
  void reloadMyself() override {}
  void reloadPartner() override {}
  int selectedPartnerRow() override { return 0; }
  int selectedMyselfRow() override { return row; }
  bool askFolderName(std::string*) override { return false; }
  bool confirmDelete(const std::string&) override { return false; }
  void showAlert(const std::string& m, const std::string& i) override {
    fprintf(stderr, "alert: %s / %s\n", m.c_str(), i.c_str());
    failed = true;
  }
  void setFileName(const std::string&) override {}
  void setLevel(double) override {}
  void setDeclare(const std::string&) override {}
  void setSendedCount(int) override {}
  void setWholeCount(int) override {}
  void setWholeSize(const std::string&) override {}
  void setSendedSize(const std::string&) override {}
  int row = 0;
  bool failed = false;
};

// The child: one transfer through the window's queue, started from the main
// queue as a click would be; the main thread sleeps until the queue has work,
// as under the application's event loop. argv: child, "get" or "put", port,
// local folder, remote folder, name, file for the main queue's longest stall
// (ms).
int Child(char** argv) {
  std::string direction = argv[2], local = argv[4], remote = argv[5], name = argv[6];
  std::string stallFile = argv[7];
  int port = atoi(argv[3]);
  rkapp::Defaults::standardUserDefaults().UseFile(local + "/../defaults-" + direction + ".json");
  auto manager = AppManager::Create();
  ConnectionManagerData* s = ConnectionManagerData::shareManager();
  s->fileuid = "9@bench/rk_m";
  s->fileToken = "T";
  s->rkvclientID = kClient;
  s->innerSrvPort = port;
  QuietView view;
  auto window = FileManagerWindowController::Create(manager.get(), &view, &view);
  window->setServerAdress(9);
  window->windowDidLoad();
  auto d = window->getCurrentFileManagerData();
  d->myselfPathString = local;
  d->partnerPathString = remote;
  Json::Value row(Json::objectValue);
  row["name"] = name;
  row["type"] = "file";
  if (direction == "get") {
    d->partnerTableArray = {row};
  } else {
    window->myselfTableRefreshPressed();
    for (size_t i = 0; i < d->myselfTableArray.size(); ++i)
      if (d->myselfTableArray[i]["name"].asString() == name)
        view.row = static_cast<int>(i);
  }
  bool started = false;
  Heartbeat beat;
  beat.Start();
  rkapp::MainQueue::Get().Async([&] {
    if (direction == "get")
      window->downloadFile();
    else
      window->uploadFile();
    started = true;
  });
  bool done = rkapp::RunMainQueueUntil(
      [&] { return started && !d->isDownloading && !window->downloadRequest()->running(); },
      5 * 60 * 1000);
  beat.Stop();
  rkapp::MainQueue::Get().RunPending();
  window->windowShouldClose();
  std::ofstream(stallFile) << beat.LongestGapMs() << "\n";
  return !done || view.failed || d->isDownloading ? 1 : 0;
}

struct Run {
  double seconds = -1;
  double unflushedSeconds = -1;  // curl's download only: before its flush
  long peakKb = 0;
  int64_t stallMs = -1;  // the application's only
};

// Where a finished download is flushed and named, as the application does
// with its own: from the name curl wrote to the name it is checked under.
struct Flush {
  std::string written, final;
};

// Runs argv to its end; wall time and the child's peak resident memory.
// The disk is brought up to date first, so that no run pays for writing
// back what an earlier one left in the page cache. With a flush, the time
// runs on until its file is on the disk under its final name; the time at
// the child's end is then the unflushed one.
Run Spawn(const std::vector<std::string>& args, const Flush* flush = nullptr) {
  sync();
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[0], argv.data());
    _exit(127);
  }
  Run r;
  int status = 0;
  struct rusage usage;
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid)
    return r;
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  double s = seconds();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return r;
  if (flush != nullptr) {
    int fd = open(flush->written.c_str(), O_WRONLY | O_CLOEXEC);
    int error = 0;
    bool placed = fd >= 0 && talk_base::PlaceFile(fd, flush->written, flush->final,
                                                  talk_base::kPlaceNoReplace, &error);
    if (fd >= 0)
      close(fd);
    if (!placed) {
      fprintf(stderr, "cannot flush %s: %s\n", flush->written.c_str(),
              strerror(fd < 0 ? errno : error));
      return r;
    }
    r.unflushedSeconds = s;
    s = seconds();
  }
  r.seconds = s;
  r.peakKb = usage.ru_maxrss;
  return r;
}

bool SameSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kSize;
}

// One direction: the two commands and the file each leaves behind.
struct Way {
  std::vector<std::string> app, curl;
  std::string appOutput, curlOutput;
  std::string stallFile;  // where the application's child leaves its stall
  std::string curlWritten;  // a download: the name curl writes, flushed into curlOutput
};

// One round of a direction: an untimed curl transfer, then the timed pair
// in the round's order. Each copy goes as soon as it is checked: a few of
// them at once would take a lot of disk. False when the application's copy
// is not whole.
bool RunWay(const Way& way, bool appFirst, Run* app, Run* curl) {
  Flush flush{way.curlWritten, way.curlOutput};
  Spawn(way.curl);
  unlink(way.curlWritten.c_str());
  unlink(way.curlOutput.c_str());
  bool whole = false;
  for (int turn = 0; turn < 2; ++turn) {
    if ((turn == 0) == appFirst) {
      unlink(way.stallFile.c_str());
      *app = Spawn(way.app);
      std::ifstream in(way.stallFile);
      long long ms = -1;
      if (app->seconds >= 0 && in >> ms)
        app->stallMs = ms;
      whole = SameSize(way.appOutput);
      unlink(way.appOutput.c_str());
    } else {
      *curl = Spawn(way.curl, way.curlWritten.empty() ? nullptr : &flush);
      unlink(way.curlWritten.c_str());
      unlink(way.curlOutput.c_str());
    }
  }
  return whole;
}

// The application's time over curl's, or -1 for a time not measured.
double Ratio(double app, double curl) {
  return app < 0 || curl <= 0 ? -1 : app / curl;
}

void Print(const char* what, const char* first, const Run& app, const Run& curl) {
  double mb = kSize / 1048576.0;
  printf("%-8s %-12s application %6.2f s %7.1f MB/s peak %5.1f MB stall %3lld ms | curl %6.2f s"
         " %7.1f MB/s (unflushed %6s s) peak %5.1f MB | time ratio %.2f (unflushed %4s)\n",
         what, first, app.seconds, mb / app.seconds, app.peakKb / 1024.0,
         static_cast<long long>(app.stallMs), curl.seconds, mb / curl.seconds,
         rkbench::Figure(curl.unflushedSeconds, "%.2f").c_str(), curl.peakKb / 1024.0,
         Ratio(app.seconds, curl.seconds),
         rkbench::Figure(Ratio(app.seconds, curl.unflushedSeconds), "%.2f").c_str());
}

// One direction over all rounds.
struct Series {
  std::vector<Run> app, curl;
};

void Summary(const char* what, const Series& s) {
  std::vector<double> app, curl, curlUnflushed;
  long appPeak = 0, curlPeak = 0;
  int64_t stall = 0;
  for (const Run& r : s.app) {
    app.push_back(r.seconds);
    appPeak = std::max(appPeak, r.peakKb);
    stall = std::max(stall, r.stallMs);
  }
  for (const Run& r : s.curl) {
    curl.push_back(r.seconds);
    curlUnflushed.push_back(r.unflushedSeconds);
    curlPeak = std::max(curlPeak, r.peakKb);
  }
  double appBest = *std::min_element(app.begin(), app.end());
  double curlBest = *std::min_element(curl.begin(), curl.end());
  double appMedian = rkbench::Median(app), curlMedian = rkbench::Median(curl);
  printf("%-8s best: application %6.2f s, curl %6.2f s, time ratio %.2f (goal at most %.2f: %s)"
         " | median: application %6.2f s, curl %6.2f s, ratio %.2f\n",
         what, appBest, curlBest, appBest / curlBest, kTimeGoal,
         appBest / curlBest <= kTimeGoal ? "met" : "NOT met", appMedian, curlMedian,
         appMedian / curlMedian);
  double unflushedBest = -1;
  for (double t : curlUnflushed)
    if (t >= 0 && (unflushedBest < 0 || t < unflushedBest))
      unflushedBest = t;
  if (unflushedBest >= 0) {
    double unflushedMedian = rkbench::Median(curlUnflushed);
    printf("%-8s curl unflushed: best %6.2f s, time ratio %.2f | median %6.2f s, ratio %.2f\n",
           what, unflushedBest, appBest / unflushedBest, unflushedMedian,
           appMedian / unflushedMedian);
  }
  printf("%-8s peak memory: application %5.1f MB, curl %5.1f MB, ratio %.2f | longest main-queue"
         " stall %lld ms (goal below %lld ms: %s)\n",
         what, appPeak / 1024.0, curlPeak / 1024.0,
         static_cast<double>(appPeak) / static_cast<double>(curlPeak),
         static_cast<long long>(stall), static_cast<long long>(kStallGoalMs),
         stall < kStallGoalMs ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 8 && std::string(argv[1]) == "child")
    return Child(argv);
  if (argc >= 2 && atol(argv[1]) > 0)
    kSize = static_cast<size_t>(atol(argv[1])) << 20;
  int rounds = argc >= 3 && atoi(argv[2]) > 0 ? atoi(argv[2]) : 4;
  rktest::SetDirsFromProgram();
  char tmpl[] = "/tmp/rk-filebench-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string far = dir + "/far", local = dir + "/local", curlDir = dir + "/curl";
  for (const auto& d : {far, local, curlDir})
    rkapp::MakeDirectories(d);
  {
    std::ofstream out(far + "/big.bin", std::ios::binary);
    std::string chunk(1 << 20, 'q');
    for (size_t i = 0; i < kSize / chunk.size(); ++i)
      out << chunk;
    std::ofstream up(local + "/up.bin", std::ios::binary);
    for (size_t i = 0; i < kSize / chunk.size(); ++i)
      up << chunk;
  }
  rktest::PeerProcess server;
  if (!server.Start({"python3", rktest::SourceDir() + "/app/FileManager/fileserver_standin_testutil.py",
                     far, std::to_string(kClient)})) {
    fprintf(stderr, "cannot start the file server stand-in\n");
    return 1;
  }
  std::string line = server.ReadLine(60000);
  if (line.rfind("port ", 0) != 0) {
    fprintf(stderr, "file server stand-in did not start\n");
    return 1;
  }
  std::string port = line.substr(5);
  int p = atoi(port.c_str());
  std::string self = argv[0];

  std::string stallFile = dir + "/stall";
  Way getWay{{self, "child", "get", port, local, "/", "big.bin", stallFile},
             {"curl", "-sS", "-f", "-o", curlDir + "/big.bin.part",
              TransferUrl(true, p, kClient, "/big.bin")},
             local + "/big.bin", curlDir + "/big.bin", stallFile, curlDir + "/big.bin.part"};
  Way putWay{{self, "child", "put", port, local, "/in", "up.bin", stallFile},
             {"curl", "-sS", "-f", "-o", "/dev/null", "-T", local + "/up.bin",
              TransferUrl(false, p, kClient, "/in/curl.bin")},
             far + "/in/up.bin", far + "/in/curl.bin", stallFile, ""};
  Series get, put;
  bool ok = true;
  for (int round = 0; round < rounds && ok; ++round) {
    bool appFirst = round % 2 == 0;
    const char* first = appFirst ? "(app first)" : "(curl first)";
    Run appGet, curlGet, appPut, curlPut;
    bool appGetOk = RunWay(getWay, appFirst, &appGet, &curlGet);
    bool appPutOk = RunWay(putWay, appFirst, &appPut, &curlPut);
    if (!appGetOk || !appPutOk || appGet.seconds < 0 || curlGet.seconds < 0 ||
        appPut.seconds < 0 || curlPut.seconds < 0) {
      fprintf(stderr, "a transfer failed (application get %d put %d)\n", appGetOk, appPutOk);
      ok = false;
      break;
    }
    if (round == 0)
      printf("%zu MB over loopback through the file server stand-in, %d rounds:\n",
             kSize >> 20, rounds);
    Print("download", first, appGet, curlGet);
    Print("upload", first, appPut, curlPut);
    fflush(stdout);
    get.app.push_back(appGet);
    get.curl.push_back(curlGet);
    put.app.push_back(appPut);
    put.curl.push_back(curlPut);
  }
  if (ok) {
    Summary("download", get);
    Summary("upload", put);
  }
  std::string cleanup = "rm -rf '" + dir + "'";
  return system(cleanup.c_str()) == 0 && ok ? 0 : 1;
}
