// ctest-labels: threads
// Options, start and stop, the master and worker threads and the socket
// queue, driven over loopback sockets.

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"

#include <string.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "talk/base/timeutils.h"
#include "testsupport/latch.h"

namespace webserver {
namespace {

// A gate that request handlers wait on until the test opens it. Its bounds
// catch a hung run only: a handler held longer than the test's work before
// Open (thirty connections under a sanitizer on a loaded machine) would be
// let through early and fail the test falsely.
class Gate {
 public:
  void Enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    inside_++;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(120), [this] { return open_; });
    inside_--;
    served_++;
    changed_.notify_all();
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  bool WaitInside(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return inside_ == n; });
  }
  bool WaitServed(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return served_ == n; });
  }
  int inside() {
    std::lock_guard<std::mutex> lock(mutex_);
    return inside_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int inside_ = 0;
  int served_ = 0;
};

// Waits (up to a minute, for a hung run only) until the queue holds n
// sockets and, when asked, the master waits for a free slot.
bool WaitQueue(mg_context* ctx, int n, bool producer_waiting) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  pthread_mutex_lock(&ctx->lock);
  int rc = 0;
  while (rc == 0 && !(ctx->sq_head - ctx->sq_tail == n &&
                      ctx->producer_waiting == (producer_waiting ? 1 : 0))) {
    rc = pthread_cond_timedwait(&ctx->queue_changed, &ctx->lock, &deadline);
  }
  bool ok = ctx->sq_head - ctx->sq_tail == n &&
            ctx->producer_waiting == (producer_waiting ? 1 : 0);
  pthread_mutex_unlock(&ctx->lock);
  return ok;
}

// Waits (up to a minute, for a hung run only) until some worker serves a
// client.
bool WaitBusy(mg_context* ctx) {
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;
  auto busy = [ctx] {
    for (int i = 0; i < ctx->busy_count; ++i) {
      if (ctx->busy_fds[i] != -1) return true;
    }
    return false;
  };
  pthread_mutex_lock(&ctx->lock);
  int rc = 0;
  while (rc == 0 && !busy()) {
    rc = pthread_cond_timedwait(&ctx->queue_changed, &ctx->lock, &deadline);
  }
  bool ok = busy();
  pthread_mutex_unlock(&ctx->lock);
  return ok;
}

const char kGet[] = "GET /x HTTP/1.0\r\n\r\n";

// Both names of an option reach the same row; unset options read as "";
// unknown names as null; the table holds 22 rows of three texts.
TEST(WebServerOptions, TableAndLookup) {
  const char** names = mg_get_valid_option_names();
  int rows = 0;
  while (names[rows * 3] != nullptr) rows++;
  EXPECT_EQ(22, rows);
  EXPECT_STREQ("3.0", mg_version());

  struct Case {
    const char* name;
    const char* expected;  // null: unknown name
  } cases[] = {
      {"num_threads", "3"},  // set below through its short name
      {"t", "3"},
      {"document_root", "."},
      {"enable_keep_alive", "no"},
      {"max_request_size", "16384"},
      {"index_files", "index.html,index.htm,index.cgi"},
      {"cgi_extensions", ".cgi,.pl,.php"},
      {"ssi_extensions", ".shtml,.shtm"},
      {"enable_directory_listing", "yes"},
      {"access_log_file", ""},
      {"run_as_user", ""},
      {"R", "realm.test"},
      {"no_such_option", nullptr},
      {"", nullptr},
  };
  TestServer server;
  ASSERT_TRUE(server.Start({"t", "1", "num_threads", "3",
                            "authentication_domain", "realm.test"}));
  for (const Case& c : cases) {
    const char* value = mg_get_option(server.ctx(), c.name);
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, value) << c.name;
    } else {
      ASSERT_NE(nullptr, value) << c.name;
      EXPECT_STREQ(c.expected, value) << c.name;
    }
  }
}

