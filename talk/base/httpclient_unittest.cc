// ctest-labels: realpeer
// HttpClient against nginx, squid and scripted servers on loopback, and its
// disk cache over a temporary folder.
#include "talk/base/httpclient.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "talk/base/asyncsocket.h"
#include "talk/base/cryptstring.h"
#include "talk/base/diskcache.h"
#include "talk/base/netpeer_testutil.h"
#include "talk/base/nginx_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/socketfactory.h"
#include "talk/base/stream.h"
#include "talk/base/thread.h"
#include "talk/base/tool_testutil.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace talk_base {
namespace {

// The cast requires the current thread's socket server to be a PhysicalSocketServer; every
// loopback socket and wait loop in these tests uses it.
PhysicalSocketServer* Server() {
  return static_cast<PhysicalSocketServer*>(Thread::Current()->socketserver());
}

// Wraps plain text in a CryptString for the proxy password rows.
CryptString Secret(const std::string& text) {
  InsecureCryptStringImpl impl;
  impl.password() = text;
  return CryptString(impl);
}

// Requires the response document to be the MemoryStream each test sets; it returns "" when no
// document is set.
std::string Body(HttpResponseData& response) {
  MemoryStream* doc = static_cast<MemoryStream*>(response.document());
  if (!doc)
    return "";
  size_t size = 0;
  doc->GetSize(&size);
  return std::string(doc->GetBuffer(), size);
}

// Counts the streams a client asks for.
class CountingPool : public StreamPool {
 public:
  // Forwards both calls to the wrapped pool; requests counts every connection attempt, so retries
  // show as 2 and a fresh cache hit leaves it unchanged.
  explicit CountingPool(StreamPool* pool) : pool_(pool) {}
  StreamInterface* RequestConnectedStream(const SocketAddress& remote,
                                          int* err) override {
    ++requests;
    return pool_->RequestConnectedStream(remote, err);
  }
  void ReturnConnectedStream(StreamInterface* stream) override {
    pool_->ReturnConnectedStream(stream);
  }
  int requests = 0;

 private:
  StreamPool* pool_;
};

// Runs transactions and records their outcome.
class Runner : public sigslot::has_slots<> {
 public:
  // Both signals are connected here, before start, because start may signal completion from inside
  // itself.
  explicit Runner(HttpClient* client) : client_(client) {
    client->SignalHttpClientComplete.connect(this, &Runner::OnComplete);
    client->SignalHeaderAvailable.connect(this, &Runner::OnHeader);
  }
  // Starts and waits; the HttpError, or -1 when nothing came. poll runs on
  // every turn (a scripted server answers there).
  int Run(const std::function<void()>& poll = nullptr, int timeout = 10000) {
    // Cleared on each run, so a timeout reads -1 rather than the previous result.
    error = -1;
    done = false;
    client_->start();
    // poll runs inside the wait predicate, so a scripted server answers between turns of the loop.
    WaitFor(Server(), [&] {
      if (poll)
        poll();
      return done;
    }, timeout);
    return done ? error : -1;
  }
  bool done = false;
  int error = -1;
  bool has_body = false;
  size_t size = 0;

 private:
  void OnComplete(HttpClient*, int err) {
    done = true;
    error = err;
  }
  // Not reset by Run: without a header signal the values of an earlier run remain.
  void OnHeader(HttpClient*, bool body, size_t data_size) {
    has_body = body;
    size = data_size;
  }
  HttpClient* client_;
};

// A server that answers each complete request on each connection with the
// next scripted reply (and closes after it when the reply says so).
class ScriptedServer {
 public:
  struct Reply {
    std::string text;
    // Closes the connection right after sending this reply.
    bool close;
  };
  // Replies are used in order across all connections, not per connection.
  explicit ScriptedServer(std::vector<Reply> replies)
      : server_(Server(), false), replies_(std::move(replies)) {}
  SocketAddress address() const { return server_.address(); }
  size_t connections() const { return server_.count(); }

