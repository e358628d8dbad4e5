// ctest-labels: core realpeer slow
// ctest-timeout: 900
// The stream proxy across the network rig: the local service on the server
// host, alice's host program on c1 (the client side) and bob's on c2 (the
// serving side), both driving the client object. Alice's local listener on
// c1 carries a 50 MB GET to a python HTTP server on bob's 127.0.0.1; the
// body arrives whole (same SHA-256). Carol, who does not know bob's code,
// is answered "unauthorized" and gets no listener. The same listener carries
// a bulk exchange with a TCP echo server on bob's host both ways at once.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

using rktest::Host;
using rktest::PeerProcess;
using sessionpipe::testing::Sha256File;
using sessionpipe::testing::WritePatternFile;

const int kSignInMs = 30000;
const int kStartMs = 60000;
// 50 MB through the pipes (under 1 MB/s each way) on a loaded machine.
const int kGetMs = 600000;
// The HTTP server's port inside c2's namespace, which the rig made afresh.
const int kHttpPort = 18080;
// The echo server's port there, and what goes through it each way.
const int kEchoPort = 18081;
const unsigned long long kEchoBytes = 32ull * 1000 * 1000;
const char kCode[] = "314159";

class StreamProxyRig : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_PROGRAM("curl");
    RK_REQUIRE_PROGRAM("python3");
    RK_START_RIG_SERVICE(rs_, talk_base::NetRig::Options());
    ASSERT_FALSE(tmp_.path().empty());
    domain_ = rs_.service()->domain();
    server_ = rs_.xmpp_address().ipaddr().ToString();
    port_ = std::to_string(rs_.xmpp_address().port());
    bob_.reset(NewHost("c2", "bob", "rk_bob", "bob-pass"));
    alice_.reset(NewHost("c1", "alice", "rk_alice", "alice-pass"));
    ASSERT_GE(bob_->WaitForPrefix("state ENGINE_STATE_OPEN(", kSignInMs), 0)
        << bob_->Output();
    ASSERT_GE(alice_->WaitForPrefix("state ENGINE_STATE_OPEN(", kSignInMs), 0)
        << alice_->Output();
    bob_->Send(std::string("setcode ") + kCode);
    ASSERT_GE(bob_->WaitForPrefix("setcode", kStartMs), 0);
    bob_jid_ = "bob@" + domain_ + "/rk_bob";
  }

  Host* NewHost(const std::string& host, const std::string& user,
                const std::string& resource, const std::string& password) {
    return new Host(In(host), "rkhost_static", domain_, server_, port_, user,
                    resource, password, {"RK_CORE_STUN_HOST=" + server_});
  }

  std::vector<std::string> In(const std::string& host) {
    return {"ip", "netns", "exec", rs_.rig().host(host)->netns};
  }

  // Runs `args` inside host's namespace: the exit code, -1 on time-out.
  int RunIn(const std::string& host, std::vector<std::string> args,
            int timeout_ms) {
    std::vector<std::string> prefix = In(host);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    PeerProcess p;
    if (!p.Start(args))
      return -1;
    return p.Wait(timeout_ms);
  }

  // Starts an item on `who` towards a server on bob's 127.0.0.1 (the HTTP
  // server unless another port is named); the task id.
  std::string Proxy(Host* who, const std::string& key, int port = kHttpPort) {
    size_t from = who->Count();
    who->Send("proxy " + bob_jid_ + " " + key + " {\"ip\":\"127.0.0.1\",\"port\":" +
              std::to_string(port) + "}");
    int at = who->WaitForPrefix("proxy ", kStartMs, from);
    return at < 0 ? "" : who->Line(at).substr(6);
  }

  // The detail of the first "streamproxy" event with `code` of task `id`, or
  // "" when none came in time.
  std::string WaitEvent(Host* who, const std::string& id, int code,
                        int timeout_ms) {
    const std::string head =
        "streamproxy " + bob_jid_ + " " + id + " " + std::to_string(code) + " ";
    int at = who->WaitForPrefix(head, timeout_ms);
    return at < 0 ? "" : who->Line(at).substr(head.size());
  }

  talk_base::RigService rs_;
  rktest::TempFolder tmp_{"rk_proxyrig"};
  std::string domain_, server_, port_, bob_jid_;
  std::unique_ptr<Host> alice_;
  std::unique_ptr<Host> bob_;
};