// Bad option lists and port entries fail the start with their message, and
// every port opened before the failure is free again.
TEST(WebServerOptions, StartFailures) {
  int free_port = 0;
  {
    TestServer probe;
    ASSERT_TRUE(probe.Start({}));
    free_port = probe.port();
  }
  std::string p = std::to_string(free_port);
  struct Case {
    std::vector<std::string> options;
    const char* message;
  } cases[] = {
      {{"bogus", "1"}, "Invalid option: bogus"},
      {{"listening_ports", "127.0.0.1:" + p + ",0s"},
       "Cannot add SSL socket, is -ssl_cert option set?"},
      {{"listening_ports", "127.0.0.1:" + p + ",8080x"},
       "invalid port spec. Expecting list of: [IP_ADDRESS:]PORT[s|p]"},
      {{"listening_ports", "127.0.0.1:" + p + ",3128p"},
       "invalid port spec"},  // no proxy ports in this build
      {{"access_control_list", "+1.2.3.4/33"}, "bad subnet mask: 33"},
      {{"access_control_list", "*1.2.3.4"}, "flag must be + or -"},
      {{"access_control_list", "+1.2.3.256"}, "bad ip address"},
      {{"access_control_list", "x"}, "subnet must be [+|-]x.x.x.x[/x]"},
      {{"run_as_user", "no_such_user_rk"}, "unknown user [no_such_user_rk]"},
      {{"ssl_certificate", "/nonexistent/cert.pem"}, "cannot open"},
  };
  for (const Case& c : cases) {
    TestServer server;
    EXPECT_FALSE(server.Start(c.options)) << c.message;
    EXPECT_TRUE(server.Logged(c.message)) << c.message;
  }
  // A null value and a missing global passwords file.
  const char* null_value[] = {"document_root", nullptr, nullptr};
  EXPECT_EQ(nullptr, mg_start(nullptr, nullptr, null_value));
  TestServer gpass;
  EXPECT_FALSE(gpass.Start({"global_passwords_file", "/nonexistent/pw"}));

  // The port of the failed starts is free again.
  TestServer again;
  EXPECT_TRUE(again.Start({"listening_ports", "127.0.0.1:" + p}));
  EXPECT_EQ(free_port, again.port());
  // And a second server on a taken port fails with the bind message.
  TestServer second;
  EXPECT_FALSE(second.Start({"listening_ports", "127.0.0.1:" + p}));
  EXPECT_TRUE(second.Logged("cannot bind to 127.0.0.1:" + p));
}

// Ten busy workers and twenty queued sockets: the master waits for a slot
// before it takes the next connection, and every client is served once the
// workers are free.
TEST(WebServerThreads, QueueCeiling) {
  Gate gate;
  TestServer server;
  server.handler = [&](mg_event event, mg_connection* conn,
                       const mg_request_info*) -> void* {
    if (event != MG_EV_NEW_REQUEST) return nullptr;
    gate.Enter();
    mg_printf(conn, "HTTP/1.0 200 OK\r\n\r\nok");
    return conn;
  };
  ASSERT_TRUE(server.Start({"num_threads", "10"}));
  std::vector<int> clients;
  for (int i = 0; i < 10; ++i) {
    int fd = ConnectLoopback(server.port(), 20000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, kGet));
    clients.push_back(fd);
  }
  ASSERT_TRUE(gate.WaitInside(10));
  for (int i = 0; i < 20; ++i) {
    int fd = ConnectLoopback(server.port(), 20000);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, kGet));
    clients.push_back(fd);
  }
  ASSERT_TRUE(WaitQueue(server.ctx(), 20, false));
  int extra = ConnectLoopback(server.port(), 20000);
  ASSERT_GE(extra, 0);
  ASSERT_TRUE(SendAll(extra, kGet));
  clients.push_back(extra);
  // The 31st is held by the master, not queued, and nobody else is served.
  ASSERT_TRUE(WaitQueue(server.ctx(), 20, true));
  EXPECT_EQ(10, gate.inside());

  gate.Open();
  ASSERT_TRUE(gate.WaitServed(31));
  for (int fd : clients) {
    EXPECT_EQ("ok", BodyOf(ReadAll(fd)));
    close(fd);
  }
}

// Without workers, twenty sockets are queued and never served; stopping
// closes them, so their clients see the end instead of hanging.
TEST(WebServerThreads, NoWorkers) {
  TestServer server;
  ASSERT_TRUE(server.Start({"num_threads", "0"}));
  std::vector<int> clients;
  for (int i = 0; i < 21; ++i) {
    int fd = ConnectLoopback(server.port(), 5000);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
  }
  ASSERT_TRUE(WaitQueue(server.ctx(), 20, true));
  server.Stop();
  for (int fd : clients) {
    EXPECT_EQ("", ReadAll(fd));
    close(fd);
  }
}

