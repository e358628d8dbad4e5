/*
 * Tests the STUN request manager against a fake clock that starts at 5000 ms. RecordingRequest
 * writes each callback and its Time() into a shared Journal and counts its own deletion. The
 * fixture's SignalSendPacket slot records every transmission relative to kStart and keeps the last
 * packet's bytes. Each test hands requests to the manager, advances the clock so due timers run,
 * and feeds hand-built responses through the raw-bytes CheckResponse.
 */
#include "talk/p2p/base/stunrequest.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/base/bytebuffer.h"
#include "talk/base/logging.h"
#include "talk/base/physicalsocketserver.h"
#include "talk/base/thread.h"
#include "talk/base/timeutils.h"
#include "talk/p2p/base/testclock_testutil.h"
#include "talk/xmllite/logcapture_testutil.h"

namespace cricket {
namespace {

using testing::AdvanceAndRun;

// What happened to the requests of one test, with the test clock's times.
struct Journal {
  // Offsets from kStart of each transmission, across all requests of the test.
  std::vector<uint32> sends;
  // Callback names with absolute times, such as "timeout@14500".
  std::vector<std::string> events;
  // Bumped by each RecordingRequest destructor, so it counts every path that ends a request, with
  // or without a callback.
  int deleted = 0;
};

class RecordingRequest : public StunRequest {
 public:
  RecordingRequest(Journal* journal, int type = STUN_BINDING_REQUEST)
      : journal_(journal), type_(type) {}
  ~RecordingRequest() override { journal_->deleted++; }

 protected:
  // The only field Prepare fills, so the message has no attributes.
  void Prepare(StunMessage* msg) override { msg->SetType(type_); }
  void OnResponse(StunMessage*) override { Add("response"); }
  void OnErrorResponse(StunMessage*) override { Add("error"); }
  void OnTimeout() override { Add("timeout"); }

 private:
  void Add(const char* what) {
    journal_->events.push_back(std::string(what) + "@" +
                               std::to_string(talk_base::Time()));
  }
  Journal* journal_;
  int type_;
};

class StunRequestTest : public ::testing::Test, public sigslot::has_slots<> {
 protected:
  StunRequestTest() : clock_(kStart), thread_(&ss_) { NewManager(); }

  void NewManager() {
    manager_.reset(new StunRequestManager(&thread_));
    manager_->SignalSendPacket.connect(this, &StunRequestTest::OnSend);
  }

  void OnSend(const void* data, size_t size, StunRequest*) {
    // Offsets rather than the journal's absolute event times, so the expected schedule reads the
    // same whichever request or row produced it.
    journal_.sends.push_back(talk_base::Time() - kStart);
    last_packet_.assign(static_cast<const char*>(data), size);
  }

  void Advance(uint32 ms) { AdvanceAndRun(&thread_, &clock_, ms); }

  // The bytes of a response of `type` to the request with `id`.
  std::string Response(const std::string& id, int type) {
    // A response that carries only a type and an id, which is all CheckResponse matches on.
    StunMessage msg;
    msg.SetType(type);
    EXPECT_TRUE(msg.SetTransactionID(id));
    talk_base::ByteBuffer buf;
    msg.Write(&buf);
    return std::string(buf.Data(), buf.Length());
  }

  bool Deliver(const std::string& bytes) {
    return manager_->CheckResponse(bytes.data(), bytes.size());
  }

