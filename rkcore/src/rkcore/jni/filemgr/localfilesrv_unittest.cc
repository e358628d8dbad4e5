// ctest-labels: threads
#include "rkcore/src/rkcore/jni/filemgr/localfilesrv.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "talk/base/logcapture_testutil.h"
#include "testsupport/expectedassert.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/tempfolder.h"

namespace {

using webserver::BodyOf;
using webserver::Exchange;
using webserver::ReadFile;
using webserver::StatusOf;
using webserver::WriteFile;

struct Event {
  unsigned int id;
  std::string peer;
  int event;
  std::string text0;
  std::thread::id thread;
};

// A server for one session over a temporary machine root, recording the
// events its routes raise.
class LocalFileSrvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    saved_root_ = machine_root.Get();
    machine_root.Set(root_.path());
    srv_.reset(new CLocalFileSrv(
        77, "peer@rokva/rk_1", nullptr,
        [this](unsigned int id, const std::string& peer, int event,
               const std::string& t0, const std::string&) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back({id, peer, event, t0, std::this_thread::get_id()});
        }));
    ASSERT_EQ(0, srv_->StartWebSrv(0, port_));
    ASSERT_NE(0, port_);
  }
  void TearDown() override {
    srv_.reset();
    machine_root.Set(saved_root_);
  }
  std::string Get(const std::string& target, const std::string& method = "GET",
                  const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: x\r\n";
    if (method == "PUT")
      request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return Exchange(port_, request + "\r\n" + body);
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  rktest::TempFolder root_{"rk_lfs"};
  std::string saved_root_;
  std::unique_ptr<CLocalFileSrv> srv_;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<Event> events_;
};

