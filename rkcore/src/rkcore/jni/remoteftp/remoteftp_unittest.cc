/*
 * Drives RemoteFtp only through the global g_rkIQFilter, with a null hub and test hooks. The code
 * check compares against code_ through WrongCodeThrottle::CodeMatches, each event is recorded as
 * "id peer event" text, and each sent stanza is kept in sent_. One table test covers query
 * answers, events and the gate; the other covers request answers and the stanzas left unclaimed.
 */
#include "rkcore/src/rkcore/jni/remoteftp/remoteftp.h"

#include <memory>

#include "gtest/gtest.h"
#include "rkcore/src/rkcore/jni/filemgr/machineroot.h"
#include "rkcore/src/rkcore/jni/filemgr/machineroot_testutil.h"
#include "rkcore/src/rkcore/jni/src/wrongcodethrottle.h"
#include "talk/xmllite/xmlelement.h"
#include "testsupport/tempfolder.h"

namespace {

const char kCode[] = "0123456789abcdef0123456789abcdef";

class RemoteFtpFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RemoteFileRequestProcess::Hooks hooks;
    hooks.check_code = [this](const std::string&, const std::string& code) {
      return WrongCodeThrottle::CodeMatches(code_, code);
    };
    hooks.notify = [this](unsigned int id, const std::string& peer, int event,
                          const std::string&, const std::string&) {
      events_.push_back(std::to_string(id) + " " + peer + " " +
                        std::to_string(event));
    };
    // A null hub is enough because only Filter is exercised; the injected hooks and sender replace
    // everything the hub would supply.
    ftp_.reset(new RemoteFtp(nullptr, hooks, [this](const std::string& t) {
      sent_.push_back(t);
      return 0;
    }));
  }
  // Parses the XML and offers it to every registered filter, returning whether one claimed it; a
  // parse failure fails the test.
  bool Offer(const std::string& xml) {
    std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(xml));
    EXPECT_TRUE(stanza != nullptr) << xml;
    return g_rkIQFilter.Filter(stanza.get());
  }

  // Read by the check hook on each call, so a case can change the own code between offers.
  std::string code_ = kCode;
  std::vector<std::string> events_;
  std::vector<std::string> sent_;
  std::unique_ptr<RemoteFtp> ftp_;
};

const char kIq[] = "<iq xmlns=\"jabber:client\" ";

TEST_F(RemoteFtpFilterTest, QueryAnswersAndGate) {
  struct Case {
    std::string code;  // own code
    std::string query;
    bool claimed;
    std::string answer_ret;  // "" when nothing is sent
    std::vector<std::string> events;
    bool gated;
  } cases[] = {
      {kCode,
       "<query xmlns=\"rk:filemanager\" act=\"query\"><key>" +
           std::string(kCode) + "</key></query>",
       true, "authorized", {"12 v@d/rk_1 1", "12 v@d/rk_1 2"}, true},
      {kCode,
       "<query xmlns=\"rk:filemanager\" act=\"query\"><key>"
       "0123456789ABCDEF0123456789ABCDEF</key></query>",
       true, "authorized", {"12 v@d/rk_1 1", "12 v@d/rk_1 2"}, true},
      {kCode,
       "<query xmlns=\"rk:filemanager\" act=\"query\"><key>bad</key></query>",
       true, "unauthorized", {"12 v@d/rk_1 1", "12 v@d/rk_1 3"}, false},
      // No own code: nobody, an empty key or none included.
      {"", "<query xmlns=\"rk:filemanager\" act=\"query\"><key/></query>",
       true, "unauthorized", {"12 v@d/rk_1 1", "12 v@d/rk_1 3"}, false},
      {"", "<query xmlns=\"rk:filemanager\" act=\"query\"/>", true,
       "unauthorized", {"12 v@d/rk_1 1", "12 v@d/rk_1 3"}, false},
      {kCode, "<query xmlns=\"rk:filemanager\" act=\"request\"/>", true, "",
       {}, false},
      {kCode, "<query xmlns=\"rk:filemanager\" act=\"QUERY\"/>", false, "", {},
       false},
      {kCode, "<query xmlns=\"other\" act=\"query\"/>", false, "", {}, false},
  };
  // Each case resets code, events, sent text and gate, then offers the query as IQ id "12ab" from
  // v@d/rk_1, so every event names task 12.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    code_ = c.code;
    events_.clear();
    sent_.clear();
    // Clearing the gate keeps an earlier case's authorization from showing up in a later case's
    // check.
    ftp_->Gate().Clear();
    EXPECT_EQ(c.claimed, Offer(std::string(kIq) +
                               "id=\"12ab\" from=\"v@d/rk_1\" type=\"get\">" +
                               c.query + "</iq>"));
    EXPECT_EQ(c.events, events_);
    if (c.answer_ret.empty()) {
      EXPECT_TRUE(sent_.empty());
    } else {
      ASSERT_EQ(1u, sent_.size());
      std::unique_ptr<buzz::XmlElement> answer(
          buzz::XmlElement::ForStr(sent_[0]));
      ASSERT_TRUE(answer != nullptr) << sent_[0];
      EXPECT_EQ("12ab", answer->Attr(buzz::QName("", "id")));
      EXPECT_EQ("result", answer->Attr(buzz::QName("", "type")));
      EXPECT_EQ("v@d/rk_1", answer->Attr(buzz::QName("", "to")));
      const buzz::XmlElement* q =
          answer->FirstNamed(buzz::QName("rk:filemanager", "query"));
      ASSERT_TRUE(q != nullptr);
      EXPECT_EQ(c.answer_ret, q->Attr(buzz::QName("", "ret")));
      // A token child appears only in authorized answers here, since unauthorized is the only
      // other answer the table produces.
      EXPECT_EQ(c.answer_ret == "authorized",
                q->FirstNamed(buzz::QName("rk:filemanager", "token")) !=
                    nullptr);
    }
    // Only the querying JID may be gated; any other JID stays out.
    EXPECT_EQ(c.gated, ftp_->Gate().IsAuthorized("v@d/rk_1"));
    EXPECT_FALSE(ftp_->Gate().IsAuthorized("w@d/rk_1"));
  }
}

