// ctest-labels: realpeer
// ctest-timeout: 600
// Guessing the authorisation code through the IQ doors, between host
// programs through the local service: mallory sends 300 wrong codes through
// each of the file manager's query, a file-manager request and the stream
// proxy's query, then the right one through each; bob, the controlled side,
// runs its clock as the test tells it, so the waits do not depend on how
// fast a loaded machine carries the flood. Every code gets bob's usual
// answer; a handful are compared, the right one is refused until the wait
// has passed, and carol, who types the right code once, is let in at once.
#include <stdio.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/export/localservice_testutil.h"
#include "rkcore/src/rkcore/jni/src/codedoors_testutil.h"

namespace {

using rktest::Host;
using rktest::LocalService;

// Stored unchanged (32 characters), so it is also the key on the wire.
const char kCode[] = "5f4dcc3b5aa765d61d8327deb882cf99";
const char kBob[] = "bob@rokva.test/rk_bob";
const int kSignInMs = 30000;
const int kReplyMs = 20000;

using codedoors::Answer;
using codedoors::Door;
using codedoors::kIn;
using codedoors::kIqDoors;
using codedoors::kNone;
using codedoors::kOut;

std::string WrongKey(int i) {
  char key[40];
  snprintf(key, sizeof(key), "%032x", i);
  return key;
}

// The "send" line that knocks on door with key; id names the answer.
std::string Knock(Door door, const std::string& id, const std::string& key) {
  return "send <iq type=\"get\" to=\"" + std::string(kBob) + "\" id=\"" + id +
         "\">" + codedoors::QueryFor(door, key) + "</iq>";
}

// The answer to the knock with id: in, out, or none within timeout_ms.
Answer AnswerTo(Host& host, Door door, const std::string& id, int timeout_ms,
                size_t from = 0) {
  int at = host.WaitForText("id=\"" + id + "\"", timeout_ms, from);
  return at < 0 ? kNone : codedoors::Read(door, host.Line(at));
}

class CodeThrottleRealPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    RK_REQUIRE_LOCAL_SERVICE();
    ASSERT_TRUE(service_.running()) << service_.log();
    const std::string port = std::to_string(service_.port());
    auto host = [&](const char* user, const char* resource,
                    const char* password) {
      return new Host({}, "rkhost_static", service_.domain(), "127.0.0.1",
                      port, user, resource, password);
    };
    bob_.reset(host("bob", "rk_bob", "bob-pass"));
    mallory_.reset(host("alice", "rk_mallory", "alice-pass"));
    carol_.reset(host("carol", "rk_carol", "carol-pass"));
    for (Host* h : {bob_.get(), mallory_.get(), carol_.get()})
      ASSERT_GE(h->WaitForPrefix("state ENGINE_STATE_OPEN(", kSignInMs), 0)
          << h->Output();
    bob_->Send("setcode " + std::string(kCode));
    ASSERT_GE(bob_->WaitForPrefix("setcode", kReplyMs), 0);
    Clock(0);
  }

  // Moves bob's clock on by ms (stopping it the first time).
  void Clock(int ms) {
    size_t from = bob_->Count();
    bob_->Send("clock " + std::to_string(ms));
    ASSERT_GE(bob_->WaitForPrefix("clock ", kReplyMs, from), 0);
  }

  // One knock from host, answered: in or out.
  Answer Try(Host& host, Door door, const std::string& key) {
    const std::string id = "t" + std::to_string(++ids_);
    size_t from = host.Count();
    host.Send(Knock(door, id, key));
    return AnswerTo(host, door, id, kReplyMs, from);
  }

  LocalService service_;
  std::unique_ptr<Host> bob_, mallory_, carol_;
  int ids_ = 0;
};

TEST_F(CodeThrottleRealPeer, WrongCodesThroughEveryIqDoorHoldBackTheRightOne) {
  // Three wrong codes, one through each door, are the free mistakes; the
  // right code after them is let in.
  for (Door door : kIqDoors)
    EXPECT_EQ(kOut, Try(*mallory_, door, WrongKey(door))) << door;
  EXPECT_EQ(kIn, Try(*mallory_, codedoors::kFileQuery, kCode));

  // The flood: 300 wrong codes through each door, in bursts, bob's clock
  // moving a millisecond per code (a thousand a second). Each is answered
  // with the usual refusal.
  const int kPerDoor = 300;
  const int kBurst = 30;
  int sent = 0;
  for (int i = 0; i < kPerDoor; i += kBurst / 3) {
    size_t from = mallory_->Count();
    std::vector<std::pair<Door, std::string>> ids;
    for (int k = i; k < i + kBurst / 3 && k < kPerDoor; ++k) {
      for (Door door : kIqDoors) {
        const std::string id = "f" + std::to_string(sent++);
        mallory_->Send(Knock(door, id, WrongKey(1000 + sent)));
        ids.emplace_back(door, id);
      }
    }
    for (const auto& d : ids)
      ASSERT_EQ(kOut, AnswerTo(*mallory_, d.first, d.second, kReplyMs, from))
          << d.second;
    Clock(static_cast<int>(ids.size()));
  }
  ASSERT_EQ(3 * kPerDoor, sent);

  // 900 codes in 0.9 s of bob's clock: the right code now is refused at
  // every door, with the same answer as a wrong one; on the same clock the
  // wait then runs out, and it is let in.
  for (Door door : kIqDoors)
    EXPECT_EQ(kOut, Try(*mallory_, door, kCode)) << door;
  // Carol types the code once, meanwhile: straight in at every door.
  for (Door door : kIqDoors)
    EXPECT_EQ(kIn, Try(*carol_, door, kCode)) << door;

  // The right code goes in once a second of bob's clock has passed, not
  // before: the wait was one second, so of the 900 codes four were
  // compared (three free, and the one that started the wait), four in 0.9 s
  // of the clock.
  int waited_s = 0;
  while (Try(*mallory_, codedoors::kFileQuery, kCode) != kIn && waited_s < 3) {
    Clock(1000);
    ++waited_s;
  }
  EXPECT_EQ(1, waited_s);
  for (Door door : kIqDoors)
    EXPECT_EQ(kIn, Try(*mallory_, door, kCode)) << door;

  EXPECT_EQ(0, carol_->Quit());
  EXPECT_EQ(0, mallory_->Quit());
}

}  // namespace
