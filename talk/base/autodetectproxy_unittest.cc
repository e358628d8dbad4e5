// ctest-labels: threads realpeer
// Proxy auto-detection against tinyproxy, microsocks, scripted proxies and a
// silent listener on loopback; the proxy comes from the environment.
#include "talk/base/autodetectproxy.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <functional>
#include <memory>
#include <string>

#include "talk/base/netpeer_testutil.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/proxydetect_testutil.h"
#include "talk/base/rununtil_testutil.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace talk_base {
namespace {

// The test thread's socket server, which both the test loops and LoopbackServer run on.
PhysicalSocketServer* Server() {
  return static_cast<PhysicalSocketServer*>(Thread::Current()->socketserver());
}

// A job whose worker the test can wake after moving the fake clock.
class TestDetect : public AutoDetectProxy {
 public:
  explicit TestDetect(const std::string& agent) : AutoDetectProxy(agent) {}
  // Wakes the worker's wait so it re-checks its delayed messages after the test has moved the
  // clock.
  void WakeWorker() { worker()->socketserver()->WakeUp(); }
};

class Watcher : public sigslot::has_slots<> {
 public:
  void OnDone(SignalThread*) { done = true; }
  bool done = false;
};

class AutoDetectProxyTest : public testing::Test {
 protected:
  void SetUp() override { AutoDetectProxy::set_probe_host("127.0.0.1"); }

  // Runs detection for a proxy at port (kind open); each turn runs poll.
  // Returns the kind found, or -1 on time-out.
  int Detect(int port, const std::function<void(TestDetect*)>& poll = nullptr,
             const std::string& proxy_text = "") {
    std::string text = proxy_text.empty()
                           ? "127.0.0.1:" + std::to_string(port)
                           : proxy_text;
    (void)port;
    setenv("all_proxy", text.c_str(), 1);
    TestDetect* detect = new TestDetect("rokva-test");
    detect->set_server_url("http://dest.test/");
    Watcher watcher;
    detect->SignalWorkDone.connect(&watcher, &Watcher::OnDone);
    detect->Start();
    // At most 2000 turns of up to 5 ms each. RunPending delivers SignalWorkDone on this thread,
    // and poll then lets the test play the proxy's part.
    for (int i = 0; i < 2000 && !watcher.done; ++i) {
      talk_base::RunPending();
      Server()->Wait(5, true);
      if (poll && !watcher.done)
        poll(detect);
    }
    // The host is copied before Release, because the job must not be touched afterwards.
    int type = watcher.done ? detect->proxy().type : -1;
    if (watcher.done) {
      host_ = detect->proxy().address.hostname();
      detect->Release();
    } else {
      detect->Destroy(true);
    }
    return type;
  }

