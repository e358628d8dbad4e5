// ctest-labels: realpeer
// The CGI, SSI and proxy handlers, in the build made for them only: shell
// CGI programs, include and exec tags, and forwarding to a local nginx.

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace webserver {
namespace {

static_assert(kExecHandlers, "this test belongs to the exec build");

bool WriteScript(const std::string& path, const std::string& text,
                 mode_t mode = 0755) {
  return WriteFile(path, text) && chmod(path.c_str(), mode) == 0;
}

class ExecTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path() + "www";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
  }
  bool Start() {
    return server_.Start({"document_root", root_, "authentication_domain",
                          "realm.test", "cgi_environment", "EXTRA=yes"});
  }
  rktest::TempFolder dir_{"rk_ws_exec"};
  std::string root_;
  TestServer server_;
};

// A shell CGI program: its Status and headers become the reply (reason
// always OK), its environment carries the request, POST bodies reach its
// input, and broken programs get 500.
TEST_F(ExecTree, CgiShellScripts) {
  ASSERT_TRUE(WriteScript(root_ + "/status.cgi",
                          "#!/bin/sh\nprintf 'Status: 404 Not Found\\r\\n"
                          "Content-Type: text/plain\\r\\n\\r\\nX'\n"));
  ASSERT_TRUE(WriteScript(
      root_ + "/env.cgi",
      "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
      "echo \"$REQUEST_METHOD|$QUERY_STRING|$HTTP_X_FORWARDED_FOR|$SCRIPT_NAME|"
      "$REQUEST_URI|$REMOTE_ADDR|$SERVER_NAME|$GATEWAY_INTERFACE|$EXTRA\"\n"
      "if [ -n \"$CONTENT_LENGTH\" ]; then head -c \"$CONTENT_LENGTH\"; fi\n"));
  ASSERT_TRUE(WriteScript(root_ + "/silent.cgi", "#!/bin/sh\nexit 0\n"));
  ASSERT_TRUE(WriteScript(root_ + "/big.cgi",
                          "#!/bin/sh\nhead -c 2000 /dev/zero | tr '\\0' a\n"));
  ASSERT_TRUE(WriteScript(root_ + "/stderr.cgi",
                          "#!/bin/sh\necho 'Content-Type: text/plain'\necho\n"
                          "echo oops >&2\n"));
  ASSERT_TRUE(Start());
  struct Case {
    std::string request;
    int status;
    std::string body;  // prefix; "" not checked
  } cases[] = {
      {"GET /status.cgi HTTP/1.0\r\n\r\n", 404, "X"},
      {"GET /env.cgi?a=%41+b HTTP/1.0\r\nX-Forwarded-For: 10.1.2.3\r\n\r\n", 200,
       "GET|a=%41+b|10.1.2.3|/env.cgi|/env.cgi|127.0.0.1|realm.test|CGI/1.1|yes\n"},
      {"POST /env.cgi HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", 200,
       "POST|||/env.cgi|/env.cgi|127.0.0.1|realm.test|CGI/1.1|yes\nhello"},
      {"POST /env.cgi HTTP/1.0\r\n\r\nhello", 411, ""},
      {"HEAD /env.cgi HTTP/1.0\r\n\r\n", 501, ""},
      {"GET /silent.cgi HTTP/1.0\r\n\r\n", 500,
       "Error 500: Internal Server Error\nCGI program sent malformed HTTP headers: []"},
      {"GET /big.cgi HTTP/1.0\r\n\r\n", 500, ""},
      {"GET /stderr.cgi HTTP/1.0\r\n\r\n", 200, "oops\n"},
  };
  for (const Case& c : cases) {
    std::string reply = Exchange(server_.port(), c.request);
    EXPECT_EQ(c.status, StatusOf(reply)) << c.request;
    if (!c.body.empty()) {
      EXPECT_EQ(0u, BodyOf(reply).find(c.body)) << reply;
    }
  }
  std::string reply = Exchange(server_.port(), "GET /status.cgi HTTP/1.0\r\n\r\n");
  EXPECT_EQ("HTTP/1.1 404 OK\r\nStatus: 404 Not Found\r\n"
            "Content-Type: text/plain\r\n\r\nX",
            reply);
}

// A program that never answers does not hold up a stop.
TEST_F(ExecTree, StopKillsHangingProgram) {
  // The program runs two minutes: a stop that waited for it instead of
  // killing it misses the bound below, which leaves a loaded sanitizer run
  // a minute for the kill and the joins.
  ASSERT_TRUE(WriteScript(root_ + "/hang.cgi", "#!/bin/sh\nexec sleep 120\n"));
  ASSERT_TRUE(Start());
  int fd = ConnectLoopback(server_.port(), 10000);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET /hang.cgi HTTP/1.0\r\n\r\n"));
  mg_context* ctx = server_.ctx();
  timespec deadline;
  clock_gettime(CLOCK_REALTIME, &deadline);
  deadline.tv_sec += 60;  // a hung run only: the program starts slowly under load
  auto running = [ctx] {
    for (int i = 0; i < ctx->busy_count; ++i) {
      if (ctx->busy_pids[i] > 0) return true;
    }
    return false;
  };
  pthread_mutex_lock(&ctx->lock);
  int rc = 0;
  while (rc == 0 && !running()) {
    rc = pthread_cond_timedwait(&ctx->queue_changed, &ctx->lock, &deadline);
  }
  bool started = running();
  pthread_mutex_unlock(&ctx->lock);
  ASSERT_TRUE(started);
  auto start = std::chrono::steady_clock::now();
  server_.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  close(fd);
}

