// ctest-labels: realpeer slow
// ctest-timeout: 900
// Sign-ins that must survive faults on the way to the server, across the
// network rig with the local service on its server host: host programs on
// c1 (alice) and c2 (bob) sign in, then the server restarts, or c1 is cut
// off from everything for longer than a keep-alive period. Nobody asks them
// to sign in again; they must, on their own, and then find each other.
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "talk/base/rigservice_testutil.h"
#include "testsupport/peerprocess.h"
#include "testsupport/realpeer.h"

namespace {

using rktest::Host;
using rktest::PeerProcess;
using Clock = std::chrono::steady_clock;

const char kOpen[] = "state ENGINE_STATE_OPEN(";
const char kClosed[] = "state ENGINE_STATE_CLOSED(";

long SecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start)
          .count());
}

class SignInRig {
 public:
  explicit SignInRig(talk_base::RigService* rs) : rs_(rs) {}

  void Start() {
    const std::string domain = rs_->service()->domain();
    const std::string server = rs_->xmpp_address().ipaddr().ToString();
    const std::string port = std::to_string(rs_->xmpp_address().port());
    const std::vector<std::string> env = {"RK_CORE_STUN_HOST=" + server};
    bob_.reset(new Host(Prefix("c2"), "rkhost", domain, server, port, "bob",
                        "rk_bob", "bob-pass", env));
    alice_.reset(new Host(Prefix("c1"), "rkhost", domain, server, port,
                          "alice", "rk_alice", "alice-pass", env));
    ASSERT_GE(alice_->WaitForPrefix(kOpen, 60000), 0) << alice_->Output();
    ASSERT_GE(bob_->WaitForPrefix(kOpen, 60000), 0) << bob_->Output();
  }

  Host& alice() { return *alice_; }
  Host& bob() { return *bob_; }

  // A probe of `from` for `number` answered with its full JID at or after
  // line `at`: true; a time-out or no answer: false.
  static bool Probe(Host& from, const std::string& number) {
    size_t at = from.Count();
    from.Send("probe " + number);
    // The product answers a time-out itself after 3 s; the bound is for a
    // hung run only.
    int answer = from.WaitForPrefix("probe ", 60000, at);
    return answer >= 0 &&
           from.Line(answer).find(" " + number + "@") != std::string::npos;
  }

  // Runs a command inside host `name`; its exit status.
  int In(const std::string& name, std::vector<std::string> argv) {
    std::vector<std::string> all = Prefix(name);
    all.insert(all.end(), argv.begin(), argv.end());
    PeerProcess p;
    if (!p.Start(all))
      return -1;
    return p.Wait(20000);
  }

 private:
  std::vector<std::string> Prefix(const std::string& host) {
    return {"ip", "netns", "exec", rs_->rig().host(host)->netns};
  }

  talk_base::RigService* rs_;
  std::unique_ptr<Host> bob_;
  std::unique_ptr<Host> alice_;
};

// The server is killed and comes back 10 s later on the same address: both
// programs report the closed stream, retry on their own while it is away
// (each scheduling "relogin <seconds>", 5 to 14), and are signed in again
// within 20 s of its return; then they find each other again.
TEST(SignInRig, ServerRestartSignsBothInAgain) {
  talk_base::RigService rs;
  RK_START_RIG_SERVICE(rs, talk_base::NetRig::Options());
  SignInRig rig(&rs);
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  Host& alice = rig.alice();
  Host& bob = rig.bob();
  ASSERT_TRUE(SignInRig::Probe(alice, "bob")) << alice.Output();

  size_t a = alice.Count(), b = bob.Count();
  rs.service()->Kill();
  int alice_relogin = -1;
  for (Host* h : {&alice, &bob}) {
    size_t from = h == &alice ? a : b;
    int closed = h->WaitForPrefix(kClosed, 30000, from);
    ASSERT_GE(closed, 0) << h->Output();
    int relogin = h->WaitForPrefix("relogin ", 30000, static_cast<size_t>(closed));
    ASSERT_GE(relogin, 0) << h->Output();
    int delay = atoi(h->Line(relogin).c_str() + 8);
    EXPECT_GE(delay, 5);
    EXPECT_LE(delay, 14);
    if (h == &alice)
      alice_relogin = relogin;
  }
  // Away for a while: the first try finds nobody and the next is scheduled.
  EXPECT_GE(alice.WaitForPrefix("relogin ", 30000,
                                static_cast<size_t>(alice_relogin) + 1),
            0)
      << "no second try while the server was away:\n" << alice.Output();
  a = alice.Count();
  b = bob.Count();
  ASSERT_TRUE(rs.service()->RestartXmpp()) << rs.service()->log();
  Clock::time_point back = Clock::now();
  ASSERT_GE(alice.WaitForPrefix(kOpen, 60000, a), 0) << alice.Output();
  ASSERT_GE(bob.WaitForPrefix(kOpen, 60000, b), 0) << bob.Output();
  EXPECT_LE(SecondsSince(back), 20);
  EXPECT_TRUE(SignInRig::Probe(alice, "bob")) << alice.Output();
  EXPECT_TRUE(SignInRig::Probe(bob, "alice")) << bob.Output();
  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
}

// c1 loses every packet for 120 s, without a word to either end: its
// stalled connection is reported closed during the cut, and within 30 s of
// the restore it is signed in again and its probe of bob is answered.
TEST(SignInRig, CutOffConnectionIsNoticedAndReplaced) {
  RK_REQUIRE_PROGRAM("iptables");
  talk_base::RigService rs;
  RK_START_RIG_SERVICE(rs, talk_base::NetRig::Options());
  SignInRig rig(&rs);
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  Host& alice = rig.alice();
  ASSERT_TRUE(SignInRig::Probe(alice, "bob")) << alice.Output();

  size_t a = alice.Count();
  Clock::time_point cut = Clock::now();
  ASSERT_EQ(0, rig.In("c1", {"iptables", "-I", "INPUT", "-j", "DROP"}));
  ASSERT_EQ(0, rig.In("c1", {"iptables", "-I", "OUTPUT", "-j", "DROP"}));
  int closed = alice.WaitForPrefix(kClosed, 118000, a);
  long closed_after = SecondsSince(cut);
  // The rest of the cut, whatever happened.
  while (SecondsSince(cut) < 120)
    alice.WaitForPrefix("never printed", 1000);
  ASSERT_EQ(0, rig.In("c1", {"iptables", "-D", "OUTPUT", "-j", "DROP"}));
  ASSERT_EQ(0, rig.In("c1", {"iptables", "-D", "INPUT", "-j", "DROP"}));
  Clock::time_point restored = Clock::now();
  ASSERT_GE(closed, 0) << "the stalled connection was never reported closed:\n"
                       << alice.Output();
  EXPECT_LT(closed_after, 120);

  int open = alice.WaitForPrefix(kOpen, 60000, static_cast<size_t>(closed));
  ASSERT_GE(open, 0) << alice.Output();
  bool found = false;
  while (!found && SecondsSince(restored) < 30)
    found = SignInRig::Probe(alice, "bob");
  EXPECT_TRUE(found) << "no answer within 30 s of the restore:\n"
                     << alice.Output().substr(0, 20000);
  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, rig.bob().Quit());
}

}  // namespace
