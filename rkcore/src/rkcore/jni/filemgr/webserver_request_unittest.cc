// ctest-labels: threads realpeer
// Reading, parsing, normalising and dispatching requests; the access list
// and port entries; keep-alive; Digest authorization; listings, index files,
// conditional requests and the access log.

#include "rkcore/src/rkcore/jni/filemgr/webserver.h"

#include <arpa/inet.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <string>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_internal.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/tool_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace webserver {
namespace {

// Get builds a bare HTTP/1.0 GET and appends the closing blank line itself, so each extra header
// passed in must already end in CRLF. For example, Get(p, "/a", "X: y\r\n") sends "GET /a
// HTTP/1.0\r\nX: y\r\n\r\n".
std::string Get(int port, const std::string& uri,
                const std::string& headers = "") {
  return Exchange(port, "GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
}

// get_request_len returns the head's length up to and including the blank line, 0 while the head
// is incomplete, and -1 for bytes it refuses. For example, "GET / HTTP/1.0" is 14 bytes; adding
// CRLF CRLF gives 18, and LF LF gives 16. A body after the blank line is never counted. A tab
// refuses an unfinished head but not a finished one, and an embedded zero byte refuses the head.
TEST(WebServerParse, RequestLength) {
  struct Case {
    std::string bytes;
    int expected;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", 18},
      {"GET / HTTP/1.0\n\n", 16},
      {"GET / HTTP/1.0\n\r\n", 17},
      {"GET / HTTP/1.0\r\n\r\nbody", 18},
      {"GET / HTTP/1.0\r\n", 0},
      {"GET / HTTP/1.0\r\n\r", 0},  // CR LF CR is not yet the end
      {"G", 0},
      {"", 0},
      {"GET / HTTP/1.0\r\nA: b\tc\r\n\r\n", 26},  // a tab, but complete
      {"GET / HTTP/1.0\r\nA: b\tc\r\n", -1},      // a tab and no end yet
      {"GET /\xc3\xa9 HTTP/1.0\r\n\r\n", 20},     // high bytes are fine
      {std::string("GET /\0 HTTP/1.0\r\n", 17), -1},
  };
  // The length passed is the string's size rather than strlen, so the zero-byte case reaches the
  // function with its NUL inside the counted bytes.
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected,
              get_request_len(c.bytes.data(), static_cast<int>(c.bytes.size())))
        << c.bytes;
  }
}

// parse_http_request splits the head in place and returns 1 or 0. The fields are checked even on
// failure to show how far it got. A refused method or version leaves the version with its "HTTP/"
// prefix, while "GET / 1.1" fails for lack of that prefix. Leading line ends and blanks are
// skipped. HTTP/2.0 passes here and is only refused later by the server with 505.
TEST(WebServerParse, RequestLine) {
  struct Case {
    const char* head;
    int ok;
    const char* method;
    const char* uri;
    const char* version;
    int headers;
  } cases[] = {
      {"GET /a?b HTTP/1.1\r\nHost: x\r\nAccept: y", 1, "GET", "/a?b", "1.1", 2},
      {"\r\n  PUT /f HTTP/1.0", 1, "PUT", "/f", "1.0", 0},
      {"get / HTTP/1.1", 0, "get", "/", "HTTP/1.1", 0},
      {"OPTIONS / HTTP/1.1", 0, "OPTIONS", "/", "HTTP/1.1", 0},
      {"GET / 1.1", 0, "GET", "/", "1.1", 0},
      {"GET / HTTP/2.0", 1, "GET", "/", "2.0", 0},
      {"CONNECT host:443 HTTP/1.1", 1, "CONNECT", "host:443", "1.1", 0},
      {"DELETE /x HTTP/1.1\r\nA:  spaced  \r\n", 1, "DELETE", "/x", "1.1", 1},
  };
  for (const Case& c : cases) {
    // The head is copied into writable memory because the parser writes terminators into it. Every
    // case fits in 255 bytes, so snprintf never cuts one.
    char buf[256];
    snprintf(buf, sizeof(buf), "%s", c.head);
    mg_request_info ri;
    memset(&ri, 0, sizeof(ri));
    EXPECT_EQ(c.ok, parse_http_request(buf, &ri)) << c.head;
    EXPECT_STREQ(c.method, ri.method) << c.head;
    EXPECT_STREQ(c.uri, ri.uri) << c.head;
    EXPECT_STREQ(c.version, ri.version) << c.head;
    EXPECT_EQ(c.headers, ri.header_count) << c.head;
  }
  // Leading blanks of a header value are dropped and trailing ones kept. A last header with no
  // line end, "B:1", still counts.
  char buf[] = "GET / HTTP/1.1\r\nA:  spaced  \r\nB:1";
  mg_request_info ri;
  memset(&ri, 0, sizeof(ri));
  ASSERT_EQ(1, parse_http_request(buf, &ri));
  EXPECT_STREQ("spaced  ", ri.headers[0].value);  // trailing blanks stay
  EXPECT_STREQ("1", ri.headers[1].value);
  // Only "*" on its own is accepted among these. Neither a bare name nor "*" followed by more text
  // is accepted.
  EXPECT_EQ(1, is_valid_uri("*"));
  EXPECT_EQ(0, is_valid_uri("x"));
  EXPECT_EQ(0, is_valid_uri("*x"));
}

// With '"' as the delimiter, a blank as the separator to skip and a backslash as the escape, the
// escaped quote becomes a literal '"'. The token ends at the first plain quote, and the pointer
// moves past the following blank to "rest". A lone trailing backslash is dropped and the token
// ends at the string's end.
TEST(WebServerParse, SkipQuoted) {
  char text[] = "a\\\"b\" rest";
  char* p = text;
  EXPECT_STREQ("a\"b", skip_quoted(&p, "\"", " ", '\\'));
  EXPECT_STREQ("rest", p);
  char tail[] = "abc\\";
  p = tail;
  EXPECT_STREQ("abc", skip_quoted(&p, "\"", " ", '\\'));
}