  // Answers what has arrived; called from the wait loop.
  void Poll() {
    // handled_[i] is the offset of the first unanswered byte on connection i.
    for (size_t i = 0; i < server_.count(); ++i) {
      if (handled_.size() <= i)
        handled_.push_back(0);
      std::string& in = server_.recorder(i)->received;
      while (true) {
        // A request is complete once its header block and Content-Length body bytes have arrived.
        // For "POST /f HTTP/1.1\r\n...Content-Length: 4\r\n\r\ndata" with the blank line at end,
        // it needs in.size() >= end+8.
        size_t end = in.find("\r\n\r\n", handled_[i]);
        if (end == std::string::npos)
          break;
        std::string head = in.substr(handled_[i], end + 4 - handled_[i]);
        size_t length = 0;
        size_t at = head.find("Content-Length: ");
        if (at != std::string::npos)
          length = strtoul(head.c_str() + at + 16, nullptr, 10);
        if (in.size() < end + 4 + length)
          break;
        requests.push_back(in.substr(handled_[i], end + 4 + length - handled_[i]));
        handled_[i] = end + 4 + length;
        // Out of replies: the request is recorded but left unanswered, which keeps a transaction
        // waiting.
        if (next_ >= replies_.size())
          return;
        Reply reply = replies_[next_++];
        size_t self = reply.text.find("@SELF@");
        if (self != std::string::npos)
          reply.text.replace(self, 6, "http://" + address().ToString());
        server_.socket(i)->Send(reply.text.data(), reply.text.size());
        if (reply.close)
          server_.socket(i)->Close();
      }
    }
  }

  std::vector<std::string> requests;

