/*
 * Checks the stream proxy format code against table-driven cases. Query stanzas are built by
 * joining kIqHead with each case's text, parsed into an XmlElement and given to
 * ReadStreamProxyQuery. Descriptions are built by Description and run through
 * ParseStreamProxyDescription, whose result code decides which fields are then compared. Further
 * tests cover answer-code texts, a write-then-parse round trip, key normalization to 32 characters
 * and the fallbacks of the JSON extend info.
 */
#include "rkcore/src/rkcore/jni/streamproxy/streamproxyformat.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "rkcore/src/rkcore/jni/src/utils.h"
#include "talk/xmllite/xmlelement.h"

namespace {

// Each query case's stanza is appended to this unclosed opening tag, so every case text supplies
// the rest of the iq attributes, begins with ">" or "/>" and closes the element itself.
const char kIqHead[] = "<iq xmlns=\"jabber:client\" ";

// One row of the query table: consumed is the expected return of ReadStreamProxyQuery, and the
// remaining fields are compared only when it is true.
struct QueryCase {
  const char* name;
  const char* stanza;
  bool consumed;
  StreamProxyQuery::Act act;
  const char* id;
  const char* from;
  const char* key;
  const char* ip;
  int port;
};

TEST(StreamProxyQueryTest, ReadsTheQueryAndRequestForms) {
  const QueryCase cases[] = {
      {"full query",
       "id=\"9\" from=\"a@x/rk_a\" type=\"get\"><query xmlns=\"rk:streamproxy\" "
       "act=\"query\"><key>K</key><info ip=\"10.0.0.2\" port=\"5900\"/></query></iq>",
       true, StreamProxyQuery::E_ACT_QUERY, "9", "a@x/rk_a", "K", "10.0.0.2", 5900},
      {"query without info",
       "id=\"9\"><query xmlns=\"rk:streamproxy\" act=\"query\"><key>K</key></query></iq>",
       true, StreamProxyQuery::E_ACT_QUERY, "9", "", "K", "", 0},
      {"info without ip, port with junk after the digits",
       "><query xmlns=\"rk:streamproxy\" act=\"query\"><info port=\"80abc\"/></query></iq>",
       true, StreamProxyQuery::E_ACT_QUERY, "", "", "", "127.0.0.1", 80},
      {"request",
       "id=\"3\"><query xmlns=\"rk:streamproxy\" act=\"request\"/></iq>", true,
       StreamProxyQuery::E_ACT_REQUEST, "3", "", "", "", 0},
      {"other act", "><query xmlns=\"rk:streamproxy\" act=\"list\"/></iq>", false,
       StreamProxyQuery::E_ACT_QUERY, "", "", "", "", 0},
      {"no act", "><query xmlns=\"rk:streamproxy\"/></iq>", false,
       StreamProxyQuery::E_ACT_QUERY, "", "", "", "", 0},
      {"query of another namespace",
       "><query xmlns=\"rk:filemanager\" act=\"query\"/></iq>", false,
       StreamProxyQuery::E_ACT_QUERY, "", "", "", "", 0},
      {"no child", "/>", false, StreamProxyQuery::E_ACT_QUERY, "", "", "", "", 0},
  };
  for (const QueryCase& c : cases) {
    // All rows share one loop body, so the trace names the failing case.
    SCOPED_TRACE(c.name);
    std::unique_ptr<buzz::XmlElement> stanza(
        buzz::XmlElement::ForStr(std::string(kIqHead) + c.stanza));
    // A null stanza means the case text itself is not XML, which is a fault in the table rather
    // than in the reader, so the row stops here.
    ASSERT_NE(nullptr, stanza);
    StreamProxyQuery q;
    ASSERT_EQ(c.consumed, ReadStreamProxyQuery(stanza.get(), &q));
    // Fields of declined stanzas are never compared, so those rows carry placeholder values.
    if (!c.consumed)
      continue;
    EXPECT_EQ(c.act, q.act);
    EXPECT_EQ(c.id, q.id);
    EXPECT_EQ(c.from, q.from);
    EXPECT_EQ(c.key, q.key);
    EXPECT_EQ(c.ip, q.ip);
    EXPECT_EQ(c.port, q.port);
  }
  // A null stanza must be declined rather than dereferenced.
  StreamProxyQuery q;
  EXPECT_FALSE(ReadStreamProxyQuery(nullptr, &q));
}

// Codes other than 0, 1, -1 and -2, such as 5 or -3, must give an empty string; EXPECT_STREQ tells
// a null pointer apart from "", so a null return would fail.
TEST(StreamProxyQueryTest, AnswerCodesHaveTheirTexts) {
  const struct {
    int code;
    const char* ret;
  } cases[] = {{0, "accept"}, {1, "authorized"}, {-1, "refused"},
               {-2, "unauthorized"}, {5, ""}, {-3, ""}};
  for (const auto& c : cases)
    EXPECT_STREQ(c.ret, StreamProxyRetText(c.code)) << c.code;
}

// id_attr is pasted straight after the namespace attribute, so it must start with a blank, or be
// empty for the case without an id.
std::string Description(const std::string& id_attr, const std::string& inner) {
  return "<streamproxy xmlns=\"rk:streamproxy\"" + id_attr + ">" + inner +
         "</streamproxy>";
}

// Each failing row breaks one thing in an otherwise valid description, so the returned code shows
// which check fired. The id must be a whole unsigned 32-bit decimal: 4294967295 passes, while
// 4294967296, "-1", "7x" and " 7" fail. The port must be 1 to 65535 with no trailing characters;
// 4294967377 is 2^32 + 81, so it must be refused rather than wrapped to 81.
TEST(StreamProxyDescriptionTest, AcceptsOnlyWholeIdsAddressesAndPorts) {
  const std::string token = "<token>t</token>";
  const struct {
    const char* name;
    std::string text;
    StreamProxyDescriptionResult result;
    unsigned int id;
    const char* ip;
    int port;
  } cases[] = {
      {"complete", Description(" id=\"7\"", token + "<info ip=\"10.1.2.3\" port=\"5900\"/>"),
       E_DESCRIPTION_OK, 7, "10.1.2.3", 5900},
      {"no ip means loopback", Description(" id=\"4294967295\"", token + "<info port=\"1\"/>"),
       E_DESCRIPTION_OK, 4294967295u, "127.0.0.1", 1},
      {"highest port", Description(" id=\"0\"", token + "<info ip=\"127.0.0.1\" port=\"65535\"/>"),
       E_DESCRIPTION_OK, 0, "127.0.0.1", 65535},
      {"empty token still a token", Description(" id=\"1\"", "<token/><info port=\"80\"/>"),
       E_DESCRIPTION_OK, 1, "127.0.0.1", 80},
      {"not XML", "streamproxy", E_DESCRIPTION_NOT_OURS, 0, "", 0},
      {"empty", "", E_DESCRIPTION_NOT_OURS, 0, "", 0},
      {"other root", "<filemanager xmlns=\"rk:filemanager\"/>", E_DESCRIPTION_NOT_OURS, 0, "", 0},
      {"streamproxy in another namespace", "<streamproxy xmlns=\"rk:other\" id=\"1\"><token/></streamproxy>",
       E_DESCRIPTION_NOT_OURS, 0, "", 0},
      {"no token", Description(" id=\"7\"", "<info port=\"80\"/>"), E_DESCRIPTION_NO_TOKEN, 0, "", 0},
      {"no id", Description("", token + "<info port=\"80\"/>"), E_DESCRIPTION_BAD_ID, 0, "", 0},
      {"id with junk", Description(" id=\"7x\"", token + "<info port=\"80\"/>"), E_DESCRIPTION_BAD_ID, 0, "", 0},
      {"negative id", Description(" id=\"-1\"", token + "<info port=\"80\"/>"), E_DESCRIPTION_BAD_ID, 0, "", 0},
      {"id above 32 bits", Description(" id=\"4294967296\"", token + "<info port=\"80\"/>"),
       E_DESCRIPTION_BAD_ID, 0, "", 0},
      {"id with a blank", Description(" id=\" 7\"", token + "<info port=\"80\"/>"), E_DESCRIPTION_BAD_ID, 0, "", 0},
      {"host name", Description(" id=\"7\"", token + "<info ip=\"localhost\" port=\"80\"/>"),
       E_DESCRIPTION_BAD_ADDRESS, 0, "", 0},
      {"three parts", Description(" id=\"7\"", token + "<info ip=\"10.0.1\" port=\"80\"/>"),
       E_DESCRIPTION_BAD_ADDRESS, 0, "", 0},
      {"trailing blank", Description(" id=\"7\"", token + "<info ip=\"10.0.0.1 \" port=\"80\"/>"),
       E_DESCRIPTION_BAD_ADDRESS, 0, "", 0},
      {"part above 255", Description(" id=\"7\"", token + "<info ip=\"10.0.0.256\" port=\"80\"/>"),
       E_DESCRIPTION_BAD_ADDRESS, 0, "", 0},
      {"IPv6", Description(" id=\"7\"", token + "<info ip=\"::1\" port=\"80\"/>"),
       E_DESCRIPTION_BAD_ADDRESS, 0, "", 0},
      {"empty ip", Description(" id=\"7\"", token + "<info ip=\"\" port=\"80\"/>"),
       E_DESCRIPTION_BAD_ADDRESS, 0, "", 0},
      {"no info", Description(" id=\"7\"", token), E_DESCRIPTION_BAD_PORT, 0, "", 0},
      {"no port", Description(" id=\"7\"", token + "<info ip=\"10.0.0.1\"/>"), E_DESCRIPTION_BAD_PORT, 0, "", 0},
      {"port 0", Description(" id=\"7\"", token + "<info port=\"0\"/>"), E_DESCRIPTION_BAD_PORT, 0, "", 0},
      {"port 65536", Description(" id=\"7\"", token + "<info port=\"65536\"/>"), E_DESCRIPTION_BAD_PORT, 0, "", 0},
      {"port -1", Description(" id=\"7\"", token + "<info port=\"-1\"/>"), E_DESCRIPTION_BAD_PORT, 0, "", 0},
      {"port with junk", Description(" id=\"7\"", token + "<info port=\"80x\"/>"), E_DESCRIPTION_BAD_PORT, 0, "", 0},
      {"port that wraps", Description(" id=\"7\"", token + "<info port=\"4294967377\"/>"),
       E_DESCRIPTION_BAD_PORT, 0, "", 0},
  };
  // Rows are checked one by one; a wrong result code stops the test, because the fields of that
  // row would mean nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamProxyDescription d;
    ASSERT_EQ(c.result, ParseStreamProxyDescription(c.text, &d));
    if (c.result != E_DESCRIPTION_OK)
      continue;
    // The task id, ip and port are compared only for accepted descriptions; the "no ip" rows show
    // that a missing address comes back as 127.0.0.1.
    EXPECT_EQ(c.id, d.task_id);
    EXPECT_EQ(c.ip, d.ip);
    EXPECT_EQ(c.port, d.port);
  }
}

