// ctest-labels: threads realpeer
// Connection I/O, variables, cookies, URL decoding, MD5 and the password
// file, checked against md5sum and htdigest.

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>
#include <vector>
#include <mutex>
#include <string>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/tool_testutil.h"
#include "testsupport/latch.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace webserver {
namespace {

// mg_read gives the buffered body bytes first, then reads the rest from the
// socket, never more than Content-Length; without one it gives nothing.
TEST(WebServerIo, ReadBody) {
  // Each case sends head and first_piece together. It then waits until the handler's first mg_read
  // has returned, and only then sends second_piece, so the body arrives in two parts.
  struct Case {
    std::string head;
    std::string first_piece;  // sent with the head
    std::string second_piece;  // sent after the first read
    std::string expected;      // what the handler read in total
  } cases[] = {
      {"PUT /a HTTP/1.0\r\nContent-Length: 10\r\n\r\n", "abcd", "efghijXYZ",
       "abcdefghij"},
      {"PUT /a HTTP/1.0\r\n\r\n", "abcd", "", ""},
      {"PUT /a HTTP/1.0\r\nContent-Length: 3\r\n\r\n", "abcdef", "", "abc"},
      {"PUT /a HTTP/1.0\r\nContent-Length: 0\r\n\r\n", "", "", ""},
  };
  // Each case gets its own server, mutex and flags, so one case's state cannot carry into the
  // next.
  for (const Case& c : cases) {
    std::mutex mutex;
    std::condition_variable cv;
    bool first_read = false;
    std::string got;
    TestServer server;
    server.handler = [&](mg_event event, mg_connection* conn,
                         const mg_request_info*) -> void* {
      if (event != MG_EV_NEW_REQUEST) return nullptr;
      char buf[100];
      int n = mg_read(conn, buf, sizeof(buf));
      // mg_read returns 0 when there is no body to give, and n > 0 keeps a negative count out of
      // the string length.
      std::string all(buf, n > 0 ? n : 0);
      {
        std::lock_guard<std::mutex> lock(mutex);
        first_read = true;
        cv.notify_all();
      }
      while ((n = mg_read(conn, buf, sizeof(buf))) > 0) all.append(buf, n);
      {
        std::lock_guard<std::mutex> lock(mutex);
        got = all;
      }
      mg_printf(conn, "HTTP/1.0 200 OK\r\n\r\n");
      return conn;
    };
    ASSERT_TRUE(server.Start({}));
    int fd = ConnectLoopback(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.head + c.first_piece));
    {
      std::unique_lock<std::mutex> lock(mutex);
      // Waits up to 60 s for the handler's first read. This keeps the second piece from arriving
      // before that read has returned.
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60),
                              [&] { return first_read; }));
    }
    if (!c.second_piece.empty()) {
      ASSERT_TRUE(SendAll(fd, c.second_piece));
    }
    EXPECT_EQ(200, StatusOf(ReadAll(fd))) << c.head;
    close(fd);
    std::lock_guard<std::mutex> lock(mutex);
    // The worker writes got under the mutex before replying. Reading it under the same mutex after
    // the reply arrived sees the whole body.
    EXPECT_EQ(c.expected, got) << c.head;
  }
}

// mg_printf cuts at 1023 bytes and logs the cut with the first 200.
std::atomic<int> g_signals{0};
// Counts deliveries of SIGUSR1. It is atomic because the handler runs on the interrupted thread
// while the test thread polls the count.
void CountSignal(int) { ++g_signals; }