// A stop waits for no time-out: neither for the master's own wake-up nor,
// while a client that never sends a byte holds a worker, for that worker's
// read to time out. Both are lengthened here to 100 s, far past the bound,
// which only catches a stop that waited for one of them.
TEST(WebServerThreads, StopWaitsForNoTimeOut) {
  constexpr int kLongMs = 100000;
  struct Case {
    const char* name;
    bool silent_client;
  } cases[] = {{"idle", false}, {"silent client", true}};
  for (const Case& c : cases) {
    TestServer server;
    ASSERT_TRUE(server.Start({"num_threads", "2"}));
    server.ctx()->poll_ms.store(kLongMs);
    mg_set_io_timeout(server.ctx(), kLongMs);
    // A client accepted after the change: the master's select after it
    // waits the long period.
    int fd = ConnectLoopback(server.port(), 60000);
    ASSERT_GE(fd, 0);
    if (c.silent_client) {
      ASSERT_TRUE(WaitBusy(server.ctx()));  // a worker holds it
    } else {
      ASSERT_TRUE(SendAll(fd, "GET /nothing HTTP/1.0\r\n\r\n"));
      EXPECT_EQ(404, StatusOf(ReadAll(fd)));
    }
    const uint32 start = talk_base::Time();
    server.Stop();
    EXPECT_LT(talk_base::TimeSince(start), kLongMs / 2) << c.name;
    EXPECT_EQ("", ReadAll(fd)) << c.name;
    close(fd);
  }
}

// A client that goes silent loses its connection after the I/O time-out.
TEST(WebServerThreads, SilentClientTimesOut) {
  TestServer server;
  ASSERT_TRUE(server.Start({"num_threads", "1"}));
  mg_set_io_timeout(server.ctx(), 100);
  // The client's own reads give up only after the bound below: an empty read
  // within it is the server's close.
  int fd = ConnectLoopback(server.port(), 60000);
  ASSERT_GE(fd, 0);
  // Taken before the head goes out: the worker's last read begins after the
  // head arrived, so not before the time-out does the server close. The
  // bound catches only a time-out never set (the default's 30 s) or never
  // firing.
  const uint32 start = talk_base::Time();
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.1\r\n"));  // never finished
  EXPECT_EQ("", ReadAll(fd));  // the server closes it
  const int32 took_ms = talk_base::TimeSince(start);
  EXPECT_GE(took_ms, 100);
  EXPECT_LT(took_ms, 20000);
  close(fd);
  // The one worker is free again.
  std::string reply = Exchange(server.port(), "GET /nothing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(404, StatusOf(reply));
}

// Fifty start/stop cycles with a served request each leave no thread and no
// descriptor behind.
TEST(WebServerThreads, StartStopCyclesLeakNothing) {
  // One cycle first: the process's own helpers (a sanitizer's thread) are
  // started by then.
  {
    TestServer server;
    ASSERT_TRUE(server.Start({}));
    EXPECT_EQ(404, StatusOf(Exchange(server.port(), "GET /none HTTP/1.0\r\n\r\n")));
  }
  int fds = CountOpenFds();
  int threads = rktest::CountThreads();
  for (int i = 0; i < 50; ++i) {
    TestServer server;
    ASSERT_TRUE(server.Start({}));
    EXPECT_EQ(404, StatusOf(Exchange(server.port(), "GET /none HTTP/1.0\r\n\r\n")));
  }
  EXPECT_EQ(fds, CountOpenFds());
  EXPECT_EQ(threads, rktest::CountThreads());
}

// The error log file gets one formatted line per message the callback does
// not claim; claimed lines go nowhere else.
TEST(WebServerLog, ErrorLogFormat) {
  char dir[] = "/tmp/rk_ws_XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(dir));
  std::string log = std::string(dir) + "/error.log";
  TestServer server;
  ASSERT_TRUE(server.Start({"error_log_file", log, "document_root", dir}));
  EXPECT_EQ(404, StatusOf(Exchange(server.port(), "GET /missing HTTP/1.0\r\n\r\n")));
  server.Stop();
  std::string text = ReadFile(log);
  unsigned long when = 0;
  char rest[256] = "";
  ASSERT_EQ(2, sscanf(text.c_str(), "[%010lu] [error] [client 127.0.0.1] %255[^\n]",
                      &when, rest))
      << text;
  EXPECT_STREQ("GET /missing: Error 404: Not Found", rest);
  EXPECT_NEAR(static_cast<double>(time(nullptr)), static_cast<double>(when), 60);
  unlink(log.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace webserver
