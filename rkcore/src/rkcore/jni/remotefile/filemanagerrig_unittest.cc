// ctest-labels: realpeer slow
// ctest-timeout: 900
// The remote file manager across the network rig: the local service on the
// server host, alice's host program on c1 (the viewer), bob's on c2 (the
// controlled side, serving a folder of its own) and carol's on c1 as well,
// all driving the client object. Alice opens bob's file manager by number
// and code, lists, creates, renames and deletes by IQ, and moves 50 MB each
// way through her local port from her host's own process (same SHA-256),
// while curl, another program on her computer, is closed out of that port;
// carol, who never had the code, is answered "unauthorized" and her requests
// 401; closing ends bob's item. Transfers cut in the middle (the viewer
// closing, the XMPP server restarted, alice's computer dead) store nothing on
// bob's side and report no file moved, and every session that ends is
// reported ended there.
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "rkcore/src/rkcore/jni/filemgr/webserver_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/sessionpipe_curltest_testutil.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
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
const int kReplyMs = 20000;
// 50 MB across the rig on a loaded machine.
const int kBigMs = 300000;
const char kCode[] = "bob-code";

bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

int64_t SizeOf(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// Polls done every 100 ms for at most timeout_ms.
bool WaitUntil(const std::function<bool()>& done, int timeout_ms) {
  for (int waited = 0; waited < timeout_ms; waited += 100) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

class FileManagerRig : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_PROGRAM("curl");
    RK_START_RIG_SERVICE(rs_, talk_base::NetRig::Options());
    ASSERT_FALSE(tmp_.path().empty());
    root_ = tmp_.path() + "bobroot/";
    ASSERT_EQ(0, mkdir(root_.c_str(), 0700));
    domain_ = rs_.service()->domain();
    const std::string server = rs_.xmpp_address().ipaddr().ToString();
    const std::string port = std::to_string(rs_.xmpp_address().port());
    const std::vector<std::string> env = {"RK_CORE_STUN_HOST=" + server};
    alice_.reset(new Host(Prefix("c1"), "rkhost_static", domain_, server, port,
                          "alice", "rk_alice", "alice-pass", env));
    bob_.reset(new Host(Prefix("c2"), "rkhost_static", domain_, server, port,
                        "bob", "rk_bob", "bob-pass", env));
    carol_.reset(new Host(Prefix("c1"), "rkhost_static", domain_, server, port,
                          "carol", "rk_carol", "carol-pass", env));
    for (Host* h : {alice_.get(), bob_.get(), carol_.get()})
      ASSERT_GE(h->WaitForPrefix("state ENGINE_STATE_OPEN(", kSignInMs), 0)
          << h->Output();
    bob_jid_ = "bob@" + domain_ + "/rk_bob";
    bob_->Send("setcode " + std::string(kCode));
    ASSERT_GE(bob_->WaitForPrefix("setcode", kReplyMs), 0);
    // The folder without its final "/": the client object adds one.
    bob_->Send("ftproot " + root_.substr(0, root_.size() - 1));
    ASSERT_GE(bob_->WaitForPrefix("ftproot", kReplyMs), 0);
  }

  std::vector<std::string> Prefix(const std::string& host) {
    return {"ip", "netns", "exec", rs_.rig().host(host)->netns};
  }

  // Opens bob's file manager from `host` with `code`; the remote-file id,
  // or -1. `line` receives the first code line for the id.
  int Open(Host* host, const std::string& code, std::string* line) {
    size_t from = host->Count();
    host->Send("ftpopen bob " + code);
    int at = host->WaitForPrefix("ftpopen ", kReplyMs, from);
    if (at < 0) return -1;
    int id = atoi(host->Line(at).substr(8).c_str());
    if (id == -1) return -1;
    std::string prefix = "remotefile ";
    int got = host->WaitFor(
        [&](const std::string& l) {
          return l.compare(0, prefix.size(), prefix) == 0 &&
                 l.find(" " + std::to_string(static_cast<unsigned>(id)) +
                        " ") != std::string::npos;
        },
        kReplyMs, from);
    if (got >= 0) *line = host->Line(got);
    return id;
  }

  // The local port code 100 reported for id, or -1.
  int PortOf(Host* host, int id) {
    std::string want = " " + std::to_string(static_cast<unsigned>(id)) + " 100 ";
    int at = host->WaitForText(want, kReplyMs);
    if (at < 0) return -1;
    std::string line = host->Line(at);
    return atoi(line.substr(line.find(want) + want.size()).c_str());
  }

  // A request IQ from host; the data text of bob's response, or "".
  std::string Request(Host* host, const std::string& type,
                      const std::string& json) {
    size_t from = host->Count();
    host->Send("ftpreq " + bob_jid_ + " " + type + " " + json);
    int at = host->WaitFor(
        [&](const std::string& l) {
          return l.find("<response type=\"" + type + "\"") != std::string::npos;
        },
        kReplyMs, from);
    if (at < 0) return "";
    std::string line = host->Line(at);
    size_t open = line.find("<data>");
    size_t close = line.find("</data>");
    if (open == std::string::npos || close == std::string::npos) return "";
    return line.substr(open + 6, close - open - 6);
  }

  // curl on c1, a program other than alice's host: its exit status.
  int Curl(const std::vector<std::string>& args) {
    std::vector<std::string> argv = Prefix("c1");
    argv.insert(argv.end(), {"curl", "-sS", "-f", "--max-time", "60"});
    argv.insert(argv.end(), args.begin(), args.end());
    PeerProcess curl;
    if (!curl.Start(argv)) return -1;
    return curl.Wait(kBigMs);
  }

  // An HTTP transfer (cmd "httpget" or "httpput") made by host's own
  // process: its answer line, or "" when none came in time.
  std::string Http(Host* host, const std::string& cmd, const std::string& url,
                   const std::string& file) {
    size_t from = host->Count();
    host->Send(cmd + " " + url + " " + file);
    int at = host->WaitForPrefix(cmd + " ", kBigMs, from);
    return at < 0 ? "" : host->Line(at);
  }

  // Whether bob reported event `event` for session id.
  bool BobReported(int id, int event) {
    return bob_->Output().find("remotefilenotify " +
                               std::to_string(static_cast<unsigned>(id)) +
                               " alice@" + domain_ + "/rk_alice " +
                               std::to_string(event) + " ") !=
           std::string::npos;
  }

  talk_base::RigService rs_;
  rktest::TempFolder tmp_{"rk_fmrig"};
  std::string root_;
  std::string domain_;
  std::unique_ptr<Host> alice_;
  std::unique_ptr<Host> bob_;
  std::unique_ptr<Host> carol_;
  std::string bob_jid_;
};

