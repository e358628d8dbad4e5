/*
 * Tests the protocol-name helpers, candidate defaults, text forms and equivalence, and the p2p
 * transport parser's reading and writing of candidate XML. Most tests are tables of rows run
 * through the same checks, with each row's label streamed into the failure messages. MakeCandidate
 * builds a fully populated candidate that the tables then alter one field at a time. The
 * round-trip test writes candidates, prints them as text, reparses the text and compares the
 * results under two signalling dialects.
 */
#include "talk/p2p/base/transportparser.h"

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/p2p/base/constants.h"
#include "talk/base/protocoltype.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlprinter.h"
#include "talk/xmpp/constants.h"

namespace cricket {
namespace {

// Every optional field is non-empty, so a written element carries all ten attributes. The username
// "AbCd+/0123456789" has exactly 16 base64 characters, the longest length the parser accepts.
Candidate MakeCandidate(const std::string& ip, int port) {
  Candidate c;
  c.set_name("tcp");
  c.set_protocol("udp");
  c.set_address(talk_base::SocketAddress(ip, port));
  c.set_preference(0.9f);
  c.set_username("AbCd+/0123456789");
  c.set_password("pAqSuZwI29983750");
  c.set_type(STUN_PORT_TYPE);
  c.set_network_name("eth0");
  c.set_generation(3);
  return c;
}

// The attribute names of an element, in document order.
std::vector<std::string> AttrNames(const buzz::XmlElement* elem) {
  std::vector<std::string> names;
  // Attributes come back in insertion order, which lets the writer tests check the order in which
  // WriteCandidate sets them.
  for (const buzz::XmlAttr* a = elem->FirstAttr(); a; a = a->NextAttr())
    names.push_back(a->Name().LocalPart());
  return names;
}

// An element parsed from text, owned by the caller.
buzz::XmlElement* Parse(const std::string& xml) {
  // The caller takes ownership of the result; every test wraps it in unique_ptr or deletes it, and
  // asserts it is non-null before use.
  return buzz::XmlElement::ForStr(xml);
}

TEST(ProtocolType, NamesBothWays) {
  EXPECT_STREQ("udp", ProtoToString(PROTO_UDP));
  EXPECT_STREQ("tcp", ProtoToString(PROTO_TCP));
  EXPECT_STREQ("ssltcp", ProtoToString(PROTO_SSLTCP));
  // Matching is exact: the uppercase, empty and trailing-space rows are all refused.
  struct Row {
    const char* text;
    bool ok;
    ProtocolType proto;
  } rows[] = {
      {"udp", true, PROTO_UDP},     {"tcp", true, PROTO_TCP},
      {"ssltcp", true, PROTO_SSLTCP}, {"UDP", false, PROTO_LAST},
      {"", false, PROTO_LAST},      {"tcp ", false, PROTO_LAST},
  };
  for (const Row& row : rows) {
    // A miss leaves the output untouched.
    ProtocolType proto = PROTO_LAST;
    // Starting from PROTO_LAST lets a refused row show that the output was not written.
    EXPECT_EQ(row.ok, StringToProto(row.text, &proto)) << row.text;
    EXPECT_EQ(row.proto, proto) << row.text;
  }
  // A copied ProtocolAddress keeps both the socket address and the protocol.
  ProtocolAddress relay(talk_base::SocketAddress("10.0.0.1", 443),
                        PROTO_SSLTCP);
  ProtocolAddress copy = relay;
  EXPECT_EQ(relay.address, copy.address);
  EXPECT_EQ(PROTO_SSLTCP, copy.proto);
}

TEST(Candidate, DefaultsAndTextForms) {
  Candidate fresh;
  EXPECT_EQ("", fresh.name());
  EXPECT_TRUE(fresh.address().IsNil());
  EXPECT_EQ(0.0f, fresh.preference());
  EXPECT_EQ(0u, fresh.generation());

  struct {
    float value;
    const char* text;
  } written[] = {{1.0f, "1"}, {0.9f, "0.9"}, {1.5f, "1.5"}, {0.5f, "0.5"},
                 {0.0f, "0"}, {-1.0f, "-1"}};
  // Preference text uses the shortest form: whole values get no decimal point, so 1.0 writes "1"
  // and -1.0 writes "-1".
  for (const auto& row : written) {
    Candidate c;
    c.set_preference(row.value);
    EXPECT_EQ(row.text, c.preference_str());
  }

  struct {
    const char* text;
    float start;
    float expected;
  } read[] = {
      {"0.9", 0.0f, 0.9f},  {"1.5abc", 0.0f, 1.5f}, {" 2", 0.0f, 2.0f},
      {"abc", 0.0f, 0.0f},  {"abc", 0.7f, 0.7f},    {"", 0.3f, 0.3f},
  };
  // Reading takes a leading number: "1.5abc" gives 1.5 and " 2" skips the space. Text with no
  // number keeps the earlier preference, so "abc" after 0.7 stays 0.7 and "" after 0.3 stays 0.3.
  for (const auto& row : read) {
    Candidate c;
    c.set_preference(row.start);
    c.set_preference_str(row.text);
    EXPECT_FLOAT_EQ(row.expected, c.preference()) << '"' << row.text << '"';
  }

  Candidate g;
  // Generation reads the same way: "42x" gives 42, and the following "x" keeps 42. The text form
  // written back drops the trailing letter.
  g.set_generation_str("42x");
  EXPECT_EQ(42u, g.generation());
  EXPECT_EQ("42", g.generation_str());
  g.set_generation_str("x");
  EXPECT_EQ(42u, g.generation());
}

TEST(Candidate, Equivalence) {
  // Each row copies the base candidate and changes one field. A changed preference or network name
  // still counts as equivalent, while a change to any other field listed makes the two differ.
  const Candidate base = MakeCandidate("192.168.1.2", 5000);
  struct Row {
    const char* what;
    void (*change)(Candidate*);
    bool equivalent;
  } rows[] = {
      {"copy", [](Candidate*) {}, true},
      {"preference", [](Candidate* c) { c->set_preference(0.1f); }, true},
      {"network", [](Candidate* c) { c->set_network_name("wlan0"); }, true},
      {"name", [](Candidate* c) { c->set_name("rtp"); }, false},
      {"protocol", [](Candidate* c) { c->set_protocol("tcp"); }, false},
      {"ip", [](Candidate* c) {
         c->set_address(talk_base::SocketAddress("192.168.1.3", 5000));
       }, false},
      {"port", [](Candidate* c) {
         c->set_address(talk_base::SocketAddress("192.168.1.2", 5001));
       }, false},
      {"username", [](Candidate* c) { c->set_username("x"); }, false},
      {"password", [](Candidate* c) { c->set_password("x"); }, false},
      {"type", [](Candidate* c) { c->set_type(LOCAL_PORT_TYPE); }, false},
      {"generation", [](Candidate* c) { c->set_generation(4); }, false},
  };
  for (const Row& row : rows) {
    Candidate other = base;
    row.change(&other);
    // Both directions are checked, so the test requires the relation to be symmetric.
    EXPECT_EQ(row.equivalent, base.IsEquivalent(other)) << row.what;
    EXPECT_EQ(row.equivalent, other.IsEquivalent(base)) << row.what;
  }
  // Unresolved host names compare by name.
  Candidate a = base, b = base;
  a.set_address(talk_base::SocketAddress("relay.example", 80));
  b.set_address(talk_base::SocketAddress("other.example", 80));
  EXPECT_FALSE(a.IsEquivalent(b));
  b.set_address(talk_base::SocketAddress("relay.example", 80));
  EXPECT_TRUE(a.IsEquivalent(b));
}

TEST(P2PTransportParser, WritesAttributesInOrder) {
  P2PTransportParser parser;
  // bare empties the three optional fields, so only the seven required attributes should appear.
  // Its preference of 1.0 checks the integral text form "1".
  Candidate bare = MakeCandidate("10.1.2.3", 1234);
  bare.set_password("");
  bare.set_type("");
  bare.set_network_name("");
  bare.set_preference(1.0f);
  std::vector<Candidate> in = {bare, MakeCandidate("10.1.2.4", 80)};
  // The second candidate gets a host name, which shows the address attribute is written as the
  // unresolved name.
  in[1].set_address(talk_base::SocketAddress("relay.example", 80));

  std::vector<buzz::XmlElement*> out;
  WriteError error;
  ASSERT_TRUE(parser.WriteCandidates(SIGNALING_GINGLE, in, &out, &error));
  ASSERT_EQ(2u, out.size());
  // Writing has no failure path, so the error text stays empty.
  EXPECT_EQ("", error.text);

  EXPECT_EQ(buzz::QName(QN_GINGLE_CANDIDATE), out[0]->Name());
  EXPECT_EQ((std::vector<std::string>{"name", "address", "port", "preference",
                                      "username", "protocol", "generation"}),
            AttrNames(out[0]));
  EXPECT_EQ("10.1.2.3", out[0]->Attr(QN_ADDRESS));
  EXPECT_EQ("1234", out[0]->Attr(QN_PORT));
  EXPECT_EQ("1", out[0]->Attr(QN_PREFERENCE));
  // The generation 3 here comes from MakeCandidate.
  EXPECT_EQ("3", out[0]->Attr(QN_GENERATION));

  EXPECT_EQ((std::vector<std::string>{"name", "address", "port", "preference",
                                      "username", "protocol", "generation",
                                      "password", "type", "network"}),
            AttrNames(out[1]));
  EXPECT_EQ("relay.example", out[1]->Attr(QN_ADDRESS));
  EXPECT_EQ("0.9", out[1]->Attr(QN_PREFERENCE));
  EXPECT_EQ("stun", out[1]->Attr(buzz::QN_TYPE));
  // The written elements belong to the caller, so the test deletes them.
  for (buzz::XmlElement* e : out) delete e;

  // Any dialect but Gingle names the element in the p2p transport namespace.
  out.clear();
  // A null error record is accepted on the write path.
  ASSERT_TRUE(parser.WriteCandidates(SIGNALING_JINGLE, in, &out, nullptr));
  EXPECT_EQ(buzz::QName(QN_GINGLE_P2P_CANDIDATE), out[0]->Name());
  for (buzz::XmlElement* e : out) delete e;
  // The hybrid dialect also gets the p2p element name, because only Gingle takes the other branch.
  EXPECT_EQ(buzz::QName(QN_GINGLE_P2P_CANDIDATE),
            buzz::QName(GetCandidateQName(SIGNALING_HYBRID)));
}

// One candidate element with the given attribute text spliced in.
std::string CandidateXml(const std::string& attrs) {
  // Only the attribute text varies between rows, so the element name stays candidate.
  return "<candidate " + attrs + "/>";
}

// These values supply all seven required attributes, with a 16-character base64 username and an
// in-range port.
const char kGoodAttrs[] =
    "name='tcp' address='192.168.0.7' port='6000' preference='0.9' "
    "username='abcdABCD01234567' protocol='udp' generation='0'";

TEST(P2PTransportParser, ParseCandidateTable) {
  struct Row {
    const char* what;
    std::string attrs;
    const char* error;  // null: parses
    int port;
  } rows[] = {
      {"all required", kGoodAttrs, nullptr, 6000},
      {"no name",
       "address='1.2.3.4' port='1' preference='1' username='a' protocol='udp' "
       "generation='0'",
       "candidate missing required attribute", 0},
      {"no address",
       "name='x' port='1' preference='1' username='a' protocol='udp' "
       "generation='0'",
       "candidate missing required attribute", 0},
      {"no port",
       "name='x' address='1.2.3.4' preference='1' username='a' "
       "protocol='udp' generation='0'",
       "candidate missing required attribute", 0},
      {"no username",
       "name='x' address='1.2.3.4' port='1' preference='1' protocol='udp' "
       "generation='0'",
       "candidate missing required attribute", 0},
      {"no preference",
       "name='x' address='1.2.3.4' port='1' username='a' protocol='udp' "
       "generation='0'",
       "candidate missing required attribute", 0},
      {"no protocol",
       "name='x' address='1.2.3.4' port='1' preference='1' username='a' "
       "generation='0'",
       "candidate missing required attribute", 0},
      {"no generation",
       "name='x' address='1.2.3.4' port='1' preference='1' username='a' "
       "protocol='udp'",
       "candidate missing required attribute", 0},
      {"16-character username",
       "name='x' address='1.2.3.4' port='1' preference='1' "
       "username='ABCDEFGHIJKLMNOP' protocol='udp' generation='0'",
       nullptr, 1},
      {"17-character username",
       "name='x' address='1.2.3.4' port='1' preference='1' "
       "username='ABCDEFGHIJKLMNOPQ' protocol='udp' generation='0'",
       "candidate username is too long", 0},
      {"padding in username",
       "name='x' address='1.2.3.4' port='1' preference='1' username='ab==' "
       "protocol='udp' generation='0'",
       "candidate username has non-base64 encoded characters", 0},
      {"empty username",
       "name='x' address='1.2.3.4' port='1' preference='1' username='' "
       "protocol='udp' generation='0'",
       nullptr, 1},
      {"port with trailing letters",
       "name='x' address='1.2.3.4' port='443abc' preference='1' username='' "
       "protocol='udp' generation='0'",
       nullptr, 443},
      {"port without digits",
       "name='x' address='1.2.3.4' port='abc' preference='1' username='' "
       "protocol='udp' generation='0'",
       nullptr, 0},
      {"largest port",
       "name='x' address='1.2.3.4' port='65535' preference='1' username='' "
       "protocol='udp' generation='0'",
       nullptr, 65535},
      {"port above range",
       "name='x' address='1.2.3.4' port='65536' preference='1' username='' "
       "protocol='udp' generation='0'",
       "candidate has invalid port", 0},
      {"negative port",
       "name='x' address='1.2.3.4' port='-1' preference='1' username='' "
       "protocol='udp' generation='0'",
       "candidate has invalid port", 0},
      {"port overflowing",
       "name='x' address='1.2.3.4' port='99999999999999999999999' "
       "preference='1' username='' protocol='udp' generation='0'",
       "candidate has invalid port", 0},
  };
  P2PTransportParser parser;
  for (const Row& row : rows) {
    // Each row is parsed as a standalone candidate element with no enclosing namespace.
    std::unique_ptr<buzz::XmlElement> elem(Parse(CandidateXml(row.attrs)));
    ASSERT_TRUE(elem) << row.what;
    Candidate c;
    ParseError error;
    bool ok = parser.ParseCandidate(elem.get(), &c, &error);
    if (row.error) {
      EXPECT_FALSE(ok) << row.what;
      // The exact message shows which check refused the row. Checks run in order: attribute
      // presence, then port, then username.
      EXPECT_EQ(row.error, error.text) << row.what;
    } else {
      EXPECT_TRUE(ok) << row.what << ": " << error.text;
      // Passing rows record the port read: trailing letters keep 443, letters alone give 0, and
      // 65535 is the largest accepted.
      EXPECT_EQ(row.port, c.address().port()) << row.what;
    }
    // Without an error record the result is the same.
    Candidate c2;
    // A second parse into a fresh candidate with no error record must give the same result, so the
    // record is optional on every path.
    EXPECT_EQ(ok, parser.ParseCandidate(elem.get(), &c2, nullptr));
  }
}

TEST(P2PTransportParser, ParseAddressNamesTheMissingAttribute) {
  P2PTransportParser parser;
  std::unique_ptr<buzz::XmlElement> elem(Parse("<c address='1.2.3.4'/>"));
  talk_base::SocketAddress addr;
  ParseError error;
  // Address is checked before port, so a missing port names "port" and a missing address names
  // "address" in the message.
  EXPECT_FALSE(parser.ParseAddress(elem.get(), QN_ADDRESS, QN_PORT, &addr,
                                   &error));
  EXPECT_EQ("address does not have port", error.text);
  elem.reset(Parse("<c port='1'/>"));
  EXPECT_FALSE(parser.ParseAddress(elem.get(), QN_ADDRESS, QN_PORT, &addr,
                                   &error));
  EXPECT_EQ("address does not have address", error.text);
  // A text that is no literal IP stays a host name to resolve.
  elem.reset(Parse("<c address='stun.example' port='53'/>"));
  ASSERT_TRUE(parser.ParseAddress(elem.get(), QN_ADDRESS, QN_PORT, &addr,
                                  &error));
  EXPECT_TRUE(addr.IsUnresolved());
  // The host name is kept as text and printed with the port after a colon.
  EXPECT_EQ("stun.example:53", addr.ToString());
}

TEST(P2PTransportParser, ParseCandidatesWalksChildren) {
  // A well-formed candidate string reused across rows. Each copy yields one candidate.
  const std::string good = CandidateXml(kGoodAttrs);
  struct Row {
    const char* what;
    std::string children;
    bool ok;
    size_t count;
    const char* error;
  } rows[] = {
      {"no children", "", true, 0, ""},
      {"two candidates", good + good, true, 2, ""},
      {"unknown children skipped", "<foo/>" + good + "<bar>" + good + "</bar>",
       true, 1, ""},
      {"second lacks protocol",
       good + "<candidate name='x' address='1.2.3.4' port='1' preference='1' "
              "username='a' generation='0'/>" + good,
       false, 1, "candidate missing required attribute"},
      {"transport with candidates",
       "<transport xmlns='urn:t'>" + good + "<x/>" + good + "</transport>",
       true, 2, ""},
      {"transport led by something else",
       "<transport><x/>" + good + "</transport>", true, 0, ""},
      {"empty transport", "<transport/>" + good, true, 1, ""},
      {"bad candidate inside transport",
       "<transport>" + good + "<candidate name='x'/></transport>", false, 1,
       "candidate missing required attribute"},
  };
  P2PTransportParser parser;
  for (const Row& row : rows) {
    std::unique_ptr<buzz::XmlElement> elem(
        Parse("<session xmlns='urn:s'>" + row.children + "</session>"));
    ASSERT_TRUE(elem) << row.what;
    std::vector<Candidate> out;
    ParseError error;
    EXPECT_EQ(row.ok, parser.ParseCandidates(SIGNALING_GINGLE, elem.get(),
                                             &out, &error))
        << row.what;
    EXPECT_EQ(row.count, out.size()) << row.what;
    // Successful rows expect an empty error text, because only a failed parse fills it in.
    EXPECT_EQ(row.error, error.text) << row.what;
  }
}

// Candidates written, printed as text, parsed back from the text and read
// again come back equivalent, with preference and network name intact.
TEST(P2PTransportParser, PrintParseRoundTrip) {
  // The second candidate varies the protocol, type and a non-integral preference, and drops its
  // password and network name.
  std::vector<Candidate> in = {MakeCandidate("192.168.10.20", 49152),
                               MakeCandidate("203.0.113.5", 53)};
  in[1].set_type(RELAY_PORT_TYPE);
  in[1].set_protocol("ssltcp");
  in[1].set_preference(1.5f);
  in[1].set_password("");
  in[1].set_network_name("");
  // The third candidate combines a host name with an empty username, and both must survive
  // printing and reparsing.
  in.push_back(MakeCandidate("127.0.0.1", 1));
  in[2].set_address(talk_base::SocketAddress("relay.rokva.test", 443));
  in[2].set_username("");

  // The two dialects write different element names, and both must read back, because parsing looks
  // only at local names.
  for (SignalingProtocol protocol : {SIGNALING_GINGLE, SIGNALING_JINGLE}) {
    P2PTransportParser parser;
    std::vector<buzz::XmlElement*> elems;
    ASSERT_TRUE(parser.WriteCandidates(protocol, in, &elems, nullptr));
    buzz::XmlElement session(buzz::QName(NS_GINGLE, "session"));
    // The elements are handed to session, and the test does not delete them separately.
    for (buzz::XmlElement* e : elems) session.AddElement(e);

    std::ostringstream text;
    // Printing and then parsing checks the text form of the attributes as well as the in-memory
    // tree.
    buzz::XmlPrinter::PrintXml(&text, &session);
    std::unique_ptr<buzz::XmlElement> parsed(Parse(text.str()));
    ASSERT_TRUE(parsed) << text.str();

    std::vector<Candidate> out;
    ParseError error;
    ASSERT_TRUE(parser.ParseCandidates(protocol, parsed.get(), &out, &error))
        << error.text << "\n" << text.str();
    ASSERT_EQ(in.size(), out.size());
    for (size_t i = 0; i < in.size(); ++i) {
      // IsEquivalent ignores preference and network name, so these two fields are compared
      // separately on the lines below.
      EXPECT_TRUE(in[i].IsEquivalent(out[i])) << i << ": " << text.str();
      EXPECT_FLOAT_EQ(in[i].preference(), out[i].preference()) << i;
      EXPECT_EQ(in[i].network_name(), out[i].network_name()) << i;
    }
  }
}

}  // namespace
}  // namespace cricket