 private:
  LoopbackServer server_;
  std::vector<Reply> replies_;
  std::vector<size_t> handled_;
  size_t next_ = 0;
};

// A 200 with a two-byte body.
const char kOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

TEST(HttpClient, ScriptedTransactions) {
  struct Row {
    const char* name;
    std::vector<ScriptedServer::Reply> replies;
    std::function<void(HttpClient*)> prepare;
    int error;
    unsigned scode;
    std::string body;
    size_t connections;
    // Texts each request must hold, by request.
    std::vector<std::vector<std::string>> expect;
    std::vector<std::vector<std::string>> refuse;
  };
  Row rows[] = {
      {"keep-alive",
       {{kOk, false}},
       [](HttpClient* c) { c->request().path = "/a"; },
       HE_NONE, 200, "ok", 1,
       {{"GET /a HTTP/1.1\r\n", "Connection: Keep-Alive\r\n",
         "Content-Length: 0\r\n", "User-Agent: rokva-test\r\n"}},
       {{"Proxy-Connection"}}},
      {"own headers kept",
       {{kOk, false}},
       [](HttpClient* c) {
         // Headers the caller sets stay in the request instead of the client's defaults.
         c->request().path = "/a";
         c->request().setHeader(HH_USER_AGENT, "mine");
         c->request().setHeader(HH_CONNECTION, "close");
       },
       HE_NONE, 200, "ok", 1,
       {{"User-Agent: mine\r\n", "Connection: close\r\n"}},
       {{"rokva-test"}}},
      {"post 302 not followed",
       {{"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\n"
         "Content-Length: 4\r\n\r\nmove", false}},
       [](HttpClient* c) {
         // A POST answered with 302 is not followed by default; the 302 and its body are the
         // result.
         c->request().verb = VERB_POST;
         c->request().path = "/form";
         c->request().setContent("text/plain", new MemoryStream("data"));
       },
       HE_NONE, 302, "move", 1, {{"POST /form", "\r\n\r\ndata"}}, {{}}},
      {"post 303 followed as get",
       {{"HTTP/1.1 303 See Other\r\nLocation: @SELF@/done\r\n"
         "Content-Length: 0\r\n\r\n", false},
        {kOk, false}},
       [](HttpClient* c) {
         // A 303 is followed as a GET, without the body or Content-Type.
         c->request().verb = VERB_POST;
         c->request().path = "/form";
         c->request().setContent("text/plain", new MemoryStream("data"));
       },
       HE_NONE, 200, "ok", 1,
       {{"POST /form"}, {"GET /done HTTP/1.1\r\n", "Content-Length: 0\r\n"}},
       {{}, {"Content-Type", "data"}}},
      {"post 302 followed when always",
       {{"HTTP/1.1 302 Found\r\nLocation: @SELF@/again\r\n"
         "Content-Length: 0\r\n\r\n", false},
        {kOk, false}},
       [](HttpClient* c) {
         // REDIRECT_ALWAYS sends the POST again with its body.
         c->set_redirect_action(HttpClient::REDIRECT_ALWAYS);
         c->request().verb = VERB_POST;
         c->request().path = "/form";
         c->request().setContent("text/plain", new MemoryStream("data"));
       },
       HE_NONE, 200, "ok", 1,
       {{"POST /form"}, {"POST /again", "\r\n\r\ndata"}}, {{}, {}}},
      {"relative location",
       {{"HTTP/1.1 302 Found\r\nLocation: /there?x=1\r\n"
         "Content-Length: 0\r\n\r\n", false},
        {kOk, false}},
       [](HttpClient* c) { c->request().path = "/here"; },
       HE_NONE, 200, "ok", 1,
       {{"GET /here HTTP/1.1\r\n"}, {"GET /there?x=1 HTTP/1.1\r\n"}},
       {{}, {}}},
      {"500 cut short is retried",
       {{"HTTP/1.1 500 Oops\r\nContent-Length: 10\r\nX-First: 1\r\n\r\n",
         true},
        {kOk, false}},
       [](HttpClient* c) { c->request().path = "/r"; },
       HE_NONE, 200, "ok", 2, {{"GET /r"}, {"GET /r"}}, {{}, {}}},
      {"500 with body bytes is not retried",
       {{"HTTP/1.1 500 Oops\r\nContent-Length: 10\r\n\r\nabc", true},
        {kOk, false}},
       [](HttpClient* c) { c->request().path = "/r"; },
       HE_DISCONNECTED, 500, "abc", 1, {{"GET /r"}}, {{}}},
      {"second failure ends it",
       {{"HTTP/1.1 500 Oops\r\nContent-Len", true},
        {"HTTP/1.1 500 Oops\r\nContent-Len", true}},
       [](HttpClient* c) { c->request().path = "/r"; },
       HE_DISCONNECTED, 500, "", 2, {{}, {}}, {{}, {}}},
      {"through an http proxy",
       {{kOk, false}},
       [](HttpClient* c) {
         // The scripted server itself acts as the proxy, so the request line holds the absolute
         // URL and is sent as HTTP/1.0 with Proxy-Connection.
         ProxyInfo proxy;
         proxy.type = PROXY_HTTPS;
         proxy.address = c->server();
         c->set_proxy(proxy);
         c->set_server(SocketAddress("127.0.0.1", c->server().port()));
         c->request().path = "/p?q";
       },
       HE_NONE, 200, "ok", 1,
       {{"GET http://127.0.0.1:@PORT@/p?q HTTP/1.0\r\n",
         "Proxy-Connection: Keep-Alive\r\n"}},
       {{"\r\nConnection:"}}},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own server, pool and client, so no connection or state carries over.
    ScriptedServer server(row.replies);
    std::string port = std::to_string(server.address().port());
    ReuseSocketPool reuse(Server());
    CountingPool pool(&reuse);
    HttpClient client("rokva-test", &pool);
    client.set_server(server.address());
    row.prepare(&client);
    // Set after prepare so the body is collected for Body().
    client.response().set_document(new MemoryStream());
    Runner runner(&client);
    EXPECT_EQ(row.error, runner.Run([&] { server.Poll(); }));
    EXPECT_EQ(row.scode, client.response().scode);
    EXPECT_EQ(row.body, Body(client.response()));
    // One connection means redirects and keep-alive reused the socket; two means a retry opened
    // another.
    EXPECT_EQ(row.connections, server.connections());
    // A header from a cut-short answer must not survive into the answer that replaced it.
    EXPECT_FALSE(client.response().hasHeader("X-First", nullptr));
    // Up to one expected request may be missing; the loop below checks only those that arrived.
    ASSERT_GE(server.requests.size() + 1, row.expect.size());
    for (size_t i = 0; i < row.expect.size() && i < server.requests.size();
         ++i) {
      for (std::string text : row.expect[i]) {
        // The proxy row's expected URL holds the server port, which is known only at run time.
        size_t at = text.find("@PORT@");
        if (at != std::string::npos)
          text.replace(at, 6, port);
        EXPECT_NE(std::string::npos, server.requests[i].find(text))
            << text << " not in " << server.requests[i];
      }
      for (const std::string& text : row.refuse[i]) {
        EXPECT_EQ(std::string::npos, server.requests[i].find(text))
            << text << " in " << server.requests[i];
      }
    }
  }
}

TEST(HttpClient, RefusedConnectionIsTriedTwice) {
  // A port of 0 means no refusing port could be set up.
  const RefusingLoopbackPort refusing;
  int port = refusing.port();
  ASSERT_NE(0, port);
  ReuseSocketPool reuse(Server());
  CountingPool pool(&reuse);
  HttpClient client("rokva-test", &pool);
  client.prepare_get("http://127.0.0.1:" + std::to_string(port) + "/");
  Runner runner(&client);
  EXPECT_EQ(HE_CONNECT_FAILED, runner.Run());
  // Two requests: the connection is tried once more after the first refusal.
  EXPECT_EQ(2, pool.requests);
  // No status line arrived, so the cleared default of 500 remains.
  EXPECT_EQ(500u, client.response().scode);
}

TEST(HttpClient, ResetCancelsAndDestroyIsSilent) {
  // No replies, so the request stays pending.
  ScriptedServer server({});
  ReuseSocketPool pool(Server());
  std::unique_ptr<HttpClient> client(new HttpClient("rokva-test", &pool));
  Runner runner(client.get());
  client->set_server(server.address());
  client->request().path = "/slow";
  client->start();
  ASSERT_TRUE(WaitFor(Server(), [&] {
    server.Poll();
    return server.requests.size() == 1;
  }));
  // reset signals HE_OPERATION_CANCELLED synchronously, so runner is checked without waiting.
  client->reset();
  EXPECT_TRUE(runner.done);
  EXPECT_EQ(HE_OPERATION_CANCELLED, runner.error);

  runner.done = false;
  // reset cleared the server and request, so both are set again.
  client->set_server(server.address());
  client->request().path = "/slow";
  client->start();
  ASSERT_TRUE(WaitFor(Server(), [&] {
    server.Poll();
    return server.requests.size() == 2;
  }));
  // Destroyed mid-transaction: nothing signalled.
  client.reset();
  EXPECT_FALSE(runner.done);
}

class NginxClientTest : public testing::Test {
 protected:
  void SetUp() override {
    // Needs the nginx program; the files are written before the server starts.
    RK_REQUIRE_PROGRAM("nginx");
    nginx_.WriteFile("hello.txt", "hello, world\n");
    nginx_.WriteFile("big.bin", TestBytes(5, 200000));
    ASSERT_TRUE(nginx_.Start()) << nginx_.Errors();
  }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(nginx_.port()) + path;
  }
  NginxPeer nginx_;
};

