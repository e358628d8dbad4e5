// ctest-labels: realpeer slow
// ctest-timeout: 900
// Peer file transfer across the network rig: the local service on the
// server host, alice's host program on c1 and bob's on c2, both driving the
// client object. A 200 MB file offered by alice and accepted by bob arrives
// whole (same SHA-256) with progress at most once a second; a cancel from
// either side ends both; a peer killed mid-way leaves the other side with
// a failure, not a hang; the XMPP server restarting, or the sender signing
// out, mid-way ends the transfer on both sides as a failure, leaves no file
// under the accepted name, and the next transfer arrives whole.
#include <dirent.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetrans_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"
#include "testsupport/tempfolder.h"

namespace {

using rktest::Host;
using rktest::PeerProcess;

const int kSignInMs = 30000;
const int kReplyMs = 10000;
// A start-up bound for a broken run on a loaded machine.
const int kStartMs = 60000;
// 200 MB across the rig on a loaded machine.
const int kBigMs = 600000;

std::string Sha256(const std::string& path) {
  PeerProcess sum;
  if (!sum.Start({"sha256sum", path}) || sum.Wait(120000) != 0)
    return "sha256sum failed";
  std::string out = sum.Output();
  return out.substr(0, out.find(' '));
}

// A file of `bytes` bytes of the pattern, written in pieces.
bool MakeFile(const std::string& path, size_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string piece(1 << 20, '\0');
  for (size_t i = 0; i < piece.size(); ++i)
    piece[i] = static_cast<char>((i * 131 + (i >> 11)) & 0xff);
  for (size_t done = 0; done < bytes; done += piece.size()) {
    piece[0] = static_cast<char>(done >> 20);  // no two pieces alike
    out.write(piece.data(),
              static_cast<std::streamsize>(std::min(piece.size(), bytes - done)));
  }
  return static_cast<bool>(out);
}

using filetranstest::Follow;

class FileRig : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_PROGRAM("sha256sum");
    RK_START_RIG_SERVICE(rs_, talk_base::NetRig::Options());
    ASSERT_FALSE(tmp_.path().empty());
    const std::string domain = rs_.service()->domain();
    const std::string server = rs_.xmpp_address().ipaddr().ToString();
    const std::string port = std::to_string(rs_.xmpp_address().port());
    const std::vector<std::string> env = {"RK_CORE_STUN_HOST=" + server};
    alice_.reset(new Host(Prefix("c1"), "rkhost_static", domain, server, port,
                          "alice", "rk_alice", "alice-pass", env));
    bob_.reset(new Host(Prefix("c2"), "rkhost_static", domain, server, port,
                        "bob", "rk_bob", "bob-pass", env));
    ASSERT_GE(alice_->WaitForPrefix("state ENGINE_STATE_OPEN(", kSignInMs), 0)
        << alice_->Output();
    ASSERT_GE(bob_->WaitForPrefix("state ENGINE_STATE_OPEN(", kSignInMs), 0)
        << bob_->Output();
    bob_jid_ = "bob@" + domain + "/rk_bob";
    a_.reset(new Follow(alice_.get()));
    b_.reset(new Follow(bob_.get()));
  }

  // Alice offers `path` as transfer `id`; bob accepts it into `dest` once
  // the offer has reached him. False when a step did not happen.
  bool OfferAndAccept(unsigned int id, const std::string& path,
                      const std::string& dest) {
    alice_->Send("offer " + std::to_string(id) + " " + bob_jid_ + " " + path);
    if (!b_->WaitState(id, 0, kStartMs))
      return false;
    bob_->Send("fileaccept " + std::to_string(id) + " " + dest);
    return b_->WaitState(id, 12, kStartMs) && a_->WaitState(id, 12, kStartMs);
  }

  // 200 MB from alice to bob as transfer `id`, 5 MB of it arrived.
  void StartBigTransfer(unsigned int id, const std::string& src,
                        const std::string& dest) {
    ASSERT_TRUE(MakeFile(src, 200u * 1000 * 1000));
    ASSERT_TRUE(OfferAndAccept(id, src, dest));
    // Bounded by time: progress comes once a second among many other lines.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    while (b_->Transferred(id) < 5000000 &&
           std::chrono::steady_clock::now() < deadline)
      b_->Pull(100);
    ASSERT_GE(b_->Transferred(id), 5000000ul);
    ASSERT_LT(b_->Transferred(id), 200ul * 1000 * 1000);
  }

  // Both sides of `id` ended with a failure: 16, then 17, never 14.
  void ExpectBothFailed(unsigned int id) {
    for (Follow* f : {a_.get(), b_.get()}) {
      SCOPED_TRACE(f == a_.get() ? "alice" : "bob");
      ASSERT_TRUE(f->WaitState(id, 17, kStartMs));
      std::vector<int> states = f->States(id);
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(16, states[states.size() - 2]);
      EXPECT_EQ(17, states.back());
      EXPECT_EQ(states.end(), std::find(states.begin(), states.end(), 14));
    }
  }

  // Files of the test folder whose name begins with `prefix`.
  std::vector<std::string> FilesStarting(const std::string& prefix) {
    std::vector<std::string> names;
    DIR* dir = opendir(tmp_.path().c_str());
    if (dir == nullptr)
      return names;
    while (const dirent* entry = readdir(dir)) {
      std::string name = entry->d_name;
      if (name != "." && name != ".." && name.compare(0, prefix.size(), prefix) == 0)
        names.push_back(name);
    }
    closedir(dir);
    return names;
  }

  // A fresh transfer from alice to bob arrives whole and ends complete on
  // both sides.
  void ExpectNextTransferWhole(unsigned int id) {
    const std::string src = tmp_.path() + "next.bin";
    const std::string dest = tmp_.path() + "next-received.bin";
    ASSERT_TRUE(MakeFile(src, 20u * 1000 * 1000));
    ASSERT_TRUE(OfferAndAccept(id, src, dest));
    ASSERT_TRUE(b_->WaitState(id, 17, kBigMs));
    ASSERT_TRUE(a_->WaitState(id, 17, kReplyMs));
    EXPECT_EQ(Sha256(src), Sha256(dest));
    for (Follow* f : {a_.get(), b_.get()}) {
      std::vector<int> states = f->States(id);
      ASSERT_GE(states.size(), 2u);
      EXPECT_EQ(14, states[states.size() - 2]);
    }
  }

  std::vector<std::string> Prefix(const std::string& host) {
    return {"ip", "netns", "exec", rs_.rig().host(host)->netns};
  }

  talk_base::RigService rs_;
  rktest::TempFolder tmp_{"rk_filerig"};
  std::unique_ptr<Host> alice_;
  std::unique_ptr<Host> bob_;
  std::unique_ptr<Follow> a_;
  std::unique_ptr<Follow> b_;
  std::string bob_jid_;
};