  // environment_ is declared after home_ so that it is built with an existing folder path.
  rktest::TempFolder home_;
  ScopedProxyEnvironment environment_{home_.path()};
  std::string host_;
};

TEST_F(AutoDetectProxyTest, RealProxies) {
  struct Row {
    const char* program;
    int type;
  } rows[] = {{"tinyproxy", PROXY_HTTPS}, {"microsocks", PROXY_SOCKS}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    // A missing proxy program only skips its row locally but fails under CI.
    if (!HaveProgram(row.program)) {
      if (rktest::InCI())
        FAIL() << row.program << " not installed";
      continue;
    }
    PeerProcess peer;
    int port = StartProxyPeer(&peer, row.program, {});
    ASSERT_NE(0, port) << peer.Errors();
    EXPECT_EQ(row.type, Detect(port));
    EXPECT_EQ("127.0.0.1", host_);
  }
}

// Scripted answers to the first probe.
TEST_F(AutoDetectProxyTest, ScriptedAnswers) {
  struct Row {
    const char* name;
    std::string answer;
    int type;
    // Counts the probe connections expected: one when the first probe settles the kind, two when
    // it falls through to the SOCKS probe.
    size_t connections;
  } rows[] = {
      {"407 status line", "HTTP/1.0 407 Proxy Authentication Required\r\n\r\n",
       PROXY_HTTPS, 1},
      {"socks refusal", std::string("\x05\xff", 2), PROXY_SOCKS, 1},
      {"nonsense, then closed", "what?", PROXY_UNKNOWN, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopbackServer server(Server(), false);
    size_t answered = 0;
    EXPECT_EQ(row.type, Detect(server.address().port(), [&](TestDetect*) {
      // Answers connections strictly in order, stopping at the first whose probe has not arrived
      // yet so that answered stays in step with server.count().
      for (; answered < server.count(); ++answered) {
        if (server.recorder(answered)->received.empty())
          return;
        server.socket(answered)->Send(row.answer.data(), row.answer.size());
        server.socket(answered)->Close();
      }
    }));
    EXPECT_EQ(row.connections, server.count());
    if (row.type == PROXY_HTTPS) {
      EXPECT_EQ(0u, server.recorder(0)->received.find(
                        "CONNECT 127.0.0.1:443 HTTP/1.0\r\n"
                        "User-Agent: rokva-test\r\n"
                        "Host: 127.0.0.1\r\n"));
    }
  }
}

// A host written as a URL keeps only its host part.
TEST_F(AutoDetectProxyTest, SchemeOnHostIsDropped) {
  LoopbackServer server(Server(), false);
  // Firefox settings share one proxy for every protocol: kind open.
  std::string dir = home_.path() + ".mozilla";
  ASSERT_EQ(0, system(("mkdir -p " + dir + "/firefox/p").c_str()));
  FILE* f = fopen((dir + "/firefox/profiles.ini").c_str(), "w");
  ASSERT_TRUE(f);
  fputs("[Profile0]\nPath=p\nDefault=1\n", f);
  fclose(f);
  f = fopen((dir + "/firefox/p/prefs.js").c_str(), "w");
  ASSERT_TRUE(f);
  fprintf(f,
          "user_pref(\"network.proxy.type\", 1);\n"
          "user_pref(\"network.proxy.share_proxy_settings\", true);\n"
          "user_pref(\"network.proxy.http\", \"http://127.0.0.1\");\n"
          "user_pref(\"network.proxy.http_port\", %d);\n",
          server.address().port());
  fclose(f);
  TestDetect* detect = new TestDetect("Mozilla/5.0 Firefox/115.0");
  detect->set_server_url("http://dest.test/");
  Watcher watcher;
  detect->SignalWorkDone.connect(&watcher, &Watcher::OnDone);
  detect->Start();
  for (int i = 0; i < 2000 && !watcher.done; ++i) {
    talk_base::RunPending();
    Server()->Wait(5, true);
    for (size_t c = 0; c < server.count(); ++c) {
      // Skipping closed sockets makes sure each connection is answered only once.
      if (!server.recorder(c)->received.empty() &&
          server.socket(c)->GetState() != Socket::CS_CLOSED) {
        server.socket(c)->Send("HTTP/1.1 200 OK\r\n", 17);
        server.socket(c)->Close();
      }
    }
  }
  ASSERT_TRUE(watcher.done);
  EXPECT_EQ(PROXY_HTTPS, detect->proxy().type);
  EXPECT_EQ("127.0.0.1", detect->proxy().address.IPAsString());
  detect->Release();
}

// A listener that accepts and never answers: each probe waits 2 s (on the
// test clock), and the kind stays open.
TEST_F(AutoDetectProxyTest, SilentListenerTimesOutTwice) {
  ScopedFakeClock clock;
  LoopbackServer server(Server(), false);
  size_t advanced = 0;
  EXPECT_EQ(PROXY_UNKNOWN,
            Detect(server.address().port(), [&](TestDetect* detect) {
              // Once a probe has arrived, let its time-out pass.
              if (server.count() > advanced &&
                  !server.recorder(advanced)->received.empty()) {
                ++advanced;
                // 2001 ms is one past the 2000 ms probe limit, so that probe's time-out is due
                // when the worker wakes.
                clock.AdvanceTime(2001);
                detect->WakeWorker();
              }
            }));
  // Both probes timed out: the first carried the CONNECT request, the second the 3-byte SOCKS
  // greeting.
  EXPECT_EQ(2u, server.count());
  ASSERT_EQ(2u, advanced);
  EXPECT_EQ(0u, server.recorder(0)->received.find("CONNECT "));
  EXPECT_EQ(std::string("\x05\x01\x00", 3), server.recorder(1)->received);
}

TEST_F(AutoDetectProxyTest, KnownKindIsNotProbed) {
  LoopbackServer server(Server(), false);
  EXPECT_EQ(PROXY_SOCKS,
            Detect(0, nullptr,
                   "socks5://127.0.0.1:" +
                       std::to_string(server.address().port())));
  EXPECT_EQ(0u, server.count());
  // Nothing found: no proxy, no probing.
  unsetenv("all_proxy");
  TestDetect* detect = new TestDetect("rokva-test");
  detect->set_server_url("http://dest.test/");
  Watcher watcher;
  detect->SignalWorkDone.connect(&watcher, &Watcher::OnDone);
  detect->Start();
  for (int i = 0; i < 2000 && !watcher.done; ++i) {
    talk_base::RunPending();
    Server()->Wait(5, true);
  }
  ASSERT_TRUE(watcher.done);
  // With no proxy found the type is PROXY_NONE, not PROXY_UNKNOWN, so DoWork never starts probing.
  EXPECT_EQ(PROXY_NONE, detect->proxy().type);
  detect->Release();
}

}  // namespace
}  // namespace talk_base