TEST_F(StreamProxyRig, FiftyMegabyteGetArrivesWholeAndStrangersAreRefused) {
  const std::string root = tmp_.path();
  const std::string name = WritePatternFile(root, 50u * 1000 * 1000);
  ASSERT_FALSE(name.empty());
  PeerProcess http;
  std::vector<std::string> args = In("c2");
  for (const char* a : {"python3", "-m", "http.server", "--bind", "127.0.0.1",
                        "--directory"})
    args.push_back(a);
  args.push_back(root);
  args.push_back(std::to_string(kHttpPort));
  ASSERT_TRUE(http.Start(args));
  const std::string probe = "http://127.0.0.1:" + std::to_string(kHttpPort) + "/";
  bool up = false;
  for (int i = 0; i < 60 && !up; ++i) {
    up = RunIn("c2", {"curl", "-s", "-o", "/dev/null", probe}, 10000) == 0;
    if (!up)
      RunIn("c2", {"sleep", "0.5"}, 5000);
  }
  ASSERT_TRUE(up) << http.Errors();

  const std::string id = Proxy(alice_.get(), kCode);
  ASSERT_FALSE(id.empty());
  ASSERT_NE("-1", id);
  ASSERT_NE("", WaitEvent(alice_.get(), id, 0, kStartMs)) << alice_->Output();
  const std::string port = WaitEvent(alice_.get(), id, 100, kStartMs);
  ASSERT_NE("", port) << alice_->Output() << bob_->Output();

  const std::string fetched = root + "fetched.bin";
  ASSERT_EQ(0, RunIn("c1",
                     {"curl", "-s", "--max-time", "580", "-o", fetched,
                      "http://127.0.0.1:" + port + "/" + name},
                     kGetMs))
      << alice_->Output();
  EXPECT_EQ(Sha256File(root + name), Sha256File(fetched));
  EXPECT_NE("", WaitEvent(alice_.get(), id, 104, kStartMs));

  // Carol on c1 with a code she guessed: refused, and no listener.
  std::unique_ptr<Host> carol(NewHost("c1", "carol", "rk_carol", "carol-pass"));
  ASSERT_GE(carol->WaitForPrefix("state ENGINE_STATE_OPEN(", kSignInMs), 0)
      << carol->Output();
  const std::string guessed = Proxy(carol.get(), "271828");
  ASSERT_FALSE(guessed.empty());
  EXPECT_EQ("-", WaitEvent(carol.get(), guessed, -2, kStartMs)) << carol->Output();
  EXPECT_NE("", WaitEvent(carol.get(), guessed, 5, kStartMs));
  EXPECT_EQ("", WaitEvent(carol.get(), guessed, 100, 2000));

  alice_->Send("proxyclose " + id);
  EXPECT_NE("", WaitEvent(alice_.get(), id, 5, kStartMs));
  EXPECT_EQ(0, carol->Quit());
  EXPECT_EQ(0, alice_->Quit());
  EXPECT_EQ(0, bob_->Quit());
}

// A plain TCP peer on each end: the project's echo peer listens in bob's
// host, its sender writes seeded random bytes to alice's listener on c1 and
// reads the echo at the same time, so both directions of the tunnel carry
// the whole amount at once; the sender compares the SHA-256 of what it
// wrote with that of what came back.
TEST_F(StreamProxyRig, BulkEchoThroughTheListenerComesBackWhole) {
  const std::string peer = rktest::BinaryDir() + "/rkcore/tunnelecho_testpeer";
  auto said = [](PeerProcess& p, const std::string& prefix, int timeout_ms) {
    int at = p.WaitForLine(
        [&](const std::string& l) {
          return l.compare(0, prefix.size(), prefix) == 0 || l.compare(0, 6, "error ") == 0;
        },
        timeout_ms);
    return at < 0 ? std::string() : p.Line(at);
  };
  PeerProcess echo;
  std::vector<std::string> args = In("c2");
  args.insert(args.end(), {peer, "--role=tcp-echo", "--listen=" + std::to_string(kEchoPort)});
  ASSERT_TRUE(echo.Start(args));
  ASSERT_EQ("ready tcp", said(echo, "ready ", kStartMs)) << echo.Errors();

  const std::string id = Proxy(alice_.get(), kCode, kEchoPort);
  ASSERT_FALSE(id.empty());
  ASSERT_NE("-1", id);
  const std::string port = WaitEvent(alice_.get(), id, 100, kStartMs);
  ASSERT_NE("", port) << alice_->Output() << bob_->Output();

  PeerProcess sender;
  args = In("c1");
  args.insert(args.end(), {peer, "--role=tcp-send", "--tcp=127.0.0.1:" + port,
                           "--bytes=" + std::to_string(kEchoBytes)});
  ASSERT_TRUE(sender.Start(args));
  ASSERT_EQ("ready tcp", said(sender, "ready ", kStartMs)) << sender.Errors();
  sender.Send("go\n");
  const std::string done = said(sender, "done ", kGetMs);
  EXPECT_EQ(0u, done.find("done bytes=" + std::to_string(kEchoBytes) + " "))
      << done << sender.Errors() << alice_->Output();
  EXPECT_NE(std::string::npos, done.find(" sha=ok")) << done;
  EXPECT_EQ(0, sender.Wait(kStartMs));
  // The sender's close reaches the echo server through the tunnel.
  EXPECT_EQ(0, echo.Wait(kStartMs)) << echo.Errors();

  alice_->Send("proxyclose " + id);
  EXPECT_NE("", WaitEvent(alice_.get(), id, 5, kStartMs));
  EXPECT_EQ(0, alice_->Quit());
  EXPECT_EQ(0, bob_->Quit());
}

}  // namespace