// Runs of slashes in the input collapse, and a ".." run straight after a separator is removed
// while its separator stays. That removal can leave a new double slash, for example "/a/../b"
// gives "/a//b". Single dots and dots inside a name are left alone, and a backslash counts as a
// separator.
TEST(WebServerParse, Normalise) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a//b", "/a/b"},
      {"/../etc", "//etc"},
      {"/a/../b", "/a//b"},
      {"/a/./b", "/a/./b"},
      {"/....//x", "//x"},
      {"/\\..\\x", "/\\x"},
      {"/..", "/"},
      {"/a..b/c", "/a..b/c"},
  };
  for (const Case& c : cases) {
    // Normalising works in place and only ever shortens the text, so the 64-byte copy is enough.
    char buf[64];
    snprintf(buf, sizeof(buf), "%s", c.in);
    remove_double_dots_and_double_slashes(buf);
    EXPECT_STREQ(c.out, buf) << c.in;
  }
}

TEST(WebServerParse, PortSpec) {
  struct Case {
    const char* entry;
    int ok;
    const char* address;
    int port;
    int tls;
  } cases[] = {
      {"8080", 1, "0.0.0.0", 8080, 0},
      {"127.0.0.1:8080", 1, "127.0.0.1", 8080, 0},
      {"8443s", 1, "0.0.0.0", 8443, 1},
      {"80,443s", 1, "0.0.0.0", 80, 0},
      {"8080x", 0, "", 0, 0},
      {"3128p", 0, "", 0, 0},  // proxy ports only with the exec handlers
      {"x", 0, "", 0, 0},
  };
  for (const Case& c : cases) {
    vec v = {c.entry, strlen(c.entry)};
    struct socket so;
    EXPECT_EQ(c.ok, parse_port_string(&v, &so)) << c.entry;
    // A failed parse leaves the socket unchecked, so nothing is read from it.
    if (!c.ok) continue;
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &so.local_address.address.sin_addr, addr, sizeof(addr));
    EXPECT_STREQ(c.address, addr) << c.entry;
    EXPECT_EQ(c.port, ntohs(so.local_address.address.sin_port)) << c.entry;
    EXPECT_EQ(c.tls, so.tls) << c.entry;
  }
}

TEST(WebServerParse, AccessList) {
  struct Case {
    const char* acl;  // null: no list
    const char* client;
    int result;
  } cases[] = {
      {nullptr, "10.0.0.1", 1},
      {"-0.0.0.0/0,+192.168.1.0/24", "192.168.1.5", 1},
      {"-0.0.0.0/0,+192.168.1.0/24", "10.0.0.1", 0},
      {"+10.0.0.1/8", "10.0.0.1", 0},  // unmasked rule address matches nobody
      {"+10.0.0.0/8", "10.200.0.1", 1},
      {"+127.0.0.1", "127.0.0.1", 1},
      {"+127.0.0.1", "127.0.0.2", 0},
      {"+0.0.0.0/0,-127.0.0.1", "127.0.0.1", 0},  // the last match decides
      {"+1.2.3.4/33", "1.2.3.4", -1},
      {"+1.2.3", "1.2.3.4", -1},
  };
  for (const Case& c : cases) {
    // Only the placeholder connection is zeroed and linked back to the context, and check_acl is
    // given the context and the client address. The list option points into the case table and is
    // set back to null after each call.
    mg_context ctx;
    memset(&ctx.placeholder, 0, sizeof(ctx.placeholder));
    ctx.placeholder.context = &ctx;
    ctx.options[ACCESS_CONTROL_LIST] = const_cast<char*>(c.acl);
    usa client;
    memset(&client, 0, sizeof(client));
    // inet_pton writes the address in network order. Family and port stay zero from the memset.
    inet_pton(AF_INET, c.client, &client.address.sin_addr);
    EXPECT_EQ(c.result, check_acl(&ctx, &client))
        << (c.acl ? c.acl : "none") << " " << c.client;
    ctx.options[ACCESS_CONTROL_LIST] = nullptr;
  }
}

// A refused client is closed without a byte and logged; an allowed one is
// served.
TEST(WebServerRequest, AccessListOnTheWire) {
  struct Case {
    const char* acl;
    bool allowed;
  } cases[] = {
      {"-0.0.0.0/0", false},
      {"-0.0.0.0/0,+127.0.0.0/8", true},
      {"+10.0.0.0/8", false},
  };
  for (const Case& c : cases) {
    TestServer server;
    ASSERT_TRUE(server.Start({"access_control_list", c.acl}));
    std::string reply = Exchange(server.port(), "GET /none HTTP/1.0\r\n\r\n");
    EXPECT_EQ(c.allowed ? 404 : 0, StatusOf(reply)) << c.acl;
    server.Stop();
    EXPECT_EQ(!c.allowed, server.Logged("accept_new_connection: 127.0.0.1 is not allowed "
                                        "to connect"))
        << c.acl;
  }
}