  static const uint32 kStart = 5000;
  talk_base::ScopedFakeClock clock_;
  talk_base::PhysicalSocketServer ss_;
  talk_base::Thread thread_;
  std::unique_ptr<StunRequestManager> manager_;
  Journal journal_;
  std::string last_packet_;
};

// An unanswered request goes out 9 times on the back-off schedule and times
// out 9500 ms after its first transmission; an answer after that is late and
// matches nothing.
TEST_F(StunRequestTest, RetransmissionTimeline) {
  RecordingRequest* request = new RecordingRequest(&journal_);
  const std::string id = request->id();
  // 12 characters, the length the raw-bytes CheckResponse copies from offset 8.
  EXPECT_EQ(12u, id.size());
  manager_->Send(request);
  EXPECT_TRUE(journal_.sends.empty()) << "never sent inside Send";
  // 20000 ms is well past the 9500 ms timeout, so every timer has run.
  Advance(20000);
  EXPECT_EQ((std::vector<uint32>{0, 100, 300, 700, 1500, 3100, 4700, 6300,
                                 7900}),
            journal_.sends);
  EXPECT_EQ((std::vector<std::string>{"timeout@" + std::to_string(kStart + 9500)}),
            journal_.events);
  EXPECT_EQ(1, journal_.deleted);
  // The bare binding request with its id after the cookie.
  EXPECT_EQ(20u, last_packet_.size());
  EXPECT_EQ(id, last_packet_.substr(8));
  // After the timeout the id is unfiled, so even a well-typed answer is refused.
  EXPECT_FALSE(Deliver(Response(id, STUN_BINDING_RESPONSE)));
}

TEST_F(StunRequestTest, DelayShiftsTheSchedule) {
  // Only the first transmission moves; the gaps after it are unchanged, so the last send lands at
  // 250 + 7900 and the timeout at 5000 + 250 + 9500 = 14750.
  manager_->SendDelayed(new RecordingRequest(&journal_), 250);
  Advance(20000);
  ASSERT_EQ(9u, journal_.sends.size());
  EXPECT_EQ(250u, journal_.sends[0]);
  EXPECT_EQ(250u + 7900u, journal_.sends[8]);
  EXPECT_EQ((std::vector<std::string>{"timeout@" + std::to_string(kStart + 9750)}),
            journal_.events);
}

// How each kind of answer between transmissions is handled.
TEST_F(StunRequestTest, AnswersBetweenTransmissions) {
  struct Row {
    const char* what;
    int request_type;
    int answer_type;
    bool matched;
    const char* event;   // null: none
    size_t sends;        // transmissions in total
    const char* logged;  // expected log text, or null
  } rows[] = {
      {"success", STUN_BINDING_REQUEST, STUN_BINDING_RESPONSE, true,
       "response@5150", 2, nullptr},
      {"error", STUN_BINDING_REQUEST, STUN_BINDING_ERROR_RESPONSE, true,
       "error@5150", 2, nullptr},
      {"allocate success", STUN_ALLOCATE_REQUEST, STUN_ALLOCATE_RESPONSE, true,
       "response@5150", 2, nullptr},
      {"wrong type", STUN_BINDING_REQUEST, STUN_DATA_INDICATION, false,
       "timeout@14500", 9,
       "Received response with wrong type: 277 (expecting 257)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from an empty journal and the same clock time on the same manager, so the
    // times written in the rows hold for every row.
    journal_ = Journal();
    clock_.SetTime(kStart);
    RecordingRequest* request = new RecordingRequest(&journal_, row.request_type);
    const std::string id = request->id();
    manager_->Send(request);
    Advance(150);  // sent at 0 and 100
    // Created after the sends, so it holds only what this delivery logs.
    buzz::testing::LogCapture log(talk_base::LS_ERROR);
    EXPECT_EQ(row.matched, Deliver(Response(id, row.answer_type)));
    if (row.logged) {
      EXPECT_NE(std::string::npos, log.text().find(row.logged)) << log.text();
    }
    // A duplicate finds nothing once the request is done.
    if (row.matched) {
      EXPECT_FALSE(Deliver(Response(id, row.answer_type)));
    }
    // Matched rows send nothing more after the answer and stay at 2; the wrong-type row runs all 9
    // transmissions and times out at 5000 + 9500.
    Advance(20000);
    EXPECT_EQ(row.sends, journal_.sends.size());
    ASSERT_EQ(1u, journal_.events.size());
    EXPECT_EQ(row.event, journal_.events[0]);
    EXPECT_EQ(1, journal_.deleted);
  }
}

TEST_F(StunRequestTest, RefusesBytesThatAnswerNothing) {
  RecordingRequest* request = new RecordingRequest(&journal_);
  const std::string id = request->id();
  manager_->Send(request);
  Advance(0);
  const std::string good = Response(id, STUN_BINDING_RESPONSE);
  // 19 bytes is one short of the 20-byte STUN header, so the bytes are refused before any id is
  // read.
  EXPECT_FALSE(manager_->CheckResponse(good.data(), 19));
  // A well-formed response whose id nobody filed.
  EXPECT_FALSE(Deliver(Response("zzzzzzzzzzzz", STUN_BINDING_RESPONSE)));
  EXPECT_FALSE(Deliver(good + "x"));  // unparsable: length field mismatch
  EXPECT_TRUE(journal_.events.empty());
  // The earlier refusals left the request filed, so the exact bytes still match.
  EXPECT_TRUE(Deliver(good));
  EXPECT_EQ(1u, journal_.events.size());
}

TEST_F(StunRequestTest, TwoRequestsMatchedByTheirIds) {
  RecordingRequest* first = new RecordingRequest(&journal_);
  RecordingRequest* second = new RecordingRequest(&journal_);
  const std::string id1 = first->id(), id2 = second->id();
  ASSERT_NE(id1, id2);
  manager_->Send(first);
  manager_->Send(second);
  // Both first transmissions happened at 5000; answering in the reverse order shows that matching
  // goes by id, not by the order of sending.
  Advance(50);
  EXPECT_TRUE(Deliver(Response(id2, STUN_BINDING_ERROR_RESPONSE)));
  Advance(50);
  EXPECT_TRUE(Deliver(Response(id1, STUN_BINDING_RESPONSE)));
  EXPECT_EQ((std::vector<std::string>{"error@5050", "response@5100"}),
            journal_.events);
  EXPECT_EQ(2, journal_.deleted);
}

// Requests end without a callback when their manager goes or clears them.
TEST_F(StunRequestTest, CancelledWithoutCallback) {
  manager_->Send(new RecordingRequest(&journal_));
  // The manager goes before the first timer runs: no send, no callback, one deletion.
  manager_.reset();
  Advance(20000);
  EXPECT_TRUE(journal_.sends.empty());
  EXPECT_TRUE(journal_.events.empty());
  EXPECT_EQ(1, journal_.deleted);

  NewManager();
  manager_->Send(new RecordingRequest(&journal_));
  manager_->Send(new RecordingRequest(&journal_));
  // Both requests are sent at 0 and 100, giving 4 sends; Clear then deletes both, raising the
  // count from 1 to 3.
  Advance(150);
  manager_->Clear();
  Advance(20000);
  EXPECT_EQ(4u, journal_.sends.size());
  EXPECT_TRUE(journal_.events.empty());
  EXPECT_EQ(3, journal_.deleted);
}

}  // namespace
}  // namespace cricket
