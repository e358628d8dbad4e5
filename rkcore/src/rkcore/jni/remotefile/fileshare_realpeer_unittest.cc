// ctest-labels: realpeer
// File-share browsing between two host programs through the local service:
// alice's client object opens a session for bob's bare number (the probe
// finds his client), checks the password and sends a command; bob's host
// program plays the far side, reading each request as stanza text and
// answering with raw stanzas: an acknowledgement, a good answer, an answer
// for another trade id, and a refused password.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "rkcore/src/rkcore/jni/src/utils.h"
#include "testsupport/localservice.h"

namespace {

using rktest::Host;
using rktest::LocalService;

// Only a hung run reaches it: signing in and a stanza's way through the
// local service take long under a sanitizer on a loaded machine.
const int kWaitMs = 120000;

// The id of the share request bob's program printed at or after `from`
// ("msg <cli:iq to=... id="..." type="get">...ovra:files:share..."), and
// its line in `line`.
std::string RequestId(Host& bob, size_t from, std::string* line) {
  int at = bob.WaitFor(
      [](const std::string& l) {
        return l.compare(0, 11, "msg <cli:iq") == 0 &&
               l.find("ovra:files:share") != std::string::npos;
      },
      kWaitMs, from);
  if (at < 0)
    return "";
  *line = bob.Line(at);
  size_t id = line->find(" id=\"");
  return line->substr(id + 5, line->find('"', id + 5) - id - 5);
}

// Bob's answer to request `id` whose <u> carries `inner` (escaped).
void Answer(Host& bob, const std::string& id, const std::string& inner) {
  std::string escaped;
  for (char c : inner)
    escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
  bob.Send("send <iq type=\"result\" to=\"alice@rokva.test/rk_a\" id=\"" + id +
           "\"><query xmlns=\"ovra:files:share\"><u>" + escaped +
           "</u></query></iq>");
}

TEST(FileShareRealPeer, BrowseAScriptedFarSide) {
  RK_REQUIRE_LOCAL_SERVICE();
  LocalService service;
  ASSERT_TRUE(service.running()) << service.log();
  const std::string port = std::to_string(service.port());
  Host alice({}, "rkhost_static", service.domain(), "127.0.0.1", port, "alice",
             "rk_a", "alice-pass");
  Host bob(service, "bob", "rk_b", "bob-pass");
  ASSERT_GE(alice.WaitForPrefix("state ENGINE_STATE_OPEN(", kWaitMs), 0);
  ASSERT_GE(bob.WaitForPrefix("state ENGINE_STATE_OPEN(", kWaitMs), 0);
  const std::string peer = "bob@rokva.test/rk_b";

  // The bare number is probed; the password check goes to bob's client.
  size_t b = bob.Count();
  alice.Send("shareopen bob secret");
  std::string line;
  std::string id = RequestId(bob, b, &line);
  ASSERT_FALSE(id.empty()) << bob.Output();
  EXPECT_NE(std::string::npos, line.find("PwdAuth")) << line;
  EXPECT_NE(std::string::npos, line.find(MD5_16("secret"))) << line;
  size_t a = alice.Count();
  Answer(bob, id, "<FAuth Type='Ack'/>");
  Answer(bob, id, "<FAuth><ReturnValue>AuthPass</ReturnValue></FAuth>");
  int pass = alice.WaitForPrefix("remotefile ", kWaitMs, a);
  ASSERT_GE(pass, 0) << alice.Output();
  EXPECT_EQ("remotefile " + peer + " 1 0 ", alice.Line(pass));

  // A command: its answer is handed over whole; an answer for another
  // trade id is refused (-4).
  b = bob.Count();
  alice.Send("sharecmd " + peer + " secret GetFolder C:\\work");
  id = RequestId(bob, b, &line);
  ASSERT_FALSE(id.empty()) << bob.Output();
  EXPECT_NE(std::string::npos, line.find("Type=\"Folder\"")) << line;
  a = alice.Count();
  Answer(bob, id, "<FRemote TradeId='1'><FilePath>a.txt</FilePath></FRemote>");
  int got = alice.WaitForPrefix("remotefile ", kWaitMs, a);
  ASSERT_GE(got, 0) << alice.Output();
  EXPECT_EQ(0u, alice.Line(got).find("remotefile " + peer + " 1 1 <FRemote"))
      << alice.Line(got);
  EXPECT_NE(std::string::npos, alice.Line(got).find("a.txt"));

  b = bob.Count();
  alice.Send("sharecmd " + peer + " secret GetDisk C:");
  id = RequestId(bob, b, &line);
  ASSERT_FALSE(id.empty());
  a = alice.Count();
  Answer(bob, id, "<FRemote TradeId='7'/>");
  got = alice.WaitForPrefix("remotefile ", kWaitMs, a);
  ASSERT_GE(got, 0);
  EXPECT_EQ("remotefile " + peer + " 1 -4 ", alice.Line(got));

  // A second session whose password the far side refuses.
  alice.Send("shareclose " + peer);
  b = bob.Count();
  alice.Send("shareopen " + peer + " wrong");
  id = RequestId(bob, b, &line);
  ASSERT_FALSE(id.empty());
  a = alice.Count();
  Answer(bob, id, "<FAuth><ReturnValue>AuthFail</ReturnValue></FAuth>");
  got = alice.WaitForPrefix("remotefile ", kWaitMs, a);
  ASSERT_GE(got, 0);
  EXPECT_EQ("remotefile " + peer + " 1 -2 ", alice.Line(got));
  EXPECT_EQ(0, alice.Quit());
  EXPECT_EQ(0, bob.Quit());
}

}  // namespace
