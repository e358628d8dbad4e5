// The file manager's transfers against curl: a download and an upload of
// 1 GB (or the MB count given) through the application's transfer code (the file-manager window's queue
// and its HTTP transfer object, over the fake client library) and through
// curl, both against the same local stand-in of the far side's file server
// on loopback, in one run. Each transfer runs in a child process of its own,
// so the peak resident memory of each is its own. Prints seconds, MB/s and
// peak memory of both and the ratios application / curl.
//
//   build/release/bench/filetransfer_bench [MB]

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app/FileManager/filemanagerwindowcontroller.h"
#include "app/appmanager.h"
#include "app/platform/defaults.h"
#include "app/platform/mainqueue.h"
#include "app/platform/paths.h"
#include "app/sessionrecords.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

size_t kSize = size_t{1} << 30;
const uint32_t kClient = 77;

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

// The child: one transfer through the window's queue. argv: child, "get" or
// "put", port, local folder, remote folder, name.
int Child(char** argv) {
  std::string direction = argv[2], local = argv[4], remote = argv[5], name = argv[6];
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
    window->downloadFile();
  } else {
    window->myselfTableRefreshPressed();
    for (size_t i = 0; i < d->myselfTableArray.size(); ++i)
      if (d->myselfTableArray[i]["name"].asString() == name)
        view.row = static_cast<int>(i);
    window->uploadFile();
  }
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while ((d->isDownloading || window->downloadRequest()->running()) &&
         std::chrono::steady_clock::now() < end) {
    rkapp::MainQueue::Get().RunPending();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  rkapp::MainQueue::Get().RunPending();
  window->windowShouldClose();
  return view.failed || d->isDownloading ? 1 : 0;
}

struct Run {
  double seconds = -1;
  long peakKb = 0;
};

// Runs argv to its end; wall time and the child's peak resident memory.
// The disk is brought up to date first, so that no run pays for writing
// back what an earlier one left in the page cache.
Run Spawn(const std::vector<std::string>& args) {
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
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    r.seconds = s;
    r.peakKb = usage.ru_maxrss;
  }
  return r;
}

bool SameSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) == kSize;
}

void Print(const char* what, const Run& app, const Run& curl) {
  double mb = kSize / 1048576.0;
  printf("%-8s application %6.2f s %7.1f MB/s peak %7.1f MB | curl %6.2f s %7.1f MB/s peak %7.1f MB"
         " | time ratio %.2f, memory ratio %.2f\n",
         what, app.seconds, mb / app.seconds, app.peakKb / 1024.0, curl.seconds,
         mb / curl.seconds, curl.peakKb / 1024.0, app.seconds / curl.seconds,
         static_cast<double>(app.peakKb) / static_cast<double>(curl.peakKb));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 7 && std::string(argv[1]) == "child")
    return Child(argv);
  if (argc >= 2 && atol(argv[1]) > 0)
    kSize = static_cast<size_t>(atol(argv[1])) << 20;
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

  // Each copy goes as soon as it is checked: a few of them at once would
  // take a lot of disk.
  Run appGet = Spawn({self, "child", "get", port, local, "/", "big.bin"});
  bool appGetOk = SameSize(local + "/big.bin");
  unlink((local + "/big.bin").c_str());
  Run curlGet = Spawn({"curl", "-sS", "-f", "-o", curlDir + "/big.bin",
                       TransferUrl(true, p, kClient, "/big.bin")});
  unlink((curlDir + "/big.bin").c_str());
  Run appPut = Spawn({self, "child", "put", port, local, "/in", "up.bin"});
  bool appPutOk = SameSize(far + "/in/up.bin");
  unlink((far + "/in/up.bin").c_str());
  Run curlPut = Spawn({"curl", "-sS", "-f", "-o", "/dev/null", "-T", local + "/up.bin",
                       TransferUrl(false, p, kClient, "/in/curl.bin")});
  unlink((far + "/in/curl.bin").c_str());
  if (!appGetOk || !appPutOk || appGet.seconds < 0 || curlGet.seconds < 0 || appPut.seconds < 0 ||
      curlPut.seconds < 0) {
    fprintf(stderr, "a transfer failed (application get %d put %d)\n", appGetOk, appPutOk);
    return 1;
  }
  printf("%zu MB over loopback through the file server stand-in, one run:\n", kSize >> 20);
  Print("download", appGet, curlGet);
  Print("upload", appPut, curlPut);
  std::string cleanup = "rm -rf '" + dir + "'";
  return system(cleanup.c_str()) == 0 ? 0 : 1;
}