// A callback that claims an error event keeps the server's error reply
// (and its log line) from being sent.
TEST(WebServerRequest, ClaimedErrors) {
  // The handler claims only MG_EV_HTTP_ERROR by returning the connection. ri->status carries the
  // code it would have sent: 404 for a missing file and 400 for a lowercase method.
  TestServer server;
  server.handler = [](mg_event event, mg_connection* conn,
                      const mg_request_info* ri) -> void* {
    if (event != MG_EV_HTTP_ERROR) return nullptr;
    mg_printf(conn, "HTTP/1.0 %d Mine\r\n\r\nown page", ri->status);
    return conn;
  };
  ASSERT_TRUE(server.Start({}));
  EXPECT_EQ("HTTP/1.0 404 Mine\r\n\r\nown page",
            Exchange(server.port(), "GET /none HTTP/1.0\r\n\r\n"));
  EXPECT_EQ("HTTP/1.0 400 Mine\r\n\r\nown page",
            Exchange(server.port(), "get / HTTP/1.0\r\n\r\n"));
  EXPECT_FALSE(server.Logged("Error 404"));
}

// Heads in pieces, odd line ends, bad request lines, 70 headers and an
// oversized head, over a real connection.
TEST(WebServerRequest, ReadingAndErrors) {
  // The handler runs on a server thread, so the header count it records is atomic.
  // max_request_size of 2048 is what turns the 3000-byte head into 413.
  TestServer server;
  std::atomic<int> header_count{0};
  server.handler = [&](mg_event event, mg_connection* conn,
                       const mg_request_info* ri) -> void* {
    if (event != MG_EV_NEW_REQUEST) return nullptr;
    header_count = ri->header_count;
    mg_printf(conn, "HTTP/1.0 200 OK\r\n\r\n%s", ri->uri);
    return conn;
  };
  ASSERT_TRUE(server.Start({"max_request_size", "2048"}));
  std::string many = "GET /many HTTP/1.0\r\n";
  // The head has 70 headers, "H0: v" to "H69: v". That is 20 + 10×7 + 60×8 + 2 = 572 bytes, well
  // under 2048, so it is served, yet the handler sees only 64 of the headers.
  for (int i = 0; i < 70; ++i) many += "H" + std::to_string(i) + ": v\r\n";
  many += "\r\n";
  struct Case {
    std::string request;
    int status;  // 0: closed without a reply
    const char* body;
  } cases[] = {
      {"GET /lf HTTP/1.0\n\n", 200, "/lf"},
      {"GET /mixed HTTP/1.0\n\r\n", 200, "/mixed"},
      {"get / HTTP/1.1\r\n\r\n", 400, nullptr},
      {"OPTIONS / HTTP/1.1\r\n\r\n", 400, nullptr},
      {"GET / 1.1\r\n\r\n", 400, nullptr},
      {"GET x HTTP/1.1\r\n\r\n", 400, nullptr},
      {"GET / HTTP/2.0\r\n\r\n", 505, nullptr},
      {"GET /tab HTTP/1.0\r\nA: b\tc\r\n\r\n", 200, "/tab"},
      {"GET / HTTP/1.0\r\n" + std::string(3000, 'a'), 413, nullptr},
      {many, 200, "/many"},
  };
  for (const Case& c : cases) {
    std::string reply = Exchange(server.port(), c.request);
    EXPECT_EQ(c.status, StatusOf(reply)) << c.request.substr(0, 40);
    if (c.body != nullptr) {
      EXPECT_EQ(c.body, BodyOf(reply));
    }
  }
  // Only the last case the handler saw, "/many", is left in header_count, showing that the count
  // stops at 64.
  EXPECT_EQ(64, header_count.load());
  // The error body quotes the failed head, with the four line-end bytes shown as blanks inside the
  // brackets.
  EXPECT_EQ("Error 400: Bad Request\nCannot parse HTTP request: [get / HTTP/1.1    ]",
            BodyOf(Exchange(server.port(), "get / HTTP/1.1\r\n\r\n")));

  // A head in three pieces is assembled.
  int fd = ConnectLoopback(server.port());
  // The server keeps reading until the blank line arrives, so three sends still make one request
  // for "/pieces".
  ASSERT_GE(fd, 0);
  for (const char* piece : {"GET /pie", "ces HTTP/1.0\r\n", "\r\n"}) {
    ASSERT_TRUE(SendAll(fd, piece));
  }
  EXPECT_EQ("/pieces", BodyOf(ReadAll(fd)));
  close(fd);
  // A tab before the blank line has come ends the connection silently.
  fd = ConnectLoopback(server.port());
  // A tab in a head that has no blank line yet makes the length check return -1. The server closes
  // at once without a reply, even though the client has not finished.
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET / HTTP/1.0\r\nA: b\tc\r\n"));
  EXPECT_EQ("", ReadAll(fd));
  close(fd);
}

// The built-in handlers' dispatch over a document root.
class DocumentTree : public ::testing::Test {
 protected:
  // sentinel.txt sits beside the root, outside it, for the traversal test. "x?y" can be reached
  // only with an encoded '?'. The private folder gets a .htpasswd for user u with password p in
  // realm example.com.
  void SetUp() override {
    root_ = top_.path() + "root";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0755));
    ASSERT_TRUE(WriteFile(top_.path() + "sentinel.txt", "SENTINEL"));
    ASSERT_TRUE(WriteFile(root_ + "/file.txt", "hello"));
    ASSERT_TRUE(WriteFile(root_ + "/x?y", "question"));
    ASSERT_EQ(0, mkdir((root_ + "/dir").c_str(), 0755));
    ASSERT_TRUE(WriteFile(root_ + "/dir/index.htm", "index-htm"));
    ASSERT_EQ(0, mkdir((root_ + "/empty").c_str(), 0755));
    ASSERT_EQ(0, mkdir((root_ + "/private").c_str(), 0755));
    ASSERT_EQ(1, mg_modify_passwords_file((root_ + "/private/.htpasswd").c_str(),
                                          "example.com", "u", "p"));
    ASSERT_TRUE(WriteFile(root_ + "/private/f.txt", "private"));
  }
  // Options are a flat list of name, value pairs, and the root is always added last.
  bool Start(std::vector<std::string> options) {
    options.push_back("document_root");
    options.push_back(root_);
    return server_.Start(options);
  }
  // path() is joined without a separator, so it ends in one.
  rktest::TempFolder top_{"rk_ws_tree"};
  std::string root_;
  TestServer server_;
};