// 200 MB from alice to bob: the same bytes arrive, both sides end complete,
// and bob's progress came at most once a second (plus the last piece).
TEST_F(FileRig, TwoHundredMegabytesArriveWhole) {
  const std::string src = tmp_.path() + "big.bin";
  const std::string dest = tmp_.path() + "received.bin";
  ASSERT_TRUE(MakeFile(src, 200u * 1000 * 1000));
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(OfferAndAccept(7001, src, dest));
  ASSERT_TRUE(b_->WaitState(7001, 17, kBigMs));
  ASSERT_TRUE(a_->WaitState(7001, 17, kReplyMs));
  double seconds = std::chrono::duration<double>(
                       std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(Sha256(src), Sha256(dest));
  std::vector<int> bob_states = b_->States(7001);
  std::vector<int> alice_states = a_->States(7001);
  ASSERT_GE(bob_states.size(), 2u);
  EXPECT_EQ(14, bob_states[bob_states.size() - 2]);
  ASSERT_GE(alice_states.size(), 2u);
  EXPECT_EQ(14, alice_states[alice_states.size() - 2]);
  EXPECT_EQ(200ul * 1000 * 1000, b_->Transferred(7001));
  EXPECT_LE(static_cast<double>(b_->Reports(7001)), seconds + 2.0)
      << b_->Reports(7001) << " reports in " << seconds << " s";
  EXPECT_EQ(0, alice_->Quit());
  EXPECT_EQ(0, bob_->Quit());
}

// A cancel mid-way from either side: the side that cancels reports 16, the
// other 15, both end in 17; the partial file is shorter.
TEST_F(FileRig, CancelMidWayFromEitherSide) {
  const std::string src = tmp_.path() + "cancel.bin";
  ASSERT_TRUE(MakeFile(src, 200u * 1000 * 1000));
  for (bool by_sender : {true, false}) {
    SCOPED_TRACE(by_sender ? "alice cancels" : "bob cancels");
    const unsigned int id = by_sender ? 7101 : 7102;
    const std::string dest = tmp_.path() + "part" + std::to_string(id);
    ASSERT_TRUE(OfferAndAccept(id, src, dest));
    for (int i = 0; i < 600 && b_->Transferred(id) < 5000000; ++i)
      b_->Pull(100);
    Host& canceller = by_sender ? *alice_ : *bob_;
    Follow& mine_f = by_sender ? *a_ : *b_;
    Follow& other_f = by_sender ? *b_ : *a_;
    canceller.Send("fileterm " + std::to_string(id));
    ASSERT_TRUE(mine_f.WaitState(id, 17, kStartMs));
    ASSERT_TRUE(other_f.WaitState(id, 17, kStartMs));
    std::vector<int> mine = mine_f.States(id);
    std::vector<int> theirs = other_f.States(id);
    EXPECT_EQ(16, mine[mine.size() - 2]);
    EXPECT_EQ(15, theirs[theirs.size() - 2]);
    std::ifstream part(dest, std::ios::binary | std::ios::ate);
    EXPECT_LT(static_cast<long long>(part.tellg()), 200ll * 1000 * 1000);
  }
}

// Bob's process dies mid-way: alice's transfer ends with a failure within a
// bounded time instead of waiting forever.
TEST_F(FileRig, PeerKilledMidWay) {
  const std::string src = tmp_.path() + "killed.bin";
  ASSERT_TRUE(MakeFile(src, 200u * 1000 * 1000));
  ASSERT_TRUE(OfferAndAccept(7201, src, tmp_.path() + "dead"));
  for (int i = 0; i < 600 && b_->Transferred(7201) < 5000000; ++i)
    b_->Pull(100);
  kill(bob_->pid(), SIGKILL);
  ASSERT_TRUE(a_->WaitState(7201, 17, 300000));
  std::vector<int> states = a_->States(7201);
  EXPECT_EQ(states.end(), std::find(states.begin(), states.end(), 14));
}

}  // namespace