TEST_F(LocalFileSrvTest, RoutesAnswerStatusOrNothing) {
  const std::string ok = "{\"ret\":0,\"msg\":\"Ok\"}";
  struct Case {
    std::string target;
    int status;  // 0: no byte at all
    std::string body;
  } cases[] = {
      {"/file/handshake?auth=x&path=%2F", 200, ok},
      {"/file/handshake", 200, ok},
      {"/file/terminate", 200, ok},
      {"/file/list?path=%2F", 0, ""},
      {"/file/enum?path=%2F", 0, ""},
      {"/file/delete?path=%2Fa", 0, ""},
      {"/file/rename?path=%2Fa&name=b", 0, ""},
      {"/file/create?path=%2F&name=b", 0, ""},
      {"/file/other", 0, ""},
      {"/", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    std::string reply = Get(c.target);
    if (c.status == 0) {
      EXPECT_EQ("", reply);
    } else {
      EXPECT_EQ(c.status, StatusOf(reply));
      EXPECT_EQ(c.body, BodyOf(reply));
      EXPECT_EQ("close", webserver::HeaderOf(reply, "Connection"));
    }
  }
  EXPECT_TRUE(events().empty());
}

// The `path` parameter as the routes decode it: the file looked up keeps
// "+", the event shows a blank; backslashes become slashes unless escaped.
TEST_F(LocalFileSrvTest, PathDecodingTable) {
  const std::string r = root_.path();
  ASSERT_TRUE(WriteFile(r + "a b.txt", "space"));
  ASSERT_TRUE(WriteFile(r + "a+b.txt", "plus"));
  ASSERT_TRUE(WriteFile(r + "path", "bare"));
  ASSERT_TRUE(WriteFile(r + "first", "first"));
  ASSERT_EQ(0, mkdir((r + "d").c_str(), 0700));
  ASSERT_TRUE(WriteFile(r + "d/x", "backslash"));
  struct Case {
    std::string query;
    int status;
    std::string body;
    std::string event_path;  // "" when no event is expected
  } cases[] = {
      {"path=%2Fa%20b.txt", 200, "space", r + "a b.txt"},
      {"path=a+b.txt", 200, "plus", r + "a b.txt"},
      {"path", 200, "bare", r + "path"},
      {"path=first&path=second", 200, "first", r + "first"},
      {"path=d\\x", 200, "backslash", r + "d/x"},
      {"path=%2F%2Fd%2F%2Fx", 200, "backslash", r + "d/x"},
      {"path=missing", 404, "", r + "missing"},
      {"", 404, "", r},  // the root is a folder
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    size_t before = events().size();
    std::string reply = Get("/file/get?" + c.query);
    EXPECT_EQ(c.status, StatusOf(reply));
    if (c.status == 200) {
      EXPECT_EQ(c.body, BodyOf(reply));
    }
    std::vector<Event> seen = events();
    if (c.status != 200) {
      EXPECT_EQ(before, seen.size());  // nothing was sent
      continue;
    }
    ASSERT_EQ(before + 1, seen.size());
    EXPECT_EQ(7, seen.back().event);
    EXPECT_EQ(c.event_path, seen.back().text0);
    EXPECT_EQ(77u, seen.back().id);
    EXPECT_EQ("peer@rokva/rk_1", seen.back().peer);
  }
}

TEST_F(LocalFileSrvTest, EscapedBackslashNamesTheDownload) {
  const std::string r = root_.path();
  ASSERT_TRUE(WriteFile(r + "dir\\name.txt", "kept"));
  std::string reply = Get("/file/get?path=dir%5Cname.txt");
  EXPECT_EQ(200, StatusOf(reply));
  EXPECT_EQ("kept", BodyOf(reply));
  EXPECT_NE("", webserver::HeaderOf(reply, "Content-disposition"));
}

TEST_F(LocalFileSrvTest, DataParameterAssertsOnceAndIsIgnored) {
  ASSERT_TRUE(WriteFile(root_.path() + "f", "body"));
  talk_base::LogCapture log(talk_base::LS_ERROR);
  rktest::ExpectedAssert expected("0");
  std::string reply = Get("/file/get?data=zz&path=f");
  EXPECT_EQ("body", BodyOf(reply));
  size_t count = 0;
  for (const std::string& line : log.lines())
    count += line.find("ASSERT FAILED") != std::string::npos;
  EXPECT_EQ(1u, count);
}

// Neither route may reach past the root: the sentinel beside it and the root
// itself stay as they were, and the answer is 404 with no event.
TEST_F(LocalFileSrvTest, DotComponentsAreRefused) {
  rktest::TempFolder outside("rk_lfs_out");
  ASSERT_TRUE(WriteFile(outside.path() + "sentinel", "secret"));
  ASSERT_TRUE(WriteFile(root_.path() + "inside", "in"));
  std::string up;
  // From the root to "/", then down to the sentinel.
  for (char c : root_.path())
    if (c == '/')
      up += "../";
  std::string rel = up + outside.path().substr(1) + "sentinel";
  std::string encoded;
  for (char c : rel)
    encoded += c == '.' ? std::string("%2E") : std::string(1, c);
  const std::string targets[] = {
      "/file/get?path=" + rel,
      "/file/get?path=" + encoded,
      "/file/get?path=..%5C..%5Cetc%5Cpasswd",
      "/file/get?path=.%2Finside",
      "/file/get?path=a%2F..%2Finside",
      "/file/put?path=" + rel,
      "/file/put?path=" + encoded,
      "/file/put?path=a%2F..%2F..%2Fescape",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    bool put = t.compare(0, 9, "/file/put") == 0;
    std::string reply = Get(t, put ? "PUT" : "GET", "overwritten");
    EXPECT_EQ(404, StatusOf(reply));
    EXPECT_EQ(std::string::npos, reply.find("secret"));
  }
  EXPECT_EQ("secret", ReadFile(outside.path() + "sentinel"));
  EXPECT_EQ("in", ReadFile(root_.path() + "inside"));
  EXPECT_TRUE(events().empty());
}

TEST_F(LocalFileSrvTest, PutStoresBodyAndReportsFromWorkerThread) {
  std::string body(300000, 'q');
  for (size_t i = 0; i < body.size(); ++i)
    body[i] = static_cast<char>('a' + i % 23);
  std::string reply = Get("/file/put?path=new%2Fsub%2Ff.bin", "PUT", body);
  EXPECT_EQ(201, StatusOf(reply)) << reply;  // created
  EXPECT_EQ(body, ReadFile(root_.path() + "new/sub/f.bin"));
  reply = Get("/file/get?path=new/sub/f.bin");
  EXPECT_EQ(body, BodyOf(reply));
  std::vector<Event> seen = events();
  ASSERT_EQ(2u, seen.size());
  EXPECT_EQ(8, seen[0].event);
  EXPECT_EQ(7, seen[1].event);
  EXPECT_EQ(root_.path() + "new/sub/f.bin", seen[0].text0);
  for (const Event& e : seen)
    EXPECT_NE(std::this_thread::get_id(), e.thread);
  // A get is not an upload.
  reply = Get("/file/put?path=g", "GET");
  EXPECT_EQ(501, StatusOf(reply));
}

// Events 7 and 8 mean that a whole file moved: a download the client breaks
// off, an upload shorter than announced, a refused request and a HEAD raise
// neither, and the cut upload leaves the file of that name as it was.
TEST_F(LocalFileSrvTest, CutTransfersRaiseNoEvent) {
  const std::string r = root_.path();
  ASSERT_TRUE(WriteFile(r + "up.bin", "old"));
  // Far more than the client's small receive buffer and the server's send
  // buffer hold together.
  ASSERT_TRUE(WriteFile(r + "big.bin", std::string(16u << 20, 'b')));

  // The download: the client reads a little, then resets the connection.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  int small = 4096;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  ASSERT_TRUE(webserver::SendAll(
      fd, "GET /file/get?path=big.bin HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(rktest::WaitReadable(fd, 60000));  // a hung server only
  char buf[1024];
  EXPECT_GT(recv(fd, buf, sizeof(buf), 0), 0);
  linger hard = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close(fd);

  // The upload: 1000 of 100000 announced bytes, then the client's end.
  fd = rktest::ConnectLoopback(port_, 10000);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(webserver::SendAll(
      fd, "PUT /file/put?path=up.bin HTTP/1.1\r\nContent-Length: 100000\r\n\r\n" +
              std::string(1000, 'n')));
  shutdown(fd, SHUT_WR);
  EXPECT_EQ(577, StatusOf(webserver::ReadAll(fd)));
  close(fd);

  EXPECT_EQ(404, StatusOf(Get("/file/get?path=none")));
  EXPECT_EQ(200, StatusOf(Get("/file/get?path=up.bin", "HEAD")));
  // Stopping waits for every worker: each transfer has ended by then.
  srv_->StopWebSrv();
  EXPECT_TRUE(events().empty());
  EXPECT_EQ("old", ReadFile(r + "up.bin"));
}

// A range of a file is not the file: a download of a part, or an upload
// that patches a part in, raises no event 7 or 8; a range that spans the
// whole file, and a plain request, do.
TEST_F(LocalFileSrvTest, OnlyWholeFilesRaiseEvents) {
  const std::string r = root_.path();
  const std::string content = std::string(500, 'a') + std::string(500, 'b');
  struct Case {
    const char* method;
    const char* header;  // a range header line, or ""
    std::string body;
    int status;
    int event;  // 0: none
    std::string after;  // the file's content afterwards
  } cases[] = {
      {"GET", "Range: bytes=100-199\r\n", "", 206, 0, content},
      {"GET", "Range: bytes=500-\r\n", "", 206, 0, content},
      {"GET", "Range: bytes=0-999\r\n", "", 206, 7, content},
      {"GET", "Range: bytes=0-\r\n", "", 206, 7, content},
      {"GET", "", "", 200, 7, content},
      {"PUT", "Content-Range: bytes=500-999\r\n", std::string(500, 'P'), 206,
       0, std::string(500, 'a') + std::string(500, 'P')},
      {"PUT", "Content-Range: bytes=0-\r\n", std::string(10, 'P'), 206, 0,
       std::string(10, 'P') + content.substr(10)},
      {"PUT", "Content-Range: bytes=0-\r\n", std::string(1000, 'W'), 206, 8,
       std::string(1000, 'W')},
      {"PUT", "", "new", 200, 8, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.header);
    ASSERT_TRUE(WriteFile(r + "f.bin", content));
    std::string request = std::string(c.method) +
                          " /file/" + (c.body.empty() && std::string(c.method) == "GET"
                                           ? "get"
                                           : "put") +
                          "?path=f.bin HTTP/1.1\r\nHost: x\r\n" + c.header;
    if (std::string(c.method) == "PUT")
      request += "Content-Length: " + std::to_string(c.body.size()) + "\r\n";
    std::string reply = Exchange(port_, request + "\r\n" + c.body);
    EXPECT_EQ(c.status, StatusOf(reply)) << reply;
    EXPECT_EQ(c.after, ReadFile(r + "f.bin"));
    // The event, if any, is raised before the reply's connection closes.
    std::vector<Event> seen = events();
    if (c.event == 0) {
      EXPECT_TRUE(seen.empty());
    } else {
      ASSERT_EQ(1u, seen.size());
      EXPECT_EQ(c.event, seen[0].event);
      EXPECT_EQ(r + "f.bin", seen[0].text0);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
}

TEST_F(LocalFileSrvTest, ListensOnLoopbackOnly) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  // Any local address other than 127.0.0.1 (loopback aliases included) must
  // be refused.
  addr.sin_addr.s_addr = htonl(0x7f000002);
  EXPECT_NE(0, connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
  close(fd);
}

// A listening socket on 127.0.0.1 at port (0: any), or -1.
int ListenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd, 4) != 0) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  return fd;
}

