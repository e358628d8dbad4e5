// The platform layer: main queue, defaults store, XML parser, digests and
// paths, URL loading against a loopback server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/platform/defaults.h"
#include "app/platform/mainqueue.h"
#include "app/platform/mainqueue_testutil.h"
#include "app/platform/paths.h"
#include "app/platform/urlloader.h"
#include "app/platform/xmlparser.h"
#include "testsupport/loopbacklistener.h"
#include "testsupport/peerprocess.h"
#include "testsupport/tempfolder.h"

namespace rkapp {
namespace {

// Routines run on the main thread in queue order; delayed ones only when the
// clock says they are due, in due order.
TEST(MainQueue, RunsInOrderAndDelayedWhenDue) {
  MainQueue& q = MainQueue::Get();
  q.Reset();
  int64_t now = 1000;
  q.SetClock([&] { return now; });
  std::vector<std::string> ran;
  q.AsyncAfter(500, [&] { ran.push_back("late"); });
  q.AsyncAfter(100, [&] { ran.push_back("soon"); });
  q.Async([&] { ran.push_back("a"); });
  q.Async([&] { ran.push_back("b"); });
  EXPECT_EQ(0, q.NextDelay());
  EXPECT_EQ(2, q.RunPending());
  EXPECT_EQ((std::vector<std::string>{"a", "b"}), ran);
  EXPECT_EQ(100, q.NextDelay());
  now += 100;
  EXPECT_EQ(1, q.RunPending());
  now += 1000;
  EXPECT_EQ(1, q.RunPending());
  EXPECT_EQ((std::vector<std::string>{"a", "b", "soon", "late"}), ran);
  EXPECT_EQ(-1, q.NextDelay());
  q.Reset();
}

// A sync hand-off from another thread runs on the main thread and returns
// only after it ran; the waker tells the main thread there is work.
TEST(MainQueue, SyncFromAnotherThreadRunsOnMain) {
  MainQueue& q = MainQueue::Get();
  q.Reset();
  std::mutex lock;
  std::condition_variable woken;
  int wakes = 0;
  q.SetWaker([&] {
    std::lock_guard<std::mutex> hold(lock);
    ++wakes;
    woken.notify_all();
  });
  std::thread::id ran_on;
  std::atomic<bool> returned{false};
  std::thread worker([&] {
    q.Sync([&] { ran_on = std::this_thread::get_id(); });
    returned = true;
  });
  // The worker queues its routine, then wakes us; we run it, and only then
  // may its Sync return.
  bool woke;
  {
    std::unique_lock<std::mutex> hold(lock);
    woke = woken.wait_for(hold, std::chrono::seconds(10), [&] { return wakes > 0; });
  }
  EXPECT_TRUE(woke) << "the waker was not called";
  EXPECT_FALSE(returned);
  EXPECT_EQ(1, q.RunPending());
  worker.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(std::this_thread::get_id(), ran_on);
  // On the main thread itself the routine runs at once.
  bool direct = false;
  q.Sync([&] { direct = true; });
  EXPECT_TRUE(direct);
  q.Reset();
}

// Values survive a synchronize and a fresh read; the write leaves no
// temporary file behind; a broken file reads as an empty store.
TEST(Defaults, SynchronizeWritesAtomicallyAndReadsBack) {
  rktest::TempFolder dir("rkapp-test");
  std::string file = dir.path() + "sub/defaults.json";
  Defaults& d = Defaults::standardUserDefaults();
  d.UseFile(file);
  EXPECT_FALSE(d.hasKey("account"));
  d.setObject("account", "12345");
  Json::Value list(Json::arrayValue);
  Json::Value entry;
  entry["123"] = "办公室";
  list.append(entry);
  d.setObject("IDHistroyList", list);
  ASSERT_TRUE(d.synchronize());
  struct stat st;
  EXPECT_NE(0, stat((file + ".tmp").c_str(), &st));
  d.UseFile(file);
  EXPECT_EQ("12345", d.stringForKey("account"));
  EXPECT_EQ("办公室", d.objectForKey("IDHistroyList")[0]["123"].asString());
  d.removeObjectForKey("account");
  EXPECT_FALSE(d.hasKey("account"));
  std::ofstream(file) << "{not json";
  d.UseFile(file);
  EXPECT_FALSE(d.hasKey("IDHistroyList"));
}

TEST(Paths, FoldersFromTheEnvironment) {
  setenv("XDG_CONFIG_HOME", "/x/conf", 1);
  setenv("XDG_DOCUMENTS_DIR", "/x/docs", 1);
  EXPECT_EQ("/x/conf/rokva", ConfigDirectory());
  EXPECT_EQ("/x/docs", DocumentsDirectory());
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("XDG_DOCUMENTS_DIR");
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ("/home/someone/.config/rokva", ConfigDirectory());
  EXPECT_EQ("/home/someone/Documents", DocumentsDirectory());
  // Without a terminal the name comes from the password entry.
  EXPECT_FALSE(LoginName().empty());
}

TEST(Paths, DigestsAndJsonQuoting) {
  struct {
    std::string in, md5;
  } digests[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"The quick brown fox jumps over the lazy dog", "9e107d9d372bb6826bd81d3542a419d6"},
  };
  for (const auto& c : digests)
    EXPECT_EQ(c.md5, Md5Hex(c.in)) << c.in;
  struct {
    std::string in, out;
  } quotes[] = {
      {"alice", "\"alice\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {std::string("\x01", 1), "\"\\u0001\""},
      {"张三", "\"张三\""},
  };
  for (const auto& c : quotes) {
    EXPECT_EQ(c.out, JsonQuote(c.in));
    Json::Value v;
    ASSERT_TRUE(ParseJson(JsonQuote(c.in), &v)) << c.in;
    EXPECT_EQ(c.in, v.asString());
  }
  Json::Value v;
  EXPECT_FALSE(ParseJson("", &v));
  EXPECT_FALSE(ParseJson("<html>", &v));
}

class Recorder : public XMLParserDelegate {
 public:
  void didStartElement(const std::string& name,
                       const std::map<std::string, std::string>& attributes) override {
    std::string line = "start " + name;
    for (auto& a : attributes)
      line += " " + a.first + "=" + a.second;
    events.push_back(line);
  }
  void didEndElement(const std::string& name) override { events.push_back("end " + name); }
  void foundCharacters(const std::string& text) override { events.push_back("text " + text); }
  void foundCDATA(const std::string& block) override { events.push_back("cdata " + block); }
  void parserDidEndDocument() override { events.push_back("done"); }
  void parseErrorOccurred(const std::string&) override { events.push_back("error"); }
  std::vector<std::string> events;
};

// Names arrive as written (no namespace processing); CDATA arrives whole and
// apart from character data; a broken document ends with an error only.
TEST(XMLParser, EventsAsWritten) {
  struct {
    const char* xml;
    std::vector<std::string> events;
  } cases[] = {
      {"<cli:message to=\"a\"><cli:body>hi</cli:body></cli:message>",
       {"start cli:message to=a", "start cli:body", "text hi", "end cli:body", "end cli:message",
        "done"}},
      {"<iq xmlns=\"rk:filemanager\"><![CDATA[{\"a\":1}]]></iq>",
       {"start iq xmlns=rk:filemanager", "cdata {\"a\":1}", "end iq", "done"}},
      {"<a>1 &amp; 2</a>", {"start a", "text 1 ", "text &", "text  2", "end a", "done"}},
      {"<a><b></a>", {"start a", "start b", "error"}},
      {"", {"error"}},
  };
  for (const auto& c : cases) {
    Recorder r;
    ParseXML(c.xml, &r);
    EXPECT_EQ(c.events, r.events) << c.xml;
  }
}

// A loopback HTTP server answering one connection with a canned reply after
// reading the request head (and, for PUT, the body); or never answering.
class OneShotServer {
 public:
  OneShotServer(std::string reply, bool answer = true) {
    thread_ = std::thread([this, reply, answer] {
      int c = accept(listener_.fd(), nullptr, nullptr);
      if (c < 0)
        return;
      char buf[4096];
      ssize_t n;
      while ((n = recv(c, buf, sizeof(buf), 0)) > 0) {
        request_.append(buf, n);
        size_t head = request_.find("\r\n\r\n");
        if (head == std::string::npos)
          continue;
        size_t cl = request_.find("Content-Length: ");
        size_t want = cl == std::string::npos ? 0 : atoi(request_.c_str() + cl + 16);
        if (request_.size() >= head + 4 + want)
          break;
      }
      if (answer)
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      else
        while (recv(c, buf, sizeof(buf), 0) > 0) {
        }
      close(c);
    });
  }
  ~OneShotServer() {
    shutdown(listener_.fd(), SHUT_RDWR);  // ends an accept still waiting
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }
  const std::string& request() const { return request_; }