TEST_F(NginxClientTest, RedirectsHeadAndReuse) {
  struct Row {
    HttpVerb verb;
    const char* path;
    unsigned scode;
    std::string body;
    size_t redirects;
    bool has_body;
    size_t size;
  } rows[] = {
      {VERB_GET, "/redirect/2", 200, "hello, world\n", 3, true, 13},
      {VERB_GET, "/redirect/6", 302, "*", 5, true, 145},
      {VERB_HEAD, "/big.bin", 200, "", 0, true, 0},
      {VERB_GET, "/big.bin", 200, TestBytes(5, 200000), 0, true, 200000},
      {VERB_GET, "/chunked/hello.txt", 200, "hello, world\n", 0, true,
       SIZE_UNKNOWN},
      {VERB_GET, "/missing", 404, "*", 0, true, 0},
  };
  // One client runs every row, so keep-alive reuse is exercised between rows.
  HttpClientDefault client(nullptr, "rokva-test");
  Runner runner(&client);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    client.prepare_get(Url(row.path));
    // Set after prepare_get, so a HEAD uses the same URL.
    client.request().verb = row.verb;
    client.response().set_document(new MemoryStream());
    EXPECT_EQ(HE_NONE, runner.Run());
    EXPECT_EQ(row.scode, client.response().scode);
    if (row.body != "*") {
      EXPECT_EQ(row.body, Body(client.response()));
    }
    EXPECT_EQ(row.redirects, client.redirects());
    EXPECT_EQ(row.has_body, runner.has_body);
    // The announced size is checked only for 200 answers.
    if (row.scode == 200) {
      EXPECT_EQ(row.size, runner.size);
    }
  }
}