TEST_F(FileManagerRig, ViewerWithTheCodeWorksOnTheFarFolder) {
  const std::string auth = "\"auth\":\"" + MD5_32(kCode) + "\"";
  std::string first;
  int id = Open(alice_.get(), kCode, &first);
  ASSERT_NE(-1, id) << alice_->Output();
  EXPECT_EQ("remotefile " + bob_jid_ + " " +
                std::to_string(static_cast<unsigned>(id)) + " 0 ",
            first);
  int port = PortOf(alice_.get(), id);
  ASSERT_GT(port, 0) << alice_->Output();

  // Listing, creating, renaming and deleting by IQ, seen on bob's disk.
  const std::string big = WritePatternFile(root_, 50u * 1000 * 1000);
  ASSERT_FALSE(big.empty());
  std::string listing = Request(alice_.get(), "list", "{" + auth + ",\"path\":\"/\"}");
  EXPECT_NE(std::string::npos, listing.find("\"name\":\"" + big + "\""))
      << listing;
  EXPECT_EQ("{\"msg\":\"Ok\",\"path\":\"made\",\"ret\":0}",
            Request(alice_.get(), "create",
                    "{" + auth + ",\"path\":\"/\",\"name\":\"made\"}"));
  EXPECT_TRUE(Exists(root_ + "made"));
  EXPECT_EQ("{\"ret\":0,\"msg\":\"Ok\"}",
            Request(alice_.get(), "rename",
                    "{" + auth + ",\"path\":\"/made\",\"name\":\"renamed\"}"));
  EXPECT_TRUE(Exists(root_ + "renamed"));
  EXPECT_EQ("{\"ret\":0,\"msg\":\"Ok\"}",
            Request(alice_.get(), "delete",
                    "{" + auth + ",\"path\":\"/renamed\",\"type\":\"folder\"}"));
  EXPECT_FALSE(Exists(root_ + "renamed"));
  // Out of the folder: refused, the folder's parent untouched.
  EXPECT_EQ("{\"ret\":501,\"msg\":\"invalid request\"}",
            Request(alice_.get(), "delete",
                    "{" + auth + ",\"path\":\"/..\",\"type\":\"folder\"}"));
  EXPECT_TRUE(Exists(root_));

  // Another program on alice's computer gets nothing through her port.
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  EXPECT_NE(0, Curl({"-o", tmp_.path() + "stolen.bin",
                     base + "/file/get?path=/" + big}));
  EXPECT_NE(Sha256File(root_ + big), Sha256File(tmp_.path() + "stolen.bin"));

  // 50 MB each way through alice's local port, from her host's process.
  EXPECT_EQ("httpget 200",
            Http(alice_.get(), "httpget", base + "/file/get?path=/" + big,
                 tmp_.path() + "fetched.bin"));
  EXPECT_EQ(Sha256File(root_ + big), Sha256File(tmp_.path() + "fetched.bin"));
  const std::string up = WritePatternFile(tmp_.path(), 50u * 1000 * 1000 + 1);
  ASSERT_FALSE(up.empty());
  EXPECT_EQ("httpput 201", Http(alice_.get(), "httpput",
                                base + "/file/put?path=/up.bin",
                                tmp_.path() + up));
  EXPECT_EQ(Sha256File(tmp_.path() + up), Sha256File(root_ + "up.bin"));
  EXPECT_GE(bob_->WaitForText("remotefilenotify " +
                                  std::to_string(static_cast<unsigned>(id)) +
                                  " alice@" + domain_ + "/rk_alice 8 ",
                              kReplyMs),
            0);

  // Closing ends bob's item (event 9 there) and alice's session (code 5).
  size_t bob_from = bob_->Count();
  alice_->Send("ftpclose " + std::to_string(id));
  EXPECT_GE(alice_->WaitForText(" " + std::to_string(static_cast<unsigned>(id)) +
                                    " 5 ",
                                kReplyMs),
            0);
  EXPECT_GE(bob_->WaitFor(
                [&](const std::string& l) {
                  return l.find("remotefilenotify ") == 0 &&
                         l.find(" 9 ") != std::string::npos;
                },
                kReplyMs, bob_from),
            0)
      << bob_->Output();
  EXPECT_EQ(0, alice_->Quit());
  EXPECT_EQ(0, bob_->Quit());
}