namespace {

// The XMPP server restarts in the middle of a 200 MB transfer: both clients
// live on, both report the failure, bob keeps nothing under the accepted
// name (nor a partial file beside it), and once both are signed in again a
// new transfer arrives whole.
TEST_F(FileRig, ServerRestartMidWayFailsBothAndTheNextArrivesWhole) {
  const std::string src = tmp_.path() + "restart.bin";
  const std::string dest = tmp_.path() + "restart-received.bin";
  ASSERT_NO_FATAL_FAILURE(StartBigTransfer(7301, src, dest));
  size_t a = alice_->Count(), b = bob_->Count();
  ASSERT_TRUE(rs_.service()->RestartXmpp()) << rs_.service()->log();
  ExpectBothFailed(7301);
  EXPECT_NE(0, access(dest.c_str(), F_OK)) << "a cut file under its name";
  EXPECT_TRUE(FilesStarting(".restart-received.bin").empty());
  for (Host* h : {alice_.get(), bob_.get()}) {
    size_t from = h == alice_.get() ? a : b;
    ASSERT_GE(h->WaitForPrefix("state ENGINE_STATE_OPEN(", kStartMs, from), 0)
        << h->Output();
  }
  ExpectNextTransferWhole(7302);
  EXPECT_EQ(0, alice_->Quit());
  EXPECT_EQ(0, bob_->Quit());
}

// The sender signs out in the middle of a 200 MB transfer: both clients
// live on, both report the failure, bob keeps nothing under the accepted
// name, and after alice signs in again a new transfer arrives whole.
TEST_F(FileRig, SenderSignsOutMidWayFailsBothAndTheNextArrivesWhole) {
  const std::string src = tmp_.path() + "signout.bin";
  const std::string dest = tmp_.path() + "signout-received.bin";
  ASSERT_NO_FATAL_FAILURE(StartBigTransfer(7401, src, dest));
  alice_->Send("logout");
  ASSERT_GE(alice_->WaitForPrefix("logout 0 ", kStartMs), 0) << alice_->Output();
  ExpectBothFailed(7401);
  EXPECT_NE(0, access(dest.c_str(), F_OK)) << "a cut file under its name";
  EXPECT_TRUE(FilesStarting(".signout-received.bin").empty());
  size_t a = alice_->Count();
  alice_->Send("login");
  ASSERT_GE(alice_->WaitForPrefix("state ENGINE_STATE_OPEN(", kStartMs, a), 0)
      << alice_->Output();
  ExpectNextTransferWhole(7402);
  EXPECT_EQ(0, alice_->Quit());
  EXPECT_EQ(0, bob_->Quit());
}

}  // namespace