// The written text is compared byte for byte, then parsed back, so the writer and the parser must
// agree on attribute names and element order.
TEST(StreamProxyDescriptionTest, WrittenDescriptionReadsBack) {
  const std::string text =
      WriteStreamProxyDescription(7, "tok", "10.0.0.5", 5900);
  EXPECT_EQ(
      "<streamproxy xmlns=\"rk:streamproxy\" id=\"7\"><token>tok</token>"
      "<info ip=\"10.0.0.5\" port=\"5900\"/></streamproxy>",
      text);
  StreamProxyDescription d;
  ASSERT_EQ(E_DESCRIPTION_OK, ParseStreamProxyDescription(text, &d));
  EXPECT_EQ(7u, d.task_id);
  EXPECT_EQ("tok", d.token);
  EXPECT_EQ("10.0.0.5", d.ip);
  EXPECT_EQ(5900, d.port);
  // The client writes what it was given; the far side refuses port -1.
  EXPECT_EQ(E_DESCRIPTION_BAD_PORT,
            ParseStreamProxyDescription(
                WriteStreamProxyDescription(4294967295u, "", "127.0.0.1", -1), &d));
}

// The rule these lines pin down: an empty key stays empty, exactly 32 characters pass unchanged,
// and any other length, 31 or 33 alike, is replaced by its MD5_32, so "1234" comes back 32
// characters long.
TEST(StreamProxyKeyTest, OnlyThirtyTwoCharactersTravelUnchanged) {
  const std::string k32(32, 'Z');
  EXPECT_EQ("", NormalizeStreamProxyKey(""));
  EXPECT_EQ(k32, NormalizeStreamProxyKey(k32));
  EXPECT_EQ(MD5_32(std::string(31, 'Z')), NormalizeStreamProxyKey(std::string(31, 'Z')));
  EXPECT_EQ(MD5_32(std::string(33, 'Z')), NormalizeStreamProxyKey(std::string(33, 'Z')));
  EXPECT_EQ(32u, NormalizeStreamProxyKey("1234").size());
}

