// ctest-labels: realpeer slow
// Two host programs through the local service: sign-in states, stanza text
// both ways, the IQ filter chain, probes, keep-alive, a killed server and
// sign-out timing; and hostile input, from a scripted server and from
// another user through the local service.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "talk/xmpp/scriptedserver_testutil.h"

namespace {

// Waits for lines that must come: only a broken run reaches the bound, and
// a loaded machine (a flood of stanzas parsed under a sanitizer beside other
// suites) was seen taking more than ten seconds for one.
constexpr int kPatienceMs = 120000;

using buzz::testing::ScriptedServer;
using buzz::testing::ScriptStep;
using buzz::testing::SignInSteps;
using rktest::Host;
using rktest::LocalService;

// The host prints "state ENGINE_STATE_OPEN(3) 0 0".
int WaitState(Host& host, const std::string& state, int timeout_ms,
              size_t from = 0) {
  std::string prefix = "state " + state + "(";
  return host.WaitFor(
      [&](const std::string& l) { return l.compare(0, prefix.size(), prefix) == 0; },
      timeout_ms, from);
}

const char kStart[] = "ENGINE_STATE_START";
const char kOpening[] = "ENGINE_STATE_OPENING";
const char kOpen[] = "ENGINE_STATE_OPEN";
const char kClosed[] = "ENGINE_STATE_CLOSED";
const char kSocketClosed[] = "SOCKET_CLOSED";

// A file for a host's log, removed again when the object goes.
class LogFile {
 public:
  LogFile() {
    char path[] = "/tmp/rkhost-log-XXXXXX";
    int fd = mkstemp(path);
    if (fd >= 0) {
      close(fd);
      path_ = path;
    }
  }
  ~LogFile() {
    if (!path_.empty())
      unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(RKCoreRealPeer, SignInReportsStatesAndSendsFirstPresence) {
  RK_REQUIRE_LOCAL_SERVICE();
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  Host alice(service, "alice", "rk_a", "alice-pass");
  int s1 = WaitState(alice, kStart, kPatienceMs);
  int s2 = WaitState(alice, kOpening, kPatienceMs);
  int s3 = WaitState(alice, kOpen, kPatienceMs);
  ASSERT_GE(s1, 0);
  EXPECT_LT(s1, s2);
  EXPECT_LT(s2, s3);
  EXPECT_EQ("state ENGINE_STATE_OPEN(3) 0 0", alice.Line(s3));
  // The server reflects the first presence to its sender.
  int presence = alice.WaitForPrefix("msg <cli:presence", kPatienceMs);
  ASSERT_GE(presence, 0);
  // prosody orders the attributes as it likes; the children are ours.
  const std::string line = alice.Line(presence);
  EXPECT_NE(std::string::npos, line.find(" from=\"alice@rokva.test/rk_a\""));
  EXPECT_NE(std::string::npos,
            line.find("><cli:status/><cli:priority>0</cli:priority><x "))
      << line;
  EXPECT_NE(std::string::npos, line.find("xmlns=\"jabber:x:delay\""));
  size_t stamp = line.find("stamp=\"");
  ASSERT_NE(std::string::npos, stamp);
  EXPECT_EQ('"', line[stamp + 7 + 17]) << line;  // 20261212T03:41:02
  EXPECT_EQ('T', line[stamp + 7 + 8]);
  EXPECT_EQ(line.size() - 17, line.find("/></cli:presence>")) << line;
  EXPECT_EQ(0, alice.Quit());
}

TEST(RKCoreRealPeer, WrongPasswordGivesAuthErrorAndNeverSignsIn) {
  RK_REQUIRE_LOCAL_SERVICE();
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  Host alice(service, "alice", "rk_a", "not-the-password");
  int closed = WaitState(alice, kClosed, kPatienceMs);
  ASSERT_GE(closed, 0);
  EXPECT_EQ("state ENGINE_STATE_CLOSED(4) ENGINE_ERROR_UNAUTHORIZED(4) 0",
            alice.Line(closed));
  EXPECT_GE(WaitState(alice, kStart, 0), 0);
  EXPECT_GE(WaitState(alice, kOpening, 0), 0);
  EXPECT_LT(WaitState(alice, kOpen, 0), 0);
  EXPECT_EQ(0, alice.Quit());
}

// The keep-alive goes out every RKCORE_KEEPALIVE_MS here instead of every two
// minutes; stock prosody closes the stream on the first one.
TEST(RKCoreRealPeer, KeepAliveSurvivesOnlyWithTheServiceModule) {
  const std::vector<std::string> fast = {"RKCORE_KEEPALIVE_MS=300"};
  {
    RK_REQUIRE_LOCAL_SERVICE();
    LocalService service;
    ASSERT_TRUE(service.running()) << service.log();
    Host alice(service, "alice", "rk_a", "alice-pass", fast);
    ASSERT_GE(WaitState(alice, kOpen, kPatienceMs), 0);
    EXPECT_LT(WaitState(alice, kClosed, 2000), 0);  // several keep-alive periods
    alice.Send("send <message to=\"alice@rokva.test/rk_a\"><body>still here</body></message>");
    EXPECT_GE(alice.WaitForText("still here</cli:body>", kPatienceMs), 0);
    EXPECT_EQ(0, alice.Quit());
  }
  {
    LocalService stock({"RK_SERVICE_SWALLOW_PING=0"});
    ASSERT_TRUE(stock.running()) << stock.log();
    Host alice(stock, "alice", "rk_a", "alice-pass", fast);
    ASSERT_GE(WaitState(alice, kOpen, kPatienceMs), 0);
    EXPECT_GE(WaitState(alice, kClosed, kPatienceMs), 0);
    EXPECT_EQ(0, alice.Quit());
  }
}

TEST(RKCoreRealPeer, TwoProcessesExchangeStanzasAndProbe) {
  RK_REQUIRE_LOCAL_SERVICE();
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  Host alice(service, "alice", "rk_a", "alice-pass");
  Host bob(service, "bob", "rk_b", "bob-pass");
  ASSERT_GE(WaitState(alice, kOpen, kPatienceMs), 0);
  ASSERT_GE(WaitState(bob, kOpen, kPatienceMs), 0);

  // Chat both ways, received as text with the client namespace's prefix.
  alice.Send("chat bob@rokva.test/rk_b hello bob");
  int got = bob.WaitForText("hello bob", kPatienceMs);
  ASSERT_GE(got, 0);
  EXPECT_EQ(0u, bob.Line(got).find("msg <cli:message"));
  EXPECT_NE(std::string::npos,
            bob.Line(got).find("from=\"alice@rokva.test/rk_a\""));
  bob.Send("chat alice@rokva.test/rk_a hello alice");
  EXPECT_GE(alice.WaitForText("<cli:body>hello alice</cli:body>", kPatienceMs), 0);

  // A claimed iq (remote control) stops at the filter chain; an unclaimed one
  // reaches the application, and nothing answers the sender with an error.
  alice.Send("send <iq type=\"set\" to=\"bob@rokva.test/rk_b\" id=\"claimed1\"><query xmlns=\"rk:p2p\" type=\"remotecontrol\"/></iq>");
  alice.Send("send <iq type=\"get\" to=\"bob@rokva.test/rk_b\" id=\"free1\"><query xmlns=\"example:free\"/></iq>");
  int free_iq = bob.WaitForText("id=\"free1\"", kPatienceMs);
  ASSERT_GE(free_iq, 0);
  EXPECT_EQ(0u, bob.Line(free_iq).find("msg <cli:iq"));
  EXPECT_LT(bob.WaitForText("claimed1", 0), 0);
  // Bob's process had both iqs before the free one reached its application:
  // an error it answered would reach alice ahead of a chat it sends now.
  bob.Send("chat alice@rokva.test/rk_a after the iqs");
  EXPECT_GE(alice.WaitForText("<cli:body>after the iqs</cli:body>", kPatienceMs), 0);
  EXPECT_LT(alice.WaitForText("type=\"error\"", 0), 0);

  // Probes: the other process's rk_ resource, an offline account times out
  // after 3000 ms, and two probes at once are told apart by their nonces.
  alice.Send("probe bob");
  int probe = alice.WaitForPrefix("probe ", kPatienceMs);
  ASSERT_GE(probe, 0);
  EXPECT_NE(std::string::npos, alice.Line(probe).find(" bob@rokva.test/rk_b"));

  size_t before = alice.Count();
  auto start = std::chrono::steady_clock::now();
  alice.Send("probe carol");
  // The product's 3 s are on the real clock; the wait bounds a hung run only.
  int timeout = alice.WaitForPrefix("probe ", kPatienceMs, before);
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
  ASSERT_GE(timeout, 0);
  EXPECT_NE(std::string::npos, alice.Line(timeout).find(" timeout"));
  EXPECT_GE(ms, 2900);

  before = alice.Count();
  alice.Send("probe bob");
  alice.Send("probe bob");
  int first = alice.WaitForPrefix("probe ", kPatienceMs, before);
  int second = alice.WaitForPrefix("probe ", kPatienceMs, first + 1);
  ASSERT_GE(second, 0);
  // Each waiting probe took the answer carrying its own nonce.
  EXPECT_NE(alice.Line(first).substr(0, 14), alice.Line(second).substr(0, 14));
  EXPECT_NE(std::string::npos, alice.Line(first).find(" bob@rokva.test/rk_b"));
  EXPECT_NE(std::string::npos, alice.Line(second).find(" bob@rokva.test/rk_b"));

  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
}

TEST(RKCoreRealPeer, KilledServerReportsClosedStream) {
  RK_REQUIRE_LOCAL_SERVICE();
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  Host alice(service, "alice", "rk_a", "alice-pass");
  ASSERT_GE(WaitState(alice, kOpen, kPatienceMs), 0);
  service.Kill();
  // The socket's close (with its error number) comes first, then the closed
  // stream once the sign-out has run.
  int socket_closed = WaitState(alice, kSocketClosed, kPatienceMs);
  ASSERT_GE(socket_closed, 0);
  EXPECT_GE(WaitState(alice, kClosed, kPatienceMs, socket_closed), 0);
  alice.Send("send <presence/>");
  EXPECT_GE(alice.WaitForPrefix("send -1", kPatienceMs), 0);
  EXPECT_EQ(0, alice.Quit());
}

// Also: the whole round (sign-in, sign-out, a sign-in that replaces the
// login thread) keeps the client's thread rules; a broken one logs
// "ASSERT FAILED" to the host's standard error.
TEST(RKCoreRealPeer, LogoutThenLoginLeavesNoStaleSession) {
  RK_REQUIRE_LOCAL_SERVICE();
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  LogFile alice_log;
  ASSERT_FALSE(alice_log.path().empty());
  Host alice(service.domain(), std::to_string(service.port()), "alice", "rk_a",
             "alice-pass", {}, alice_log.path());
  Host bob(service, "bob", "rk_b", "bob-pass");
  ASSERT_GE(WaitState(alice, kOpen, kPatienceMs), 0);
  ASSERT_GE(WaitState(bob, kOpen, kPatienceMs), 0);

  size_t before = alice.Count();
  alice.Send("logout");
  alice.Send("login");
  int logout = alice.WaitForPrefix("logout ", kPatienceMs, before);
  ASSERT_GE(logout, 0);
  long ms = atol(alice.Line(logout).substr(alice.Line(logout).rfind(' ') + 1).c_str());
  // The logout's wait for the peer layer has a cap of its own (2 s on the
  // real clock), which a loaded machine can overshoot: the time bound only
  // catches a hung logout, the log says whether the peer layer ended the
  // wait or the cap did.
  EXPECT_LT(ms, 60000);
  int relogin = alice.WaitForPrefix("login ", kPatienceMs, logout);
  ASSERT_GE(relogin, 0);
  EXPECT_EQ("login 0", alice.Line(relogin));
  ASSERT_GE(WaitState(alice, kOpen, kPatienceMs, relogin), 0);

  // The server lists one alice resource, and the new sign-in's filters
  // still take remote-control iqs (once: no stale copies to double up).
  bob.Send("probe alice");
  int probe = bob.WaitForPrefix("probe ", kPatienceMs);
  ASSERT_GE(probe, 0);
  int item = bob.WaitForText("<items", 0);
  ASSERT_GE(item, 0);
  std::string reply = bob.Line(item);
  size_t first = reply.find("jid=\"alice@");
  ASSERT_NE(std::string::npos, first);
  EXPECT_EQ(std::string::npos, reply.find("jid=\"alice@", first + 1)) << reply;
  bob.Send("send <iq type=\"set\" to=\"alice@rokva.test/rk_a\" id=\"claimed2\"><query xmlns=\"rk:p2p\" type=\"remotecontrol\"/></iq>");
  bob.Send("send <iq type=\"get\" to=\"alice@rokva.test/rk_a\" id=\"free2\"><query xmlns=\"example:free\"/></iq>");
  EXPECT_GE(alice.WaitForText("id=\"free2\"", kPatienceMs), 0);
  EXPECT_LT(alice.WaitForText("claimed2", 0), 0);

  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
  std::ifstream file(alice_log.path());
  std::string errors((std::istreambuf_iterator<char>(file)),
                     std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, errors.find("ASSERT FAILED")) << errors;
  EXPECT_NE(std::string::npos, errors.find("Logout: the peer layer is down"))
      << errors;
  EXPECT_EQ(std::string::npos, errors.find("the peer layer did not answer"))
      << errors;
}

// Under AddressSanitizer the host exits non-zero on a leak or a use after
// free; Unint runs here while the sign-in is fully up.
TEST(RKCoreRealPeer, UnintWhileSignedInIsClean) {
  RK_REQUIRE_LOCAL_SERVICE();
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  Host alice(service, "alice", "rk_a", "alice-pass");
  ASSERT_GE(WaitState(alice, kOpen, kPatienceMs), 0);
  alice.Send("send <message to=\"alice@rokva.test/rk_a\"><body>x</body></message>");
  alice.Send("unint");
  EXPECT_GE(alice.WaitForPrefix("unint", kPatienceMs), 0);
  EXPECT_EQ(0, alice.Quit());
}

// ---- Hostile input ----

long FileSize(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

std::string Repeat(const std::string& piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i)
    out += piece;
  return out;
}

// What the client may hold under any attack. AddressSanitizer's shadow
// memory, redzones and quarantine of freed blocks add a multiple of that.
#if defined(__SANITIZE_ADDRESS__)
const long kMaxRssKib = 300 * 1024;
#else
const long kMaxRssKib = 100 * 1024;
#endif

const size_t kMiB = 1024 * 1024;

// One attack of a hostile server, sent right after the sign-in: head, then
// piece count times, then tail. Unless it closes the stream, a message
// "after" follows it.
struct ServerAttack {
  const char* what;
  std::string head;
  std::string piece;
  size_t count;
  std::string tail;
  bool closes;
};

// Plays the attack against a client host and checks what holds under every
// attack: a stanza over a per-stanza limit is dropped and the stanza after it
// arrives, markup longer than its cap fails the stream at once, the peak
// resident set stays under kMaxRssKib, and a client still signed in signs
// out when asked. Answers the size of the host's log.
long RunServerAttack(const ServerAttack& row) {
  SCOPED_TRACE(row.what);
  std::vector<ScriptStep> steps = SignInSteps("alice@rokva.test/rk_test");
  steps.push_back({"send", row.head});
  steps.push_back({"send", row.piece, static_cast<long>(row.count)});
  if (row.closes) {
    steps.push_back({"closed", ""});
  } else {
    steps.push_back({"send", row.tail +
                                 "<message id='after' from='bob@rokva.test/"
                                 "x'><body>after</body></message>"});
    steps.push_back({"await", "</stream:stream>"});
  }
  ScriptedServer server({steps});
  EXPECT_NE(0, server.port());
  LogFile log;
  Host alice("rokva.test", std::to_string(server.port()), "alice", "rk_test",
             "secret", {}, log.path());
  int signed_in = WaitState(alice, kOpen, kPatienceMs);
  EXPECT_GE(signed_in, 0);
  if (row.closes) {
    int closed = WaitState(alice, kClosed, kPatienceMs, signed_in);
    EXPECT_GE(closed, 0);
    EXPECT_EQ("state ENGINE_STATE_CLOSED(4) ENGINE_ERROR_XML(1) 0",
              alice.Line(closed));
  } else {
    EXPECT_GE(alice.WaitForText("<cli:body>after</cli:body>", 100000), 0);
    EXPECT_LT(WaitState(alice, kClosed, 0), 0);
    EXPECT_LT(alice.WaitForText("id=\"bad\"", 0), 0);
  }
  long peak = alice.PeakRssKib();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMaxRssKib);
  if (!row.closes) {
    size_t before = alice.Count();
    alice.Send("logout");
    int logout = alice.WaitForPrefix("logout ", kPatienceMs, before);
    EXPECT_GE(logout, 0);
    EXPECT_EQ(0u, alice.Line(logout).find("logout 0 "));
    EXPECT_GE(WaitState(alice, kClosed, kPatienceMs, before), 0);
  }
  EXPECT_EQ("OK", server.Verdict());
  EXPECT_EQ(0, alice.Quit());
  return FileSize(log.path());
}

TEST(RKCoreHostileInput, OversizedStanzasFromTheServer) {
  const ServerAttack rows[] = {
      {"a message nested 300 deep",
       "<message id='bad' from='bob@rokva.test/x'><body>",
       Repeat("<b>", 300) + Repeat("</b>", 300), 1, "</body></message>",
       false},
      {"4 MB of empty siblings", "<message id='bad'>", "<i/>", 1000000,
       "</message>", false},
      {"28 MB of empty siblings", "<message id='bad'>", "<i/>", 7000000,
       "</message>", false},
  };
  for (const ServerAttack& row : rows)
    RunServerAttack(row);
}

// It used to stall the client for many seconds, and longer the longer it
// grew.
TEST(RKCoreHostileInput, LongMarkupFromTheServer) {
  const ServerAttack rows[] = {
      {"a 30 MiB attribute value", "<message id='bad' a='",
       std::string(4096, 'a'), 30 * kMiB / 4096, "", true},
      {"a 30 MiB comment", "<message><!--", std::string(4096, 'c'),
       30 * kMiB / 4096, "", true},
  };
  for (const ServerAttack& row : rows)
    RunServerAttack(row);
}

// Each '>' used to become a log line of its own, indented further than the
// last: gigabytes of log for 1 MiB, with the client deaf to its sign-out.
TEST(RKCoreHostileInput, GreaterThanSignsInTheTrafficLog) {
  const ServerAttack row = {"1 MiB of > in a body",
                            "<message id='gt'><body>",
                            std::string(4096, '>'),
                            kMiB / 4096,
                            "</body></message>",
                            false};
  long logged = RunServerAttack(row);
  EXPECT_GT(logged, static_cast<long>(kMiB));
  EXPECT_LT(logged, static_cast<long>(3 * kMiB));
}

// Another user, through the local service, sends messages over the
// per-stanza limits: too deep, and too many nodes in under the server's own
// stanza size limit. The receiver drops each, stays signed in with bounded
// memory, and gets the message that follows; the sender is not hurt either.
TEST(RKCoreHostileInput, OversizedMessagesFromAnotherUser) {
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  LogFile alice_log;
  LogFile bob_log;
  Host alice(service.domain(), std::to_string(service.port()), "alice", "rk_a", "alice-pass",
             {}, alice_log.path());
  Host bob(service.domain(), std::to_string(service.port()), "bob", "rk_b", "bob-pass", {},
           bob_log.path());
  ASSERT_GE(WaitState(alice, kOpen, kPatienceMs), 0);
  ASSERT_GE(WaitState(bob, kOpen, kPatienceMs), 0);
  struct Row {
    const char* what;
    std::string body;
  } rows[] = {
      {"nested 300 deep", Repeat("<b>", 300) + Repeat("</b>", 300)},
      {"100002 nodes", Repeat("t<i/>", 50001)},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::string after = "after " + std::to_string(++n);
    bob.Send("send <message to=\"alice@rokva.test/rk_a\" id=\"bad\"><body>" +
             row.body + "</body></message>");
    bob.Send("chat alice@rokva.test/rk_a " + after);
    EXPECT_GE(alice.WaitForText("<cli:body>" + after + "</cli:body>", kPatienceMs),
              0);
  }
  EXPECT_LT(alice.WaitForText("id=\"bad\"", 0), 0);
  EXPECT_LT(WaitState(alice, kClosed, 0), 0);
  EXPECT_LT(WaitState(bob, kClosed, 0), 0);
  long peak = alice.PeakRssKib();
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, kMaxRssKib);
  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
}

}  // namespace