// Connects every socket to the proxy, whatever the destination: a plain
// forward-proxy connection for the client's absolute-form requests.
class ToProxySocket : public AsyncSocketAdapter {
 public:
  ToProxySocket(AsyncSocket* socket, const SocketAddress& proxy)
      : AsyncSocketAdapter(socket), proxy_(proxy) {}
  // The requested destination is ignored; every connection goes to the proxy.
  int Connect(const SocketAddress&) override {
    return AsyncSocketAdapter::Connect(proxy_);
  }

 private:
  SocketAddress proxy_;
};

class ToProxyFactory : public SocketFactory {
 public:
  explicit ToProxyFactory(const SocketAddress& proxy) : proxy_(proxy) {}
  // Blocking sockets are not wrapped; only asynchronous ones are redirected.
  Socket* CreateSocket(int type) override {
    return Server()->CreateSocket(type);
  }
  AsyncSocket* CreateAsyncSocket(int type) override {
    return new ToProxySocket(Server()->CreateAsyncSocket(type), proxy_);
  }

 private:
  SocketAddress proxy_;
};

// squid as a forward proxy that wants basic credentials: the 407 is answered
// once; refused credentials leave the 407 as the result.
TEST_F(NginxClientTest, ThroughSquidWith407) {
  RK_REQUIRE_PROGRAM("squid");
  PeerProcess squid;
  // Starts squid wanting the user "dave" and the password "secret"; it returns 0 on failure.
  int port = StartProxyPeer(&squid, "squid", {"dave", "secret"});
  ASSERT_NE(0, port) << squid.Errors();
  struct Row {
    const char* password;
    unsigned scode;
  } rows[] = {{"secret", 200}, {"wrong", 407}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.password);
    // A new factory and client per row, so an answered challenge does not carry over to the next
    // row.
    ToProxyFactory factory(SocketAddress("127.0.0.1", port));
    HttpClientDefault client(&factory, "rokva-test");
    ProxyInfo proxy;
    proxy.type = PROXY_HTTPS;
    proxy.address = SocketAddress("127.0.0.1", port);
    proxy.username = "dave";
    proxy.password = Secret(row.password);
    client.set_proxy(proxy);
    client.prepare_get(Url("/hello.txt"));
    client.response().set_document(new MemoryStream());
    Runner runner(&client);
    // A refused 407 is still a completed answer, so the error is HE_NONE in both rows.
    EXPECT_EQ(HE_NONE, runner.Run(nullptr, 20000));
    EXPECT_EQ(row.scode, client.response().scode);
    if (row.scode == 200) {
      EXPECT_EQ("hello, world\n", Body(client.response()));
    }
    // Proxied requests are sent as HTTP/1.0, and Proxy-Authorization is present in both rows
    // because the 407 was answered once.
    EXPECT_EQ(VERSION_1_0, client.request().version);
    EXPECT_TRUE(client.request().hasHeader(HH_PROXY_AUTHORIZATION, nullptr));
  }
}

// A disk cache over a fresh folder.
class FolderCache : public DiskCache {
 protected:
  // The cache starts empty, and clearing it removes no files.
  bool LoadEntries() override { return true; }
  bool RemoveAllFiles() override { return true; }
  bool CacheFileExists(const std::string& filename) const override {
    return access(filename.c_str(), F_OK) == 0;
  }
  bool RemoveCacheFile(const std::string& filename) const override {
    return unlink(filename.c_str()) == 0;
  }
};