TEST_F(RemoteFtpFilterTest, RequestsAreAnsweredResponsesPassOn) {
  rktest::TempFolder root("rk_rftp");
  // Sets a temporary folder as the machine root while the test runs, so the processor's handshake
  // has a root to work in.
  rktest::RootGuard root_guard(root.path());
  // The handshake's auth is the own code, so the processor answers ret 0.
  std::string auth = std::string("{\"auth\":\"") + kCode + "\"}";
  // A request: claimed and answered in a response IQ.
  EXPECT_TRUE(Offer(std::string(kIq) +
                    "id=\"7\" from=\"v@d/rk_1\" type=\"set\"><query "
                    "xmlns=\"rk:filemanager\"><request type=\"handshake\">"
                    "<data>" + auth + "</data></request></query></iq>"));
  ASSERT_EQ(1u, sent_.size());
  std::unique_ptr<buzz::XmlElement> answer(buzz::XmlElement::ForStr(sent_[0]));
  ASSERT_TRUE(answer != nullptr);
  const buzz::XmlElement* data =
      answer->FirstNamed(buzz::QName("rk:filemanager", "query"))
          ->FirstNamed(buzz::QName("rk:filemanager", "response"))
          ->FirstNamed(buzz::QName("rk:filemanager", "data"));
  ASSERT_TRUE(data != nullptr);
  EXPECT_EQ("{\"ret\":0,\"msg\":\"Ok\"}", data->BodyText());

  // Types the processor leaves empty answer an empty data element.
  sent_.clear();
  // No from attribute: the answer is still sent, addressed to an empty "to".
  EXPECT_TRUE(Offer(std::string(kIq) +
                    "id=\"8\" type=\"set\"><query xmlns=\"rk:filemanager\">"
                    "<request type=\"get\"><data>{}</data></request></query>"
                    "</iq>"));
  ASSERT_EQ(1u, sent_.size());
  EXPECT_NE(std::string::npos, sent_[0].find("to=\"\""));

  // Not claimed: unknown types, no data, and the responses the viewer
  // application reads itself.
  sent_.clear();
  // Type "format" yields a processor result other than 0 or 1, so Filter returns false.
  EXPECT_FALSE(Offer(std::string(kIq) +
                     "id=\"9\" type=\"set\"><query xmlns=\"rk:filemanager\">"
                     "<request type=\"format\"><data>{}</data></request>"
                     "</query></iq>"));
  EXPECT_FALSE(Offer(std::string(kIq) +
                     "id=\"9\" type=\"set\"><query xmlns=\"rk:filemanager\">"
                     "<request type=\"list\"/></query></iq>"));
  // A result IQ has a response element, not a request element, so it passes through for the viewer
  // application.
  EXPECT_FALSE(Offer(std::string(kIq) +
                     "id=\"9\" type=\"result\"><query "
                     "xmlns=\"rk:filemanager\"><response type=\"list\">"
                     "<data>{}</data></response></query></iq>"));
  EXPECT_TRUE(sent_.empty());
}

}  // namespace