// Alice's transfers go slowly enough to be cut in their middle.
void SlowTransfers(Host* host) {
  host->Send("httprate 1000000");
  host->WaitForPrefix("httprate ", kReplyMs);
}

// A download that alice's closing of the file manager cuts is no file sent;
// bob's up.bin survives an upload over it that the XMPP server's restart
// cuts; nothing is left in bob's folder, and both sessions, the one the
// restart took included, are reported ended there.
TEST_F(FileManagerRig, CutTransfersStoreNothingAndEndTheSession) {
  const std::string kOld = "bob's own up.bin";
  ASSERT_TRUE(webserver::WriteFile(root_ + "up.bin", kOld));
  const std::string big = WritePatternFile(root_, 40u * 1000 * 1000);
  ASSERT_FALSE(big.empty());
  const std::string up = WritePatternFile(tmp_.path(), 40u * 1000 * 1000 + 1);
  ASSERT_FALSE(up.empty());
  const std::set<std::string> kept = {"up.bin", big};
  // Bytes of an upload under way: whatever bob's folder holds besides the
  // files that were there.
  auto arriving = [&]() {
    int64_t n = 0;
    for (const std::string& name : webserver::FolderEntries(root_))
      if (name != big) n += SizeOf(root_ + name);
    return n - static_cast<int64_t>(kOld.size());
  };
  const int64_t kUnderWay = 2 * 1000 * 1000;
  SlowTransfers(alice_.get());

  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "the XMPP server restarts" : "alice closes");
    std::string first;
    int id = Open(alice_.get(), kCode, &first);
    ASSERT_NE(-1, id) << alice_->Output();
    int port = PortOf(alice_.get(), id);
    ASSERT_GT(port, 0) << alice_->Output();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string fetched =
        tmp_.path() + "cut" + std::to_string(restart) + ".bin";
    // The pipe carries one connection at a time: a download when alice
    // closes, an upload when the server restarts.
    if (restart) {
      alice_->Send("httpput " + base + "/file/put?path=/up.bin " +
                   tmp_.path() + up);
    } else {
      alice_->Send("httpget " + base + "/file/get?path=/" + big + " " +
                   fetched);
    }
    ASSERT_TRUE(WaitUntil(
        [&] {
          return restart ? arriving() > kUnderWay : SizeOf(fetched) > kUnderWay;
        },
        kBigMs))
        << alice_->Output();
    size_t bob_from = bob_->Count();
    if (restart) {
      ASSERT_TRUE(rs_.service()->RestartXmpp()) << rs_.service()->log();
    } else {
      alice_->Send("ftpclose " + std::to_string(id));
    }
    EXPECT_GE(bob_->WaitForText("remotefilenotify " +
                                    std::to_string(static_cast<unsigned>(id)) +
                                    " alice@" + domain_ + "/rk_alice 9 ",
                                60000, bob_from),
              0)
        << bob_->Output();
    EXPECT_TRUE(WaitUntil(
        [&] { return webserver::FolderEntries(root_) == kept; }, kReplyMs));
    EXPECT_TRUE(webserver::ReadFile(root_ + "up.bin") == kOld);
    // Once bob's session has ended its server's workers are done: every
    // event of the cut transfers would have come by then.
    EXPECT_FALSE(BobReported(id, 7)) << bob_->Output();
    EXPECT_FALSE(BobReported(id, 8)) << bob_->Output();
    if (!restart) {
      // The download ends (with a failure) before the next session.
      ASSERT_GE(alice_->WaitForPrefix("httpget ", kBigMs), 0);
    }
  }
  EXPECT_EQ(0, bob_->Quit());
}

