// ctest-labels: threads
// File bodies through open descriptors, against the stand-in of the far
// side's file server: a download is written to its file on the
// connection's thread and reported only as counts on the main queue, an
// upload is read from its file as it is sent, a file that cannot take the
// body fails the request, a file shorter than announced stops it, and
// cancel in the middle of a body leaves no event behind.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform/mainqueue.h"
#include "app/platform/mainqueue_testutil.h"
#include "app/platform/paths.h"
#include "app/platform/urlloader.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace rkapp {
namespace {

const char kClient[] = "5";

class FileRecorder : public URLConnectionDelegate {
 public:
  void didReceiveResponse(int status) override { this->status = status; }
  void didReceiveData(const std::string& bytes) override { inMemory += bytes.size(); }
  void didWriteData(int64_t n) override {
    EXPECT_GE(n, written);  // counts only grow
    written = n;
    ++writeEvents;
  }
  void didSendBodyData(int64_t s, int64_t total) override {
    sent = s;
    this->total = total;
  }
  void didFinishLoading() override { end = "finished"; }
  void didFailWithError(const std::string&) override { end = "failed"; }
  void didFailWriting(int error) override { end = "write failed " + std::to_string(error); }

  int status = 0;
  size_t inMemory = 0;
  int64_t written = -1, sent = 0, total = 0;
  int writeEvents = 0;
  std::string end;
};

std::string Pattern(size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i)
    s[i] = static_cast<char>((i * 2654435761u) >> 13);
  return s;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class FileBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    MainQueue::Get().Reset();
    ASSERT_NE("", tmp_.path());
    far_ = tmp_.path() + "far";
    MakeDirectories(far_);
    ASSERT_TRUE(server_.Start({"python3",
                               rktest::SourceDir() + "/app/FileManager/fileserver_standin_testutil.py",
                               far_, kClient}));
    std::string line = server_.ReadLine(60000);
    ASSERT_EQ(0u, line.rfind("port ", 0)) << line;
    port_ = line.substr(5);
  }
  void TearDown() override { MainQueue::Get().Reset(); }
  // Runs the request to its end; its connection is gone on return.
  void Load(const URLRequest& request, FileRecorder* r) {
    auto c = URLConnection::Start(request, r);
    EXPECT_TRUE(RunMainQueueUntil([&] { return !r->end.empty(); }, 60000));
  }
  std::string Url(const std::string& route, const std::string& path) {
    return "http://127.0.0.1:" + port_ + route + "?auth=" + Md5Hex(kClient + path) +
           "&path=" + path;
  }

  rktest::TempFolder tmp_{"rkapp-urlfiles"};
  std::string far_, port_;
  rktest::PeerProcess server_;
};