TEST(StreamProxyExtendInfoTest, FallsBackToLoopbackAndMinusOne) {
  const struct {
    const char* info;
    bool has_ip;
    const char* ip;
    int port;
  } cases[] = {
      {"{\"ip\":\"10.0.0.9\",\"port\":8080}", true, "10.0.0.9", 8080},
      {"{\"ip\":\"10.0.0.9\"}", true, "10.0.0.9", -1},
      {"{\"port\":22}", false, "127.0.0.1", 22},
      {"{\"ip\":null,\"port\":null}", false, "127.0.0.1", -1},
      {"{\"ip\":5,\"port\":\"80\"}", false, "127.0.0.1", -1},
      {"{\"port\":1e30}", false, "127.0.0.1", -1},
      {"not json", false, "127.0.0.1", -1},
      {"[1,2]", false, "127.0.0.1", -1},
      {"", false, "127.0.0.1", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.info);
    std::string ip;
    // port starts at 0, so a row expecting -1 proves the reader writes the fallback rather than
    // leaving the caller's value in place.
    int port = 0;
    EXPECT_EQ(c.has_ip, ReadStreamProxyExtendInfo(c.info, &ip, &port));
    EXPECT_EQ(c.ip, ip);
    EXPECT_EQ(c.port, port);
  }
}

}  // namespace