int PortOf(int fd) {
  sockaddr_in addr = {};
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// Three taken ports in a row, the first of them returned; the descriptors
// go to fds.
int TakeThreePorts(std::vector<int>& fds) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    int first = ListenOn(0);
    if (first < 0)
      return 0;
    int base = PortOf(first);
    int second = base < 65533 ? ListenOn(base + 1) : -1;
    int third = second >= 0 ? ListenOn(base + 2) : -1;
    if (third >= 0) {
      fds = {first, second, third};
      return base;
    }
    for (int fd : {first, second})
      if (fd >= 0)
        close(fd);
  }
  return 0;
}

TEST(LocalFileSrv, PortFallbackRestartAndWrap) {
  std::vector<int> fds;
  int base = TakeThreePorts(fds);
  ASSERT_NE(0, base);
  CLocalFileSrv srv(1, "p", nullptr);
  int out = -9;
  EXPECT_EQ(-1, srv.StartWebSrv(base, out));
  EXPECT_EQ(-9, out);
  EXPECT_FALSE(srv.Running());
  // Free the last of the three: the server falls back to it.
  close(fds[2]);
  EXPECT_EQ(0, srv.StartWebSrv(base, out));
  EXPECT_EQ(base + 2, out);
  int again = -7;
  EXPECT_EQ(1, srv.StartWebSrv(base, again));
  EXPECT_EQ(-7, again);
  EXPECT_EQ(0, srv.StopWebSrv());
  EXPECT_EQ(0, srv.StopWebSrv());
  EXPECT_FALSE(srv.Running());
  close(fds[0]);
  close(fds[1]);

  // Above 65535 the port wraps to its low 16 bits, and that is reported.
  int probe = ListenOn(0);
  ASSERT_GE(probe, 0);
  int free_port = PortOf(probe);
  close(probe);
  CLocalFileSrv wrap(2, "p", nullptr);
  EXPECT_EQ(0, wrap.StartWebSrv(free_port + 65536, out));
  EXPECT_EQ(free_port, out);
}

}  // namespace