TEST_F(NginxClientTest, CacheFreshStaleAnd304) {
  rktest::TempFolder folder;
  FolderCache cache;
  // The cache folder is inside the temporary folder, with a size limit of 1 << 20 = 1048576 bytes.
  ASSERT_TRUE(cache.Initialize(folder.path() + "cache/", 1 << 20));
  ReuseSocketPool reuse(Server());
  CountingPool pool(&reuse);
  HttpClient client("rokva-test", &pool);
  client.set_cache(&cache);
  Runner runner(&client);
  auto get = [&](const std::string& path) {
    client.prepare_get(Url(path));
    client.response().set_document(new MemoryStream());
    return runner.Run();
  };

  // Fresh for a minute: the second answer comes from the cache at once.
  ASSERT_EQ(HE_NONE, get("/cached/hello.txt"));
  EXPECT_EQ(1, pool.requests);
  EXPECT_TRUE(cache.HasResource(GetCacheID(client.request())));
  client.prepare_get(Url("/cached/hello.txt"));
  client.response().set_document(new MemoryStream());
  runner.done = false;
  client.start();
  // Completion arrives inside start, with no connection requested.
  EXPECT_TRUE(runner.done);  // inside start, without traffic
  EXPECT_EQ(HE_NONE, runner.error);
  EXPECT_EQ(1, pool.requests);
  EXPECT_EQ(200u, client.response().scode);
  EXPECT_EQ("hello, world\n", Body(client.response()));
  EXPECT_TRUE(client.response().hasHeader("Cache-Control", nullptr));

  // Just modified, no lifetime: stale at once; revalidated with the ETag and
  // answered 304 from the stored body.
  ASSERT_EQ(HE_NONE, get("/hello.txt"));
  // The first plain fetch stores the entry; the second revalidates it, one more request.
  EXPECT_EQ(2, pool.requests);
  ASSERT_EQ(HE_NONE, get("/hello.txt"));
  EXPECT_EQ(3, pool.requests);
  // The stored ETag is sent as If-None-Match.
  EXPECT_TRUE(client.request().hasHeader(HH_IF_NONE_MATCH, nullptr));
  EXPECT_EQ(200u, client.response().scode);
  EXPECT_EQ("hello, world\n", Body(client.response()));

  // Changed on the server: the 200 replaces the stored entry.
  ASSERT_TRUE(nginx_.WriteFile("hello.txt", "changed\n"));
  // The changed file comes back as 200 with the new body (request four).
  ASSERT_EQ(HE_NONE, get("/hello.txt"));
  EXPECT_EQ(200u, client.response().scode);
  EXPECT_EQ("changed\n", Body(client.response()));
  // The replaced entry is stale at once as well, so this is request five.
  ASSERT_EQ(HE_NONE, get("/hello.txt"));
  EXPECT_EQ("changed\n", Body(client.response()));
  EXPECT_EQ(5, pool.requests);
}