TEST_F(DocumentTree, Dispatch) {
  ASSERT_TRUE(Start({"enable_directory_listing", "no"}));
  struct Case {
    const char* request;
    int status;
    const char* body;  // null: not checked
    const char* location;
  } cases[] = {
      {"GET /file.txt HTTP/1.0", 200, "hello", ""},
      {"GET /file.txt?a=b HTTP/1.0", 200, "hello", ""},
      {"GET /x%3Fy HTTP/1.0", 200, "question", ""},
      {"GET /nothing HTTP/1.0", 404, "Error 404: Not Found\nFile not found", ""},
      {"GET /dir HTTP/1.0", 301, "", "/dir/"},
      {"GET /dir%2F HTTP/1.0", 200, "index-htm", ""},
      {"GET /dir/ HTTP/1.0", 200, "index-htm", ""},
      {"GET /empty/ HTTP/1.0", 403, "Error 403: Directory Listing Denied\nDirectory listing denied", ""},
      {"GET /dir/.htpasswd HTTP/1.0", 403, "Error 403: Forbidden\nAccess Forbidden", ""},
      {"GET /private/f.txt HTTP/1.0", 401, "", ""},  // its folder's .htpasswd
      {"GET /private/.htpasswd HTTP/1.0", 401, "", ""},
      {"PUT /new.txt HTTP/1.0\r\nContent-Length: 1", 401, "", ""},
      {"DELETE /file.txt HTTP/1.0", 401, "", ""},
      {"HEAD /file.txt HTTP/1.0", 200, "", ""},
      {"GET * HTTP/1.0", 404, nullptr, ""},
  };
  for (const Case& c : cases) {
    std::string reply =
        Exchange(server_.port(), std::string(c.request) + "\r\n\r\n");
    EXPECT_EQ(c.status, StatusOf(reply)) << c.request;
    if (c.body != nullptr) {
      EXPECT_EQ(c.body, BodyOf(reply)) << c.request;
    }
    // An empty expected location means the reply must carry no redirect target.
    EXPECT_EQ(c.location, HeaderOf(reply, "Location")) << c.request;
  }
  EXPECT_EQ(ReadFile(root_ + "/file.txt"), "hello");
}

// This build runs no program: CGI and SSI endings are plain files, and the
// option that names them changes nothing.
TEST_F(DocumentTree, NoExecHandlers) {
  // The script is made executable and the page holds an exec directive. Both bodies must come back
  // byte for byte, which shows that neither was run.
  ASSERT_TRUE(WriteFile(root_ + "/run.cgi", "#!/bin/sh\necho ran\n"));
  ASSERT_EQ(0, chmod((root_ + "/run.cgi").c_str(), 0755));
  ASSERT_TRUE(WriteFile(root_ + "/page.shtml", "<!--#exec \"echo ran\" -->"));
  ASSERT_TRUE(Start({"cgi_extensions", ".cgi", "ssi_extensions", ".shtml"}));
  EXPECT_EQ("#!/bin/sh\necho ran\n", BodyOf(Get(server_.port(), "/run.cgi")));
  EXPECT_EQ("<!--#exec \"echo ran\" -->", BodyOf(Get(server_.port(), "/page.shtml")));
}

// PUT and DELETE need the put/delete password file and valid credentials;
// DELETE answers with the error reply's 200 text.
TEST_F(DocumentTree, PutAndDelete) {
  RK_REQUIRE_PROGRAM("curl");
  // The password file lives outside the root and uses its own realm. That realm must match
  // authentication_domain for the digest to check.
  std::string pw = top_.path() + "putpw";
  ASSERT_EQ(1, mg_modify_passwords_file(pw.c_str(), "realm.test", "alice", "s3cret"));
  ASSERT_TRUE(Start({"put_delete_passwords_file", pw, "authentication_domain",
                     "realm.test"}));
  std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  std::string src = top_.path() + "src";
  ASSERT_TRUE(WriteFile(src, "uploaded"));
  int status;
  // -w prints only the status code, and -o discards the body. With -T, curl uploads the file with
  // PUT.
  auto curl = [&](const std::string& args) {
    return talk_base::RunTool("curl -s --max-time 20 -o /dev/null -w '%{http_code}' " + args,
                              "", &status);
  };
  EXPECT_EQ("401", curl("-T " + Quote(src) + " " + base + "/put.txt"));
  EXPECT_EQ("401", curl("--digest -u alice:wrong -T " + Quote(src) + " " + base + "/put.txt"));
  // Only the right password creates the file, with 201. A second DELETE of the now missing file
  // gives 500.
  EXPECT_EQ("201", curl("--digest -u alice:s3cret -T " + Quote(src) + " " + base + "/put.txt"));
  EXPECT_EQ("uploaded", ReadFile(root_ + "/put.txt"));
  EXPECT_EQ("200", curl("--digest -u alice:s3cret -X DELETE " + base + "/put.txt"));
  struct stat st;
  EXPECT_NE(0, stat((root_ + "/put.txt").c_str(), &st));
  EXPECT_EQ("500", curl("--digest -u alice:s3cret -X DELETE " + base + "/put.txt"));
}