 private:
  rktest::LoopbackListener listener_{1};
  std::string request_;
  std::thread thread_;
};

class LoadRecorder : public URLConnectionDelegate {
 public:
  void didReceiveResponse(int status) override { events.push_back("response " + std::to_string(status)); }
  void didReceiveData(const std::string& bytes) override { body += bytes; }
  void didSendBodyData(int64_t sent, int64_t total) override {
    last_sent = sent;
    last_total = total;
  }
  void didFinishLoading() override {
    events.push_back("finished");
    done = true;
  }
  void didFailWithError(const std::string&) override {
    events.push_back("failed");
    done = true;
  }
  std::vector<std::string> events;
  std::string body;
  int64_t last_sent = 0, last_total = 0;
  bool done = false;
};

void RunUntil(const std::function<bool()>& ready) {
  ASSERT_TRUE(RunMainQueueUntil(ready));
}

// GET and PUT deliver their events on the main queue in order; PUT reports
// the body's progress; a refused connection fails.
TEST(URLConnection, GetPutAndFailure) {
  MainQueue::Get().Reset();
  {
    OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
    LoadRecorder r;
    URLRequest req;
    req.url = server.url("/api/reg?x=1");
    auto c = URLConnection::Start(req, &r);
    RunUntil([&] { return r.done; });
    EXPECT_EQ((std::vector<std::string>{"response 200", "finished"}), r.events);
    EXPECT_EQ("hello", r.body);
    EXPECT_EQ(0u, server.request().find("GET /api/reg?x=1 HTTP/1.1\r\n"));
  }
  {
    OneShotServer server("HTTP/1.1 201 Created\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    LoadRecorder r;
    URLRequest req;
    req.url = server.url("/file/put?path=/a");
    req.method = "PUT";
    req.body = std::string(100000, 'x');
    auto c = URLConnection::Start(req, &r);
    RunUntil([&] { return r.done; });
    EXPECT_EQ((std::vector<std::string>{"response 201", "finished"}), r.events);
    EXPECT_EQ(100000, r.last_sent);
    EXPECT_EQ(100000, r.last_total);
    EXPECT_EQ(0u, server.request().find("PUT /file/put?path=/a HTTP/1.1\r\n"));
  }
  {
    const rktest::RefusingLoopbackPort refusing;
    const int port = refusing.port();
    LoadRecorder r;
    URLRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
    auto c = URLConnection::Start(req, &r);
    RunUntil([&] { return r.done; });
    EXPECT_EQ((std::vector<std::string>{"failed"}), r.events);
  }
  MainQueue::Get().Reset();
}

// After cancel() nothing reaches the delegate, even a request that is
// still waiting for its answer.
TEST(URLConnection, CancelStopsEvents) {
  MainQueue::Get().Reset();
  OneShotServer server("", false);
  LoadRecorder r;
  URLRequest req;
  req.url = server.url("/slow");
  auto c = URLConnection::Start(req, &r);
  c->cancel();
  c.reset();  // joins the request's thread
  MainQueue::Get().RunPending();
  EXPECT_TRUE(r.events.empty());
  MainQueue::Get().Reset();
}

}  // namespace
}  // namespace rkapp