// A signal that interrupts a worker blocked on its connection neither ends
// the read early nor drops the rest of a reply: both go on where they were.
TEST(WebServerIo, SignalsDoNotCutTransfers) {
  // The test must see that a thread is blocked in a given system call before signalling it.
  // Kernels that do not show this skip the test.
  if (!rktest::CanSeeSystemCalls())
    GTEST_SKIP() << "this kernel does not show a thread's system call";
  struct sigaction act;
  memset(&act, 0, sizeof(act));
  act.sa_handler = &CountSignal;  // no SA_RESTART: the call gets EINTR
  ASSERT_EQ(0, sigaction(SIGUSR1, &act, nullptr));

  // Interrupts |blocked| three times, each time once it is back in one of
  // |calls|, then lets |finish| unblock it.
  auto interrupt = [](pthread_t thread, pid_t tid,
                      const std::vector<long>& calls) {
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(rktest::PollUntil([&] { return rktest::InCall(tid, calls); }));
      // before is read ahead of the kill, so the wait below sees this round's delivery and not an
      // earlier one.
      int before = g_signals;
      pthread_kill(thread, SIGUSR1);
      EXPECT_TRUE(rktest::PollUntil([&] { return g_signals > before; }));
    }
  };

  {
    SCOPED_TRACE("a read waiting for the body");
    int sv[2];
    // A connected pair of stream sockets: the blocked side uses sv[0], and the test drives sv[1].
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    std::promise<std::pair<pthread_t, pid_t>> started;
    int got = -2;
    char buf[16];
    std::thread reader([&] {
      // The thread's own handle and kernel id go back to the test. The handle is needed for
      // pthread_kill, and the id for looking at the thread's system call.
      started.set_value({pthread_self(), static_cast<pid_t>(gettid())});
      // With nothing to read, pull blocks in recv, which the test watches as recvfrom. got stays
      // -2 until pull returns.
      got = pull(nullptr, sv[0], nullptr, buf, sizeof(buf));
    });
    auto t = started.get_future().get();
    interrupt(t.first, t.second, {SYS_recvfrom});
    // Data arrives only after the three interrupts. A pull that gave up on EINTR would already
    // have returned a negative value, and got would not be 5.
    ASSERT_EQ(5, write(sv[1], "hello", 5));
    reader.join();
    EXPECT_EQ(5, got);
    close(sv[0]);
    close(sv[1]);
  }
  {
    SCOPED_TRACE("a reply larger than the socket takes at once");
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    // 4 MiB is more than the pair takes at once, so send blocks partway while nothing is reading
    // yet.
    const std::string body(4 << 20, 'x');
    std::promise<std::pair<pthread_t, pid_t>> started;
    int64_t sent = -2;
    std::thread writer([&] {
      started.set_value({pthread_self(), static_cast<pid_t>(gettid())});
      sent = push(nullptr, sv[0], nullptr, body.data(),
                  static_cast<int64_t>(body.size()));
      // Shutting the write side makes the reading loop below end with a 0 read.
      shutdown(sv[0], SHUT_WR);
    });
    auto t = started.get_future().get();
    interrupt(t.first, t.second, {SYS_sendto});
    size_t total = 0;
    char buf[65536];
    // Draining starts only after the interrupts, so each of them hit a send that was blocked.
    for (ssize_t n; (n = read(sv[1], buf, sizeof(buf))) > 0;) total += n;
    writer.join();
    // Both counts equal the full size only if each interrupted send was resumed rather than ending
    // push early.
    EXPECT_EQ(static_cast<int64_t>(body.size()), sent);
    EXPECT_EQ(body.size(), total);
    close(sv[0]);
    close(sv[1]);
  }
  // Restores the default action, so a later SIGUSR1 does not run CountSignal.
  signal(SIGUSR1, SIG_DFL);
}