// The viewer's computer dies in the middle of an upload: bob's session ends
// once its tunnel does (event 9), his up.bin is as it was, and no file
// received is reported.
TEST_F(FileManagerRig, UploadCutByTheViewersDeathStoresNothing) {
  const std::string kOld = "bob's own up.bin";
  ASSERT_TRUE(webserver::WriteFile(root_ + "up.bin", kOld));
  const std::string up = WritePatternFile(tmp_.path(), 40u * 1000 * 1000);
  ASSERT_FALSE(up.empty());
  SlowTransfers(alice_.get());
  std::string first;
  int id = Open(alice_.get(), kCode, &first);
  ASSERT_NE(-1, id) << alice_->Output();
  int port = PortOf(alice_.get(), id);
  ASSERT_GT(port, 0) << alice_->Output();
  alice_->Send("httpput http://127.0.0.1:" + std::to_string(port) +
               "/file/put?path=/up.bin " + tmp_.path() + up);
  ASSERT_TRUE(WaitUntil(
      [&] { return webserver::LargestFileIn(root_) > 2 * 1000 * 1000; },
      kBigMs))
      << alice_->Output();
  size_t bob_from = bob_->Count();
  ASSERT_EQ(0, kill(alice_->pid(), SIGKILL));
  EXPECT_GE(bob_->WaitForText("remotefilenotify " +
                                  std::to_string(static_cast<unsigned>(id)) +
                                  " alice@" + domain_ + "/rk_alice 9 ",
                              kBigMs, bob_from),
            0)
      << bob_->Output();
  EXPECT_TRUE(WaitUntil(
      [&] {
        return webserver::FolderEntries(root_) ==
               std::set<std::string>{"up.bin"};
      },
      kReplyMs));
  EXPECT_TRUE(webserver::ReadFile(root_ + "up.bin") == kOld);
  EXPECT_FALSE(BobReported(id, 8)) << bob_->Output();
  EXPECT_EQ(0, bob_->Quit());
}

// Carol never had the code: her query is answered "unauthorized" (code -2)
// and no port is ever reported; her requests with a guessed value get 401
// and leave bob's folder as it was.
TEST_F(FileManagerRig, ClientWithoutTheCodeIsRefused) {
  const std::string keep = WritePatternFile(root_, 1000);
  ASSERT_FALSE(keep.empty());
  std::string first;
  int id = Open(carol_.get(), "guess", &first);
  ASSERT_NE(-1, id);
  EXPECT_EQ("remotefile " + bob_jid_ + " " +
                std::to_string(static_cast<unsigned>(id)) + " -2 ",
            first);
  EXPECT_EQ("{\"ret\":401,\"msg\":\"unauthorized\"}",
            Request(carol_.get(), "delete",
                    "{\"auth\":\"" + MD5_32("guess") +
                        "\",\"path\":\"/" + keep +
                        "\",\"type\":\"file\"}"));
  EXPECT_EQ("{\"ret\":401,\"msg\":\"unauthorized\"}",
            Request(carol_.get(), "list", "{\"path\":\"/\"}"));
  EXPECT_TRUE(Exists(root_ + keep));
  EXPECT_LT(carol_->WaitForText(" 100 ", 2000), 0);
  EXPECT_GE(bob_->WaitForText("remotefilenotify ", kReplyMs), 0);
  EXPECT_EQ(0, carol_->Quit());
}

}  // namespace