// Traversal URIs, encoded or not, with slashes or backslashes, never reach a
// file outside the root.
TEST_F(DocumentTree, TraversalStaysInside) {
  // Each URI, once decoded and normalised, names a path inside the root that does not exist, so
  // the reply is 404. For example, "/%2e%2e/sentinel.txt" decodes to "/../sentinel.txt" and
  // normalises to "//sentinel.txt". --path-as-is makes curl send the dots as typed instead of
  // resolving them itself.
  ASSERT_TRUE(Start({}));
  const char* uris[] = {
      "/../sentinel.txt",
      "/%2e%2e/sentinel.txt",
      "/a/../../sentinel.txt",
      "/..%2fsentinel.txt",
      "/%2e%2e%5csentinel.txt",
      "/.%2e/sentinel.txt",
      "//../sentinel.txt",
      "/..\\sentinel.txt",
      "/dir/../../sentinel.txt",
      "/%2E%2E/%2E%2E/sentinel.txt",
      "/....//sentinel.txt",
  };
  for (const char* uri : uris) {
    std::string reply = Get(server_.port(), uri);
    EXPECT_EQ(std::string::npos, reply.find("SENTINEL")) << uri;
    EXPECT_EQ(404, StatusOf(reply)) << uri;
  }
  RK_REQUIRE_PROGRAM("curl");
  int status;
  std::string out = talk_base::RunTool(
      "curl -s --max-time 10 --path-as-is http://127.0.0.1:" +
          std::to_string(server_.port()) + "/../../sentinel.txt",
      "", &status);
  EXPECT_EQ(std::string::npos, out.find("SENTINEL"));
}

// Keep-alive: with it on, pipelined requests on one connection are all
// answered in order; with it off, one request per connection.
TEST_F(DocumentTree, KeepAlivePipelining) {
  // The second pipelined request asks for close, so the server ends the connection after answering
  // it and the exchange can finish. With keep-alive off, only the first request is answered.
  const std::string two =
      "GET /file.txt HTTP/1.1\r\n\r\nGET /x%3Fy HTTP/1.1\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* keep_alive;
    int replies;
  } cases[] = {{"yes", 2}, {"no", 1}};
  for (const Case& c : cases) {
    TestServer server;
    ASSERT_TRUE(server.Start({"document_root", root_, "enable_keep_alive", c.keep_alive}));
    std::string reply = Exchange(server.port(), two);
    size_t count = 0;
    // The search resumes one byte past each match, so each status line is counted once.
    for (size_t at = 0; (at = reply.find("HTTP/1.1 200 OK", at)) != std::string::npos; ++at) {
      count++;
    }
    EXPECT_EQ(static_cast<size_t>(c.replies), count) << c.keep_alive;
    EXPECT_NE(std::string::npos, reply.find("hello")) << c.keep_alive;
    EXPECT_EQ(c.replies == 2, reply.find("question") != std::string::npos);
  }
  // After a 400 on a kept connection the next request is read afresh.
  TestServer server;
  ASSERT_TRUE(server.Start({"document_root", root_, "enable_keep_alive", "yes"}));
  int fd = ConnectLoopback(server.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "GET x HTTP/1.1\r\nConnection: keep-alive\r\n\r\n"));
  std::string reply;
  char buf[4096];
  // The connection stays open after the 400, so reading until close would hang. The loop instead
  // stops once the error body's quoted head and its closing ']' have arrived.
  while (reply.find("[GET x HTTP/1.1") == std::string::npos ||
         reply.back() != ']') {
    int n = static_cast<int>(recv(fd, buf, sizeof(buf), 0));
    ASSERT_GT(n, 0) << reply;
    reply.append(buf, n);
  }
  EXPECT_EQ(400, StatusOf(reply));
  // A following HTTP/1.0 request closes after its reply, so ReadAll can end.
  ASSERT_TRUE(SendAll(fd, "GET /file.txt HTTP/1.0\r\n\r\n"));
  reply = ReadAll(fd);
  close(fd);
  EXPECT_EQ(200, StatusOf(reply));
  EXPECT_EQ("hello", BodyOf(reply));
}

// A folder's own .htpasswd guards it; with credentials it is listed, without
// the password file, which is never served.
TEST_F(DocumentTree, PerFolderPasswords) {
  RK_REQUIRE_PROGRAM("curl");
  ASSERT_TRUE(Start({}));
  std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  int status;
  // -w appends a blank and the code to the body, giving "private 200". When the body is unknown,
  // the code is taken from its last three characters.
  auto fetch = [&](const std::string& args) {
    return talk_base::RunTool("curl -s --max-time 10 -w ' %{http_code}' " + args, "",
                              &status);
  };
  EXPECT_EQ("private 200", fetch("--digest -u u:p " + base + "/private/f.txt"));
  std::string denied = fetch(base + "/private/f.txt");
  EXPECT_EQ("401", denied.substr(denied.size() - 3));
  std::string listing = fetch("--digest -u u:p " + base + "/private/");
  EXPECT_NE(std::string::npos, listing.find("f.txt"));
  // The listing shows f.txt but leaves out .htpasswd. A direct request for that file gets 403 even
  // with credentials.
  EXPECT_EQ(std::string::npos, listing.find("htpasswd"));
  std::string hidden = fetch("--digest -u u:p " + base + "/private/.htpasswd");
  EXPECT_EQ("403", hidden.substr(hidden.size() - 3));
}