// A 2000-character text goes through mg_printf's 1024-byte buffer. The reply holds exactly 1023
// bytes, and the log line shows the first 200 of them.
TEST(WebServerIo, PrintfTruncates) {
  TestServer server;
  std::string long_text(2000, 'x');
  server.handler = [&](mg_event event, mg_connection* conn,
                       const mg_request_info*) -> void* {
    if (event != MG_EV_NEW_REQUEST) return nullptr;
    mg_printf(conn, "%s", long_text.c_str());
    return conn;
  };
  ASSERT_TRUE(server.Start({}));
  std::string reply = Exchange(server.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(std::string(1023, 'x'), reply);
  EXPECT_TRUE(server.Logged("truncating vsnprintf buffer: [" +
                            std::string(200, 'x') + "]"));
}

TEST(WebServerIo, GetVar) {
  // result is the return value and value is what dst holds afterwards. Example: for "q=a+b%20c%zz"
  // the raw value has 10 bytes, fewer than 32. It decodes '+' and %20 to blanks and keeps %zz,
  // giving 8 bytes.
  struct Case {
    const char* data;
    const char* name;
    size_t dst_size;
    int result;
    const char* value;
  } cases[] = {
      {"a=1&b=2", "B", 16, 1, "2"},  // names compare without case
      {"a=1&b=2", "a", 16, 1, "1"},
      {"ab=1", "b", 16, -1, ""},      // only whole names
      {"x=1234567890", "x", 10, -1, ""},  // raw value must fit
      {"x=123456789", "x", 10, 9, "123456789"},
      {"q=a+b%20c%zz", "q", 32, 8, "a b c%zz"},  // form decoding
      {"q=", "q", 8, 0, ""},
      {"", "q", 8, -1, ""},
      {"a=1&&b=2&b=3", "b", 8, 1, "2"},  // the first one counts
  };
  for (const Case& c : cases) {
    char dst[64];
    // Filling dst with 'z' makes each case also check that a NUL was written, failed lookups
    // included.
    memset(dst, 'z', sizeof(dst));
    EXPECT_EQ(c.result, mg_get_var(c.data, strlen(c.data), c.name, dst,
                                   c.dst_size))
        << c.data << " " << c.name;
    EXPECT_STREQ(c.value, dst) << c.data << " " << c.name;
  }
}

TEST(WebServerIo, GetCookieAndHeader) {
  // Example: for "a=1234" with dst_size 5, the 4-byte value fits with its NUL, so the result is 5.
  // "a=12345" needs 6 bytes and gives -1.
  struct Case {
    const char* cookie;  // null: no Cookie header
    const char* name;
    size_t dst_size;
    int result;
    const char* value;
  } cases[] = {
      {nullptr, "a", 16, 0, ""},
      {"a=1; b=2", "a", 16, 2, "1"},
      {"a=1; b=2", "b", 16, 2, "2"},
      {"a=\"x y\"", "a", 16, 3, "\"x"},  // ends at the blank
      {"a=\"xy\"", "a", 16, 3, "xy"},    // quotes dropped
      {"ba=1; a=2", "a", 16, 2, "1"},    // a match inside another name
      {"a=1", "c", 16, -1, ""},
      {"a=12345", "a", 5, -1, ""},
      {"a=1234", "a", 5, 5, "1234"},
  };
  for (const Case& c : cases) {
    mg_connection conn;
    // Zeroing leaves header_count at 0, so the case without a cookie has no headers at all.
    memset(&conn, 0, sizeof(conn));
    char name0[] = "Cookie", name1[] = "cookie", other[] = "zzz";
    char value[64];
    snprintf(value, sizeof(value), "%s", c.cookie ? c.cookie : "");
    if (c.cookie != nullptr) {
      // Two headers, "Cookie" and "cookie", show that the lookup returns the first of two names
      // that are equal without case.
      conn.request_info.headers[0] = {name0, value};
      conn.request_info.headers[1] = {name1, other};
      conn.request_info.header_count = 2;
    }
    char dst[64] = "junk";
    EXPECT_EQ(c.result, mg_get_cookie(&conn, c.name, dst, c.dst_size))
        << (c.cookie ? c.cookie : "none");
    EXPECT_STREQ(c.value, dst) << (c.cookie ? c.cookie : "none");
    if (c.cookie != nullptr) {
      // Two headers of one name: the first is returned, any case.
      EXPECT_EQ(value, mg_get_header(&conn, "COOKIE"));
    }
  }
}

// dst_size 4 for "abcdef" lets 3 bytes and the NUL through. n must equal the stored string's
// length in every case.
TEST(WebServerIo, UrlDecode) {
  struct Case {
    const char* src;
    int form;
    size_t dst_size;
    const char* expected;
  } cases[] = {
      {"a%20b", 0, 32, "a b"},
      {"a%2Fb%2fc", 0, 32, "a/b/c"},
      {"a+b", 0, 32, "a+b"},
      {"a+b", 1, 32, "a b"},
      {"100%", 0, 32, "100%"},      // no digits behind
      {"%4", 0, 32, "%4"},
      {"%g1", 0, 32, "%g1"},
      {"abcdef", 0, 4, "abc"},      // cut to the destination
      {"%41%42", 0, 32, "AB"},
  };
  for (const Case& c : cases) {
    char dst[32];
    size_t n = url_decode(c.src, strlen(c.src), dst, c.dst_size, c.form);
    EXPECT_STREQ(c.expected, dst) << c.src;
    EXPECT_EQ(strlen(c.expected), n) << c.src;
  }
}

TEST(WebServerIo, NextOptionAndStrings) {
  vec val, eq;
  const char* list = "a=1,bb,c=";
  list = next_option(list, &val, &eq);
  EXPECT_EQ("a", std::string(val.ptr, val.len));
  EXPECT_EQ("1", std::string(eq.ptr, eq.len));
  list = next_option(list, &val, &eq);
  EXPECT_EQ("bb", std::string(val.ptr, val.len));
  EXPECT_EQ(0u, eq.len);
  // "c=" has an empty value, so eq.len is 0 even though '=' is present. The list pointer then
  // rests on the NUL, so the fourth call returns nullptr.
  list = next_option(list, &val, &eq);
  EXPECT_EQ("c", std::string(val.ptr, val.len));
  EXPECT_EQ(0u, eq.len);
  EXPECT_EQ(nullptr, next_option(list, &val, &eq));
  EXPECT_EQ(nullptr, next_option("", &val, nullptr));

  EXPECT_EQ(0, mg_strcasecmp("Keep-Alive", "keep-alive"));
  // "keep" and "keep-alive" differ where the NUL meets '-'.
  EXPECT_NE(0, mg_strcasecmp("keep", "keep-alive"));
  EXPECT_EQ(0, mg_strncasecmp("DIGEST x", "digest y", 7));
  EXPECT_EQ(0, mg_strncasecmp("a", "b", 0));
  char small[4];
  mg_strlcpy(small, "abcdef", sizeof(small));
  EXPECT_STREQ("abc", small);
}

// mg_md5 over several texts equals md5sum over their concatenation.
TEST(WebServerIo, Md5MatchesMd5sum) {
  RK_REQUIRE_PROGRAM("md5sum");
  // The 55- and 64-byte cases sit at MD5 padding edges. 55 bytes is the longest text whose padding
  // fits one 64-byte block, and 64 bytes fills a block exactly.
  struct Case {
    std::vector<std::string> parts;
  } cases[] = {
      {{}},
      {{"a", "b", "c"}},
      {{"user", ":", "realm", ":", "password"}},
      {{std::string(1000, 'q'), "tail"}},
      {{std::string(55, 'x')}},
      {{std::string(64, 'y')}},
  };
  for (const Case& c : cases) {
    char hash[33];
    std::string all;
    for (const auto& p : c.parts) all += p;
    // mg_md5 takes a fixed argument list, so the switch spells out each count the cases use. The
    // default branch serves the five-part case.
    switch (c.parts.size()) {
      case 0: mg_md5(hash, nullptr); break;
      case 1: mg_md5(hash, c.parts[0].c_str(), nullptr); break;
      case 2: mg_md5(hash, c.parts[0].c_str(), c.parts[1].c_str(), nullptr); break;
      case 3:
        mg_md5(hash, c.parts[0].c_str(), c.parts[1].c_str(), c.parts[2].c_str(),
               nullptr);
        break;
      default:
        mg_md5(hash, c.parts[0].c_str(), c.parts[1].c_str(), c.parts[2].c_str(),
               c.parts[3].c_str(), c.parts[4].c_str(), nullptr);
    }
    int status;
    // md5sum prints the hex digest followed by a file name, so only the first 32 characters are
    // compared.
    std::string out = talk_base::RunTool("md5sum", all, &status);
    ASSERT_EQ(0, status);
    EXPECT_EQ(out.substr(0, 32), std::string(hash)) << all.size();
  }
}

// The password file reads like htdigest's, line for line; an empty password
// removes the line; bad lines are dropped.
TEST(WebServerIo, PasswordFileMatchesHtdigest) {
  // Each entry is written two ways: by mg_modify_passwords_file and by htdigest. htdigest creates
  // its file on the first call (-c) and reads the password twice from standard input.
  RK_REQUIRE_PROGRAM("htdigest");
  rktest::TempFolder dir("rk_ws_pw");
  std::string ours = dir.path() + "ours";
  std::string theirs = dir.path() + "theirs";
  int status;
  struct Entry {
    const char* realm;
    const char* user;
    const char* password;
  } entries[] = {
      {"realm.test", "alice", "secret"},
      {"realm.test", "bob", "hunter2"},
      {"other.test", "alice", "elsewhere"},
      {"realm.test", "alice", "changed"},  // replaces her first line
  };
  bool first = true;
  for (const Entry& e : entries) {
    ASSERT_EQ(1, mg_modify_passwords_file(ours.c_str(), e.realm, e.user,
                                          e.password));
    std::string cmd = std::string("htdigest ") + (first ? "-c " : "") +
                      Quote(theirs) + " " + e.realm + " " + e.user;
    talk_base::RunTool(cmd, std::string(e.password) + "\n" + e.password + "\n",
                       &status);
    ASSERT_EQ(0, status);
    first = false;
  }
  // The fourth entry replaces alice's first realm.test line in both files, so the two files must
  // match byte for byte.
  EXPECT_EQ(ReadFile(theirs), ReadFile(ours));

  // Remove bob; blank and malformed lines go too.
  ASSERT_TRUE(WriteFile(ours, ReadFile(ours) + "\nnot a line\n"));
  ASSERT_EQ(1, mg_modify_passwords_file(ours.c_str(), "realm.test", "bob", ""));
  std::string text = ReadFile(ours);
  EXPECT_EQ(std::string::npos, text.find("bob"));
  EXPECT_EQ(std::string::npos, text.find("not a line"));
  EXPECT_NE(std::string::npos, text.find("alice:realm.test:"));
  // The remaining lines are alice's for realm.test and for other.test, hence two newlines.
  EXPECT_EQ(2, std::count(text.begin(), text.end(), '\n'));

  // A folder that cannot hold the temporary copy leaves the file alone.
  EXPECT_EQ(0, mg_modify_passwords_file("/nonexistent/dir/pw", "r", "u", "p"));
}

}  // namespace
}  // namespace webserver