// With an interpreter the program file is its one argument, run in the
// program's folder.
TEST_F(ExecTree, CgiInterpreter) {
  ASSERT_EQ(0, mkdir((root_ + "/sub").c_str(), 0755));
  ASSERT_TRUE(WriteScript(root_ + "/sub/plain.cgi",
                          "printf 'Content-Type: text/plain\\r\\n\\r\\n'\n"
                          "echo \"$0 $(basename \"$PWD\")\"\n",
                          0644));
  ASSERT_TRUE(server_.Start({"document_root", root_, "cgi_interpreter", "/bin/sh"}));
  EXPECT_EQ("plain.cgi sub\n",
            BodyOf(Exchange(server_.port(), "GET /sub/plain.cgi HTTP/1.0\r\n\r\n")));
}

// Include and exec tags are replaced; other tags and a lone "<" pass; an
// unknown command is logged and dropped; includes nest at most 11 levels.
TEST_F(ExecTree, ServerSideIncludes) {
  ASSERT_TRUE(WriteFile(root_ + "/inc.txt", "INC"));
  ASSERT_TRUE(WriteFile(
      root_ + "/page.shtml",
      "<b>bold</b> a < bcdef;<!--#include \"inc.txt\" -->|"
      "<!--#include virtual=\"inc.txt\" -->|<!--#exec \"echo hi\" -->|"
      "<!--#bogus -->|<!--#include nonsense -->|end"));
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(WriteFile(root_ + "/n" + std::to_string(i) + ".shtml",
                          "L" + std::to_string(i) + "<!--#include \"n" +
                              std::to_string(i + 1) + ".shtml\" -->"));
  }
  ASSERT_TRUE(Start());
  std::string reply = Exchange(server_.port(), "GET /page.shtml HTTP/1.0\r\n\r\n");
  EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n"
                           "Connection: close\r\n\r\n"));
  EXPECT_EQ("<b>bold</b> a < bcdef;INC|INC|hi\n|||end", BodyOf(reply));
  EXPECT_TRUE(server_.Logged("unknown SSI command: \"<!--#bogus -->\""));
  EXPECT_TRUE(server_.Logged("Bad SSI #include: [ nonsense -->]"));

  reply = Exchange(server_.port(), "GET /n0.shtml HTTP/1.0\r\n\r\n");
  EXPECT_EQ("L0L1L2L3L4L5L6L7L8L9L10", BodyOf(reply));
  EXPECT_TRUE(server_.Logged("SSI #include level is too deep"));
}

// On a proxy port an absolute URI is forwarded to its host (here a local
// nginx) and the answer relayed; a plain path gets no answer; CONNECT
// without a certificate is refused with a log line.
TEST_F(ExecTree, ProxyToNginx) {
  RK_REQUIRE_PROGRAM("nginx");
  talk_base::NginxPeer nginx;
  ASSERT_TRUE(nginx.WriteFile("a.txt", "from nginx"));
  ASSERT_TRUE(nginx.Start()) << nginx.Errors();
  int port = nginx.port();
  ASSERT_TRUE(server_.Start({"listening_ports", "127.0.0.1:0p"}));

  std::string target = "127.0.0.1:" + std::to_string(port);
  std::string reply = Exchange(server_.port(),
                               "GET http://" + target + "/a.txt HTTP/1.1\r\nHost: " +
                                   target + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(200, StatusOf(reply)) << reply;
  EXPECT_EQ("from nginx", BodyOf(reply));
  EXPECT_NE(std::string::npos, HeaderOf(reply, "Server").find("nginx"));

  reply = Exchange(server_.port(), "GET " + target + "/missing HTTP/1.0\r\n\r\n");
  EXPECT_EQ(404, StatusOf(reply));

  EXPECT_EQ("", Exchange(server_.port(), "GET /a.txt HTTP/1.1\r\n\r\n"));
  EXPECT_EQ("", Exchange(server_.port(), "CONNECT " + target + " HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(server_.Logged("mg_connect: SSL is not initialized"));
}

TEST(WebServerExec, ParseUrl) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* path;  // what follows the consumed part
  } cases[] = {
      {"http://10.0.0.1:8080/a", "10.0.0.1", 8080, "/a"},
      {"10.0.0.1:443", "10.0.0.1", 443, ""},
      {"http://10.0.0.1/a", "10.0.0.1", 80, "/a"},
      {"https://host.test/x/y", "host.test", 80, "/x/y"},
      {"host.test/x", "host.test", 80, "/x"},
  };
  for (const Case& c : cases) {
    char host[1025] = "";
    int port = 0;
    int n = parse_url(c.url, host, &port);
    ASSERT_GT(n, 0) << c.url;
    EXPECT_STREQ(c.host, host) << c.url;
    EXPECT_EQ(c.port, port) << c.url;
    EXPECT_STREQ(c.path, c.url + n) << c.url;
  }
  vec v = {"3128p", 5};
  struct socket so;
  EXPECT_EQ(1, parse_port_string(&v, &so));
  EXPECT_EQ(1, so.proxy);
}

}  // namespace
}  // namespace webserver