TEST_F(FileBodies, DownloadAndUploadThroughFiles) {
  const std::string body = Pattern(6 << 20);
  std::ofstream(far_ + "/get.bin", std::ios::binary) << body;

  std::string into;
  int out = CreateNewFileIn(tmp_.path() + ".", &into);
  ASSERT_GE(out, 0);
  FileRecorder down;
  URLRequest get;
  get.url = Url("/file/get", "/get.bin");
  get.outputFd = out;
  Load(get, &down);
  close(out);
  EXPECT_EQ("finished", down.end);
  EXPECT_EQ(200, down.status);
  EXPECT_EQ(0u, down.inMemory);
  EXPECT_EQ(static_cast<int64_t>(body.size()), down.written);
  EXPECT_TRUE(ReadAll(into) == body);

  int in = open(into.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(in, 0);
  FileRecorder up;
  URLRequest put;
  put.url = Url("/file/put", "/in/put.bin");
  put.method = "PUT";
  put.bodyFd = in;
  put.bodySize = static_cast<int64_t>(body.size());
  Load(put, &up);
  close(in);
  EXPECT_EQ("finished", up.end);
  EXPECT_EQ(200, up.status);
  EXPECT_EQ(static_cast<int64_t>(body.size()), up.sent);
  EXPECT_EQ(static_cast<int64_t>(body.size()), up.total);
  EXPECT_TRUE(ReadAll(far_ + "/in/put.bin") == body);
}

// A file that refuses the body, and a body file shorter than announced.
TEST_F(FileBodies, FilesThatFailStopTheRequest) {
  std::ofstream(far_ + "/get.bin", std::ios::binary) << Pattern(1 << 20);
  std::string path = tmp_.path() + "readonly";
  std::ofstream(path) << "x";
  int readOnly = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(readOnly, 0);
  FileRecorder down;
  URLRequest get;
  get.url = Url("/file/get", "/get.bin");
  get.outputFd = readOnly;
  Load(get, &down);
  EXPECT_EQ("write failed " + std::to_string(EBADF), down.end);

  FileRecorder up;
  URLRequest put;
  put.url = Url("/file/put", "/in/short.bin");
  put.method = "PUT";
  put.bodyFd = readOnly;  // one byte where a thousand are announced
  put.bodySize = 1000;
  Load(put, &up);
  close(readOnly);
  EXPECT_EQ("failed", up.end);
}

// The routine that finishes an output file runs off the main thread once
// the whole body is in the file, with the status, before the end is sent;
// its error is the request's write failure.
TEST_F(FileBodies, OutputIsFinishedOnTheConnectionsThread) {
  const std::string body = Pattern(3 << 20);
  std::ofstream(far_ + "/get.bin", std::ios::binary) << body;
  struct Row {
    std::string path;
    int result;
    int status;
    std::string end;
  } rows[] = {
      {"/get.bin", 0, 200, "finished"},
      {"/get.bin", EEXIST, 200, "write failed " + std::to_string(EEXIST)},
      {"/none.bin", 0, 404, "finished"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path + " " + std::to_string(row.result));
    std::string into;
    int out = CreateNewFileIn(tmp_.path() + ".", &into);
    ASSERT_GE(out, 0);
    FileRecorder down;
    URLRequest get;
    get.url = Url("/file/get", row.path);
    get.outputFd = out;
    std::thread::id ran_on;
    int seen_status = 0;
    off_t seen_size = -1;
    get.finishOutput = [&, out](int status) {
      ran_on = std::this_thread::get_id();
      seen_status = status;
      struct stat st;
      if (fstat(out, &st) == 0)
        seen_size = st.st_size;
      return row.result;
    };
    Load(get, &down);
    close(out);
    EXPECT_EQ(row.end, down.end);
    EXPECT_EQ(row.status, seen_status);
    EXPECT_NE(std::thread::id(), ran_on);
    EXPECT_NE(std::this_thread::get_id(), ran_on);
    if (row.status == 200) {
      EXPECT_EQ(static_cast<off_t>(body.size()), seen_size);
    }
  }
}

// Cancel while the body streams in: no event after it, the thread is gone
// when the connection is, and the file holds at most what had arrived.
TEST_F(FileBodies, CancelInTheMiddleOfABody) {
  const std::string body = Pattern(64 << 20);
  std::ofstream(far_ + "/big.bin", std::ios::binary) << body;
  std::string into;
  int out = CreateNewFileIn(tmp_.path() + ".", &into);
  ASSERT_GE(out, 0);
  FileRecorder down;
  URLRequest get;
  get.url = Url("/file/get", "/big.bin");
  get.outputFd = out;
  auto c = URLConnection::Start(get, &down);
  ASSERT_TRUE(RunMainQueueUntil([&] { return down.written > 0 || !down.end.empty(); }, 60000));
  c->cancel();
  c.reset();
  int events = down.writeEvents;
  std::string end = down.end;
  MainQueue::Get().RunPending();
  EXPECT_EQ(events, down.writeEvents);
  EXPECT_EQ(end, down.end);
  close(out);
  struct stat st;
  ASSERT_EQ(0, stat(into.c_str(), &st));
  EXPECT_LE(st.st_size, static_cast<off_t>(body.size()));
}

}  // namespace
}  // namespace rkapp