// Each row sets only what HttpShouldCache reads: verb, path, status and response headers.
TEST(HttpCacheRules, WhatMayBeStored) {
  struct Row {
    const char* name;
    HttpVerb verb;
    const char* path;
    unsigned scode;
    std::vector<std::pair<const char*, const char*>> headers;
    bool cache;
  } rows[] = {
      {"plain get", VERB_GET, "/a", 200, {}, true},
      {"head", VERB_HEAD, "/a", 200, {}, true},
      {"post", VERB_POST, "/a", 200, {}, false},
      {"query", VERB_GET, "/a?b", 200, {}, false},
      {"query with expires", VERB_GET, "/a?b", 200,
       {{"Expires", "Sun, 06 Nov 2044 08:49:37 GMT"}}, true},
      {"range answer", VERB_GET, "/a", 206, {{"Content-Range", "bytes 0-1/9"}},
       false},
      {"not cacheable status", VERB_GET, "/a", 302, {}, false},
      {"public overrides", VERB_GET, "/a", 302, {{"Cache-Control", "public"}},
       true},
      {"no-store", VERB_GET, "/a", 200, {{"Cache-Control", "no-store"}},
       false},
      {"no-store first of several", VERB_GET, "/a", 200,
       {{"Cache-Control", "no-store, no-cache"}}, false},
      {"public first of several", VERB_GET, "/a", 302,
       {{"Cache-Control", "public, max-age=60"}}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpTransaction t;
    t.request.verb = row.verb;
    t.request.path = row.path;
    t.response.scode = row.scode;
    for (const auto& h : row.headers)
      t.response.setHeader(h.first, h.second);
    EXPECT_EQ(row.cache, HttpShouldCache(t));
  }
}

TEST(HttpCacheRules, FreshnessAndValidators) {
  char now_text[64];
  // Dates in the "Sun, 06 Nov 1994 08:49:37 GMT" form; old is 3600 seconds before now.
  time_t now = time(nullptr);
  strftime(now_text, sizeof(now_text), "%a, %d %b %Y %H:%M:%S GMT",
           gmtime(&now));
  time_t old = now - 3600;
  char old_text[64];
  strftime(old_text, sizeof(old_text), "%a, %d %b %Y %H:%M:%S GMT",
           gmtime(&old));
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpCacheState state;
    HttpValidatorStrength offered;
  } rows[] = {
      {"no date", {{"Cache-Control", "max-age=60"}}, HCS_NONE, HVS_NONE},
      {"max-age", {{"Date", now_text}, {"Cache-Control", "max-age=60"}},
       HCS_FRESH, HVS_NONE},
      {"max-age after a bare word",
       {{"Date", now_text}, {"Cache-Control", "public, max-age=60"}},
       HCS_FRESH, HVS_NONE},
      {"aged out", {{"Date", now_text}, {"Cache-Control", "max-age=60"},
                    {"Age", "61"}}, HCS_STALE, HVS_NONE},
      {"expires", {{"Date", old_text}, {"Expires", now_text}}, HCS_STALE,
       HVS_NONE},
      {"heuristic", {{"Date", now_text}, {"Last-Modified", old_text}},
       HCS_FRESH, HVS_STRONG},
      {"bad last-modified", {{"Date", now_text}, {"Last-Modified", "x"}},
       HCS_STALE, HVS_WEAK},
      {"nothing", {{"Date", now_text}}, HCS_STALE, HVS_NONE},
      {"weak etag", {{"Date", now_text}, {"ETag", "W/\"1\""}}, HCS_STALE,
       HVS_WEAK},
      {"strong etag", {{"Date", now_text}, {"ETag", "\"1\""}}, HCS_STALE,
       HVS_STRONG},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    HttpTransaction t;
    for (const auto& h : row.headers)
      t.response.setHeader(h.first, h.second);
    EXPECT_EQ(row.state, HttpGetCacheState(t));
    EXPECT_EQ(row.offered, HttpResponseValidatorLevel(t.response));
  }
  HttpRequestData request;
  // A plain request accepts weak validators; a Range header requires strong ones.
  EXPECT_EQ(HVS_WEAK, HttpRequestValidatorLevel(request));
  request.setHeader(HH_RANGE, "bytes=0-1");
  EXPECT_EQ(HVS_STRONG, HttpRequestValidatorLevel(request));

  // The stored header block leaves out hop-by-hop headers and reads back.
  HttpResponseData response;
  response.setHeader(HH_CONNECTION, "close");
  response.setHeader(HH_ETAG, "\"e\"");
  response.setHeader("X-Own", " v ");
  std::string block;
  StringStream out(block);
  size_t size = 0;
  ASSERT_TRUE(HttpWriteCacheHeaders(&response, &out, &size));
  // The value is written unchanged after "X-Own: ", hence two spaces; Connection is left out.
  EXPECT_EQ("ETag: \"e\"\r\nX-Own:  v \r\n\r\n", block);
  EXPECT_EQ(block.size(), size);
  HttpResponseData back;
  // The block ends at its blank line, so the broken line and X-Late after it are never read.
  std::string stored = block + "broken line\r\nX-Late: 1\r\n";
  StringStream in(stored);
  ASSERT_TRUE(HttpReadCacheHeaders(&in, &back, HttpData::COMBINE_REPLACE));
  std::string value;
  EXPECT_TRUE(back.hasHeader("X-Own", &value));
  // Reading trims the value to "v".
  EXPECT_EQ("v", value);
  EXPECT_FALSE(back.hasHeader("X-Late", nullptr));
}

}  // namespace
}  // namespace talk_base