// A port marked "s" speaks TLS with the certificate and key of
// ssl_certificate; the callback sees the TLS context and secure requests.
TEST_F(DocumentTree, TlsPort) {
  RK_REQUIRE_PROGRAM("openssl");
  RK_REQUIRE_PROGRAM("curl");
  std::string pem = top_.path() + "server.pem";
  int status;
  // openssl makes a self-signed certificate for CN localhost with an unencrypted key (-nodes). The
  // certificate is then appended to the key file, so ssl_certificate finds both in one file. curl
  // trusts that certificate and uses the name localhost to match the CN.
  talk_base::RunTool("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                     "-keyout " + Quote(pem) + " -out " + Quote(pem + ".crt") +
                         " && cat " + Quote(pem + ".crt") + " >> " + Quote(pem),
                     "", &status);
  ASSERT_EQ(0, status);
  std::atomic<int> tls_events{0};
  // secure starts at -1 so that an untouched value is told apart from 0.
  std::atomic<int> secure{-1};
  server_.handler = [&](mg_event event, mg_connection*,
                        const mg_request_info* ri) -> void* {
    if (event == MG_EV_TLS_CONTEXT) tls_events++;
    if (event == MG_EV_NEW_REQUEST) secure = ri->secure;
    return nullptr;
  };
  // Port 0 lets the system pick a free port, which server_.port() then reports. The TLS context
  // event is counted once by the time Start returns.
  ASSERT_TRUE(Start({"listening_ports", "127.0.0.1:0s", "ssl_certificate", pem}));
  EXPECT_EQ(1, tls_events.load());
  std::string body = talk_base::RunTool(
      "curl -s --max-time 10 --cacert " + Quote(pem + ".crt") +
          " https://localhost:" + std::to_string(server_.port()) + "/file.txt",
      "", &status);
  EXPECT_EQ(0, status);
  EXPECT_EQ("hello", body);
  EXPECT_EQ(1, secure.load());
  // Plain HTTP on the TLS port gets nothing back.
  EXPECT_EQ("", Get(server_.port(), "/file.txt"));
}

// protect_uri names the password file for URIs under a prefix; a file that
// cannot be opened is logged and the request passes.
TEST_F(DocumentTree, ProtectUri) {
  RK_REQUIRE_PROGRAM("curl");
  std::string pw = top_.path() + "protect";
  ASSERT_EQ(1, mg_modify_passwords_file(pw.c_str(), "example.com", "carol", "c"));
  // protect_uri is a comma list of prefix=file pairs. "/file" covers "/file.txt" and needs carol's
  // credentials. "/x" covers the decoded "/x?y" but names a missing file, so that request is
  // logged and passes.
  ASSERT_TRUE(Start({"protect_uri", "/file=" + pw + ",/x=" + top_.path() + "missing"}));
  std::string base = "http://127.0.0.1:" + std::to_string(server_.port());
  int status;
  auto code = [&](const std::string& args) {
    return talk_base::RunTool("curl -s --max-time 10 -o /dev/null -w '%{http_code}' " + args,
                              "", &status);
  };
  EXPECT_EQ("401", code(base + "/file.txt"));
  EXPECT_EQ("200", code("--digest -u carol:c " + base + "/file.txt"));
  EXPECT_EQ("200", code(base + "/x%3Fy"));
  EXPECT_TRUE(server_.Logged("check_authorization: cannot open " + top_.path() + "missing"));
  EXPECT_EQ("200", code(base + "/dir/"));  // outside every prefix
}

// Digest authorization with curl against a global password file.
TEST_F(DocumentTree, DigestWithCurl) {
  RK_REQUIRE_PROGRAM("curl");
  std::string pw = top_.path() + "global";
  ASSERT_EQ(1, mg_modify_passwords_file(pw.c_str(), "realm.test", "alice", "s3cret"));
  // The global file guards every URI. Basic credentials and a wrong user or password all get 401.
  ASSERT_TRUE(Start({"global_passwords_file", pw, "authentication_domain", "realm.test"}));
  std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/file.txt";
  struct Case {
    const char* auth;
    const char* code;
  } cases[] = {
      {"--digest -u alice:s3cret", "200"},
      {"--digest -u alice:wrong", "401"},
      {"--digest -u bob:s3cret", "401"},
      {"--basic -u alice:s3cret", "401"},
      {"", "401"},
  };
  int status;
  for (const Case& c : cases) {
    std::string code = talk_base::RunTool(
        std::string("curl -s --max-time 10 -o /dev/null -w '%{http_code}' ") + c.auth +
            " " + url,
        "", &status);
    EXPECT_EQ(c.code, code) << c.auth;
  }
  // Even a bare HTTP/1.0 request gets an HTTP/1.1 401 whose challenge offers qop auth, the domain
  // as realm, and a nonce.
  std::string challenge = Get(server_.port(), "/file.txt");
  EXPECT_EQ(0u, challenge.find("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: "
                               "Digest qop=\"auth\", realm=\"realm.test\", nonce=\""));
}

TEST(WebServerAuth, CheckPassword) {
  char ha1[33], ha2[33], good[33];
  // mg_md5 hashes its arguments joined, up to the nullptr, into 32 hex characters and a
  // terminator. ha1 hashes user:realm:password, ha2 hashes method:uri, and the response hashes
  // ha1:nonce:nc:cnonce:qop:ha2.
  mg_md5(ha1, "alice", ":", "realm", ":", "pw", nullptr);
  mg_md5(ha2, "GET", ":", "/f", nullptr);
  mg_md5(good, ha1, ":", "anynonce", ":", "00000001", ":", "cn", ":", "auth", ":",
         ha2, nullptr);
  std::string upper = good;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  struct Case {
    std::string response;
    const char* nonce;
    int ok;
  } cases[] = {
      {good, "anynonce", 1},
      {upper, "anynonce", 1},                    // case does not matter
      {std::string(good).substr(0, 31), "anynonce", 0},
      {good, "othernonce", 0},                   // the nonce is in the hash
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ok, check_password("GET", ha1, "/f", c.nonce, "00000001", "cn",
                                   "auth", c.response.c_str()))
        << c.response;
  }
  // A null nonce is refused outright, whatever the response.
  EXPECT_EQ(0, check_password("GET", ha1, "/f", nullptr, "1", "cn", "auth", good));
}

// The listing: parent row, folders first, then files in the asked order;
// column links flip; sizes; names encoded in links and escaped in text.
TEST_F(DocumentTree, Listing) {
  // Sizes are chosen to show the format: 1023 bytes prints as "1023" and 1536 as "1.5k". The name
  // with a blank, '#' and brackets tests link encoding, and "<i>.txt" tests escaping.
  std::string d = root_ + "/list";
  ASSERT_EQ(0, mkdir(d.c_str(), 0755));
  ASSERT_EQ(0, mkdir((d + "/zsub").c_str(), 0755));
  ASSERT_EQ(0, mkdir((d + "/asub").c_str(), 0755));
  ASSERT_TRUE(WriteFile(d + "/b.txt", std::string(1536, 'b')));
  ASSERT_TRUE(WriteFile(d + "/a b#(c).txt", std::string(1023, 'a')));
  ASSERT_TRUE(WriteFile(d + "/<i>.txt", "x"));
  ASSERT_TRUE(Start({}));

  // rows collects the link text of each table row, from "\">" to "</a>", so entries come back in
  // page order.
  auto rows = [&](const std::string& query) {
    std::string page = BodyOf(Get(server_.port(), "/list/" + query));
    std::vector<std::string> names;
    const std::string start = "<tr><td><a href=\"";
    for (size_t at = page.find(start); at != std::string::npos;
         at = page.find(start, at + 1)) {
      size_t open = page.find("\">", at + start.size());
      size_t close = page.find("</a>", open);
      if (open == std::string::npos || close == std::string::npos) break;
      names.push_back(page.substr(open + 2, close - open - 2));
    }
    return names;
  };
  typedef std::vector<std::string> Names;
  // By default, files sort by byte order of their names: '<' comes before 'a', which comes before
  // 'b'.
  EXPECT_EQ((Names{"Parent directory", "asub/", "zsub/", "&lt;i&gt;.txt",
                   "a b#(c).txt", "b.txt"}),
            rows(""));
  // Folders have no size order among themselves; files do.
  auto files_only = [](Names names) {
    EXPECT_EQ(6u, names.size());
    // Positions 1 and 2 are the two folders. They are sorted here because size order leaves their
    // order open.
    std::sort(names.begin() + 1, names.begin() + 3);
    EXPECT_EQ((Names{"asub/", "zsub/"}), Names(names.begin() + 1, names.begin() + 3));
    return Names(names.begin() + 3, names.end());
  };
  EXPECT_EQ((Names{"&lt;i&gt;.txt", "a b#(c).txt", "b.txt"}), files_only(rows("?s")));
  // Ascending size gives 1, 1023, 1536 bytes, and ?sd reverses it.
  EXPECT_EQ((Names{"b.txt", "a b#(c).txt", "&lt;i&gt;.txt"}), files_only(rows("?sd")));
  EXPECT_EQ((Names{"Parent directory", "zsub/", "asub/", "b.txt",
                   "a b#(c).txt", "&lt;i&gt;.txt"}),
            rows("?nd"));

  std::string page = Get(server_.port(), "/list/");
  EXPECT_EQ(0u, page.find("HTTP/1.1 200 OK\r\nConnection: close\r\n"
                          "Content-Type: text/html; charset=utf-8\r\n\r\n"));
  // Each column header links to the flipped order of its column. On the default page, Name offers
  // ?nd; on the ?nd page it offers ?na, and Modified offers ?da.
  EXPECT_NE(std::string::npos, page.find("<a href=\"?nd\">Name</a>"));
  EXPECT_NE(std::string::npos, page.find("<a href=\"?sd\">Size</a>"));
  // In links the blank becomes %20 and '#' becomes %23, while brackets stay. The visible text
  // keeps the raw name.
  EXPECT_NE(std::string::npos,
            page.find("<a href=\"/list/a%20b%23(c).txt\">a b#(c).txt</a>"));
  EXPECT_NE(std::string::npos, page.find("&nbsp;&nbsp;1023</td>"));
  EXPECT_NE(std::string::npos, page.find("&nbsp;&nbsp;1.5k</td>"));
  EXPECT_NE(std::string::npos, page.find("<a href=\"/list/asub/\">asub/</a>"));
  EXPECT_NE(std::string::npos, page.find("[DIRECTORY]"));
  EXPECT_EQ(std::string::npos, page.find("<i>"));
  std::string desc = Get(server_.port(), "/list/?nd");
  EXPECT_NE(std::string::npos, desc.find("<a href=\"?na\">Name</a>"));
  EXPECT_NE(std::string::npos, desc.find("<a href=\"?da\">Modified</a>"));
}

// Index files in their order, and none at all.
TEST_F(DocumentTree, IndexFiles) {
  // index.cgi is tried third and served as a plain file. An empty index list, or one naming no
  // existing file, lists the folder even where index.htm exists.
  ASSERT_TRUE(WriteFile(root_ + "/empty/index.cgi", "cgi-as-file"));
  struct Case {
    const char* index_files;
    const char* uri;
    int status;
    const char* body_start;
  } cases[] = {
      {"index.html,index.htm,index.cgi", "/dir/", 200, "index-htm"},
      {"index.html,index.htm,index.cgi", "/empty/", 200, "cgi-as-file"},
      {"", "/dir/", 200, "<html><head><title>Index of /dir/"},
      {"nothing.html", "/dir/", 200, "<html>"},
  };
  for (const Case& c : cases) {
    TestServer server;
    ASSERT_TRUE(server.Start({"document_root", root_, "index_files", c.index_files}));
    std::string reply = Get(server.port(), c.uri);
    EXPECT_EQ(c.status, StatusOf(reply)) << c.index_files;
    EXPECT_EQ(0u, BodyOf(reply).find(c.body_start)) << c.index_files;
  }
}

// If-Modified-Since: the file's own date gives 304, a second earlier the
// file; curl -z sends the header.
TEST_F(DocumentTree, IfModifiedSince) {
  std::string path = root_ + "/file.txt";
  // The file's modification time is set to a fixed value, so Last-Modified must parse back to
  // exactly it.
  struct utimbuf times = {1700000000, 1700000000};
  ASSERT_EQ(0, utime(path.c_str(), &times));
  // Local-time texts and values, made before any server thread runs.
  struct tm tm;
  time_t earlier = 1700000000 - 1;
  localtime_r(&earlier, &tm);
  char text[64];
  strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S %Z", &tm);
  struct tm y2k;
  // tm_mday stays 0 from the memset, and mktime normalises day 0 to the last day of the month
  // before. tm_isdst of -1 lets mktime decide daylight time.
  memset(&y2k, 0, sizeof(y2k));
  y2k.tm_year = 100;
  y2k.tm_isdst = -1;
  time_t y2k_time = mktime(&y2k);

  // Forms of the date, and text in no form (31 December 1999, local time).
  EXPECT_EQ(y2k_time, parse_date_string("yesterday"));
  // Slashes or dashes between the parts, a leading weekday, a trailing GMT, and a two-digit year
  // all give the same time here.
  EXPECT_EQ(parse_date_string("14/Nov/2023 22:13:20"),
            parse_date_string("14-Nov-2023 22:13:20"));
  EXPECT_EQ(parse_date_string("14 Nov 2023 22:13:20"),
            parse_date_string("Tue, 14 Nov 2023 22:13:20 GMT"));
  EXPECT_EQ(parse_date_string("14 Nov 23 22:13:20"),
            parse_date_string("14 Nov 2023 22:13:20"));

  ASSERT_TRUE(Start({}));
  std::string first = Get(server_.port(), "/file.txt");
  std::string last_modified = HeaderOf(first, "Last-Modified");
  ASSERT_FALSE(last_modified.empty());
  EXPECT_EQ(1700000000, parse_date_string(last_modified.c_str()));
  // A date equal to the file's time gives 304. The local-time text one second earlier gives the
  // full 200 reply.
  EXPECT_EQ(304, StatusOf(Get(server_.port(), "/file.txt",
                              "If-Modified-Since: " + last_modified + "\r\n")));
  EXPECT_EQ(200, StatusOf(Get(server_.port(), "/file.txt",
                              std::string("If-Modified-Since: ") + text + "\r\n")));

  RK_REQUIRE_PROGRAM("curl");
  int status;
  std::string url = "http://127.0.0.1:" + std::to_string(server_.port()) + "/file.txt";
  EXPECT_EQ("304", talk_base::RunTool("curl -s --max-time 10 -o /dev/null -w '%{http_code}' -z " +
                                          Quote(last_modified) + " " + url,
                                      "", &status));
  EXPECT_EQ("200", talk_base::RunTool("curl -s --max-time 10 -o /dev/null -w '%{http_code}' -z " +
                                          Quote(text) + " " + url,
                                      "", &status));
}

// One access-log line per answered request, in the common log format with
// referrer and agent.
TEST_F(DocumentTree, AccessLogFormat) {
  std::string log = top_.path() + "access.log";
  // The 400 for "bad" writes no line, so three lines are expected.
  ASSERT_TRUE(Start({"access_log_file", log}));
  Get(server_.port(), "/file.txt?q=1", "Referer: http://r/\r\nUser-Agent: tester\r\n");
  Get(server_.port(), "/nothing");
  Exchange(server_.port(), "GET / HTTP/2.0\r\n\r\n");
  Exchange(server_.port(), "bad\r\n\r\n");  // no line for a 400
  server_.Stop();
  std::string text = ReadFile(log);
  std::vector<std::string> got;
  std::istringstream lines(text);
  std::string l;
  while (std::getline(lines, l)) {
    char addr[16], user[64], date[64], method[16], uri[256], version[16];
    int status = 0, n = 0;
    long long sent = 0;
    // %n does not count as a conversion, so a full match returns 8. n then marks where the
    // referrer and agent begin.
    ASSERT_EQ(8, sscanf(l.c_str(), "%15s - %63s [%63[^]]] \"%15s %255s HTTP/%15[^\"]\" %d %lld%n",
                        addr, user, date, method, uri, version, &status, &sent, &n))
        << l;
    EXPECT_STREQ("127.0.0.1", addr);
    EXPECT_STREQ("-", user);
    int day, year, hour, minute, second;
    char month[4], zone[8];
    EXPECT_EQ(7, sscanf(date, "%2d/%3s/%4d:%2d:%2d:%2d %7s", &day, month, &year, &hour,
                        &minute, &second, zone))
        << date;
    // The date field has the form day/Mon/year:hh:mm:ss followed by a five-character zone.
    EXPECT_EQ(5u, strlen(zone)) << date;  // +hhmm
    got.push_back(std::string(method) + " " + uri + " " + version + " " +
                  std::to_string(status) + " " + std::to_string(sent) + l.substr(n));
  }
  // The logged URI has no query, and the byte count is the body size. For example, "Error 404: Not
  // Found\nFile not found" is 20 + 1 + 14 = 35 bytes. Missing referrer and agent are logged as
  // "-".
  std::vector<std::string> expected = {
      "GET /file.txt 1.0 200 5 \"http://r/\" \"tester\"",
      "GET /nothing 1.0 404 35 - -",
      "GET / 2.0 505 38 - -",
  };
  EXPECT_EQ(expected, got);
}

}  // namespace
}  // namespace webserver
