/*
 * Exercises the session signaling layer in both the Gingle and Jingle dialects: the action-name
 * tables, reading and writing the iq envelope, initiate, accept, transport and terminate payloads,
 * reasons, redirects, the XML attribute helpers, and the group and content containers. Most tests
 * are table driven, and each case builds or parses a stanza and compares the result field by
 * field. Write tests usually place a SessionMessage in an iq, serialise it with Str() and parse it
 * back, so one test checks both directions. FormatTest registers text content parsers and a P2P
 * transport parser. Its destructor checks that every counted TextDescription was freed, so
 * ownership handoffs are verified along with values.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "talk/p2p/base/constants.h"
#include "talk/p2p/client/sessiondescription.h"
#include "talk/p2p/client/sessionmessages.h"
#include "talk/p2p/client/sessiontest_testutil.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

namespace cricket {
namespace {

// Namespace for the extended error elements in the reason test; it is only compared as text.
const char kRdcNs[] = "http://www.rokva.com/session/rdc";

// Builds an element tree from text and records a failure when the text is not well-formed. The
// caller owns the result and can receive null, so the expectation here is what reports the bad
// input.
std::unique_ptr<buzz::XmlElement> Parse(const std::string& text) {
  std::unique_ptr<buzz::XmlElement> elem(buzz::XmlElement::ForStr(text));
  EXPECT_TRUE(elem) << text;
  return elem;
}

// Wraps a payload in a Gingle iq with a fixed stanza id, addresses, session id 123 and initiator.
// Tests then vary only the action type, the payload and the iq type, which defaults to set.
std::string Gingle(const std::string& type, const std::string& payload,
                   const std::string& iq_type = "set") {
  return "<iq xmlns=\"jabber:client\" type=\"" + iq_type +
         "\" id=\"7\" from=\"a@x/r1\" to=\"b@x/r2\"><session xmlns=\"" +
         std::string(NS_GINGLE) + "\" type=\"" + type +
         "\" id=\"123\" initiator=\"a@x/r1\">" + payload + "</session></iq>";
}

// Maps two content namespaces to text content parsers and the Gingle P2P namespace to the
// transport parser. The maps hold raw pointers to these members, so they are usable only while the
// fixture lives.
class FormatTest : public testing::Test {
 protected:
  FormatTest() : tunnel_parser_(NS_TUNNEL), rtp_parser_(NS_JINGLE_RTP) {
    content_parsers_[NS_TUNNEL] = &tunnel_parser_;
    content_parsers_[NS_JINGLE_RTP] = &rtp_parser_;
    trans_parsers_[NS_GINGLE_P2P] = &p2p_parser_;
  }
  // Any TextDescription still counted as live at teardown means a parsed description was never
  // released, and the test fails here.
  ~FormatTest() override { EXPECT_EQ(0, TextDescription::live); }

  TextContentParser tunnel_parser_;
  TextContentParser rtp_parser_;
  P2PTransportParser p2p_parser_;
  ContentParserMap content_parsers_;
  TransportParserMap trans_parsers_;
};

// Writing, each action has one name per dialect. Reject and terminate share session-terminate in
// Jingle, and description-info and unknown have no name in either dialect. Reading accepts both
// dialects' names, and session-terminate reads as terminate, not reject. Update also maps to
// description-info. Matching is case-sensitive, so Initiate and the empty string are unknown.
TEST(SessionActions, TablesBothWays) {
  struct Case {
    ActionType action;
    const char* gingle;
    const char* jingle;
  } cases[] = {
      {ACTION_TYPE_INITIATE, "initiate", "session-initiate"},
      {ACTION_TYPE_INFO, "info", "session-info"},
      {ACTION_TYPE_ACCEPT, "accept", "session-accept"},
      {ACTION_TYPE_REJECT, "reject", "session-terminate"},
      {ACTION_TYPE_TERMINATE, "terminate", "session-terminate"},
      {ACTION_TYPE_TRANSPORT_INFO, "candidates", "transport-info"},
      {ACTION_TYPE_TRANSPORT_ACCEPT, "transport-accept", "transport-accept"},
      {ACTION_TYPE_DESCRIPTION_INFO, "", ""},
      {ACTION_TYPE_UNKNOWN, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.gingle, ToGingleString(c.action));
    EXPECT_EQ(c.jingle, ToJingleString(c.action));
  }
  struct Read {
    const char* text;
    ActionType action;
  } reads[] = {
      {"initiate", ACTION_TYPE_INITIATE},       {"session-initiate", ACTION_TYPE_INITIATE},
      {"info", ACTION_TYPE_INFO},               {"session-info", ACTION_TYPE_INFO},
      {"accept", ACTION_TYPE_ACCEPT},           {"session-accept", ACTION_TYPE_ACCEPT},
      {"reject", ACTION_TYPE_REJECT},           {"terminate", ACTION_TYPE_TERMINATE},
      {"session-terminate", ACTION_TYPE_TERMINATE},
      {"candidates", ACTION_TYPE_TRANSPORT_INFO}, {"transport-info", ACTION_TYPE_TRANSPORT_INFO},
      {"transport-accept", ACTION_TYPE_TRANSPORT_ACCEPT},
      {"description-info", ACTION_TYPE_DESCRIPTION_INFO}, {"update", ACTION_TYPE_DESCRIPTION_INFO},
      {"Initiate", ACTION_TYPE_UNKNOWN},        {"modify", ACTION_TYPE_UNKNOWN},
      {"", ACTION_TYPE_UNKNOWN},
  };
  for (const Read& r : reads)
    EXPECT_EQ(r.action, ToActionType(r.text)) << r.text;
}

// The Case fields hold what IsSessionMessage reports, what ParseSessionMessage returns, and the
// fields it fills; they are checked even when parsing fails.
TEST(SessionEnvelope, RecognisesAndReadsBothDialects) {
  const std::string jingle = "<jingle xmlns=\"urn:xmpp:jingle:1\" action=\"session-info\" "
                             "sid=\"99\" initiator=\"j@x/r\"/>";
  struct Case {
    std::string stanza;
    bool is_session;
    bool parses;
    SignalingProtocol protocol;
    ActionType action;
    const char* sid;
    const char* error;
  } cases[] = {
      {Gingle("session-accept", ""), true, true, SIGNALING_GINGLE, ACTION_TYPE_ACCEPT, "123", ""},
      {Gingle("initiate", "", "get"), false, true, SIGNALING_GINGLE, ACTION_TYPE_INITIATE, "123", ""},
      {Gingle("initiate", "", "result"), false, true, SIGNALING_GINGLE, ACTION_TYPE_INITIATE, "123", ""},
      {"<iq xmlns=\"jabber:client\" type=\"set\"><session xmlns=\"" + std::string(NS_GINGLE) +
           "\" type=\"initiate\" id=\"1\"/></iq>",
       false, true, SIGNALING_GINGLE, ACTION_TYPE_INITIATE, "1", ""},
      {"<iq xmlns=\"jabber:client\" type=\"set\">" + jingle + "</iq>", true, true,
       SIGNALING_JINGLE, ACTION_TYPE_INFO, "99", ""},
      {"<iq xmlns=\"jabber:client\" type=\"set\">" + jingle + "<session xmlns=\"" +
           NS_GINGLE + "\" type=\"terminate\" id=\"5\" initiator=\"g@x/r\"/></iq>",
       true, true, SIGNALING_HYBRID, ACTION_TYPE_INFO, "99", ""},
      {Gingle("modify", ""), true, false, SIGNALING_GINGLE, ACTION_TYPE_UNKNOWN, "123",
       "unknown action: modify"},
      {"<message xmlns=\"jabber:client\" type=\"set\">" + jingle + "</message>", false, true,
       SIGNALING_JINGLE, ACTION_TYPE_INFO, "99", ""},
  };
  // Get and result iqs, and an iq without addresses or an initiator, are not session messages but
  // still parse. Jingle plus Gingle children give SIGNALING_HYBRID, and the Jingle action and sid
  // (info, 99) win over the Gingle terminate with id 5. The Gingle action modify is recognised as
  // a session message but fails with the unknown-action text. A jingle element inside a message
  // stanza also parses.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza);
    auto stanza = Parse(c.stanza);
    EXPECT_EQ(c.is_session, IsSessionMessage(stanza.get()));
    SessionMessage msg;
    ParseError error;
    EXPECT_EQ(c.parses, ParseSessionMessage(stanza.get(), &msg, &error));
    EXPECT_EQ(c.protocol, msg.protocol);
    EXPECT_EQ(c.action, msg.action_type);
    EXPECT_EQ(c.sid, msg.session_id);
    EXPECT_EQ(c.error, error.text);
    // The parsed message points into the caller's tree, so the tree must outlive it. The action
    // element is set even when the action is unknown.
    EXPECT_EQ(stanza.get(), msg.stanza);
    EXPECT_NE(nullptr, msg.action_element);
  }
  // With a lone Jingle action under a fully addressed iq, the envelope fields come from the iq
  // attributes and the initiator comes from the jingle element.
  auto hybrid = Parse("<iq xmlns=\"jabber:client\" type=\"set\" id=\"i\" from=\"f@x/1\" "
                      "to=\"t@x/2\">" + jingle + "</iq>");
  SessionMessage msg;
  ParseError error;
  ASSERT_TRUE(ParseSessionMessage(hybrid.get(), &msg, &error));
  EXPECT_EQ("i", msg.stanza_id);
  EXPECT_EQ("f@x/1", msg.from);
  EXPECT_EQ("t@x/2", msg.to);
  EXPECT_EQ("j@x/r", msg.initiator);
}

// Each case writes a message with no payload into a bare iq. The Gingle cases carry an initiator
// attribute even when it is empty. Jingle writes one for initiate but not for reject or info.
// Hybrid writes only the Jingle form, reject goes out as session-terminate, and an action with no
// Gingle name is written with an empty type.
TEST(SessionEnvelope, WritesEachDialect) {
  struct Case {
    SignalingProtocol protocol;
    ActionType action;
    const char* expected;
  } cases[] = {
      {SIGNALING_GINGLE, ACTION_TYPE_ACCEPT,
       "<session xmlns=\"%G\" type=\"accept\" id=\"12\" initiator=\"\"/>"},
      {SIGNALING_JINGLE, ACTION_TYPE_INITIATE,
       "<jingle xmlns=\"urn:xmpp:jingle:1\" action=\"session-initiate\" sid=\"12\" "
       "initiator=\"\"/>"},
      {SIGNALING_JINGLE, ACTION_TYPE_REJECT,
       "<jingle xmlns=\"urn:xmpp:jingle:1\" action=\"session-terminate\" sid=\"12\"/>"},
      {SIGNALING_HYBRID, ACTION_TYPE_INFO,
       "<jingle xmlns=\"urn:xmpp:jingle:1\" action=\"session-info\" sid=\"12\"/>"},
      {SIGNALING_GINGLE, ACTION_TYPE_DESCRIPTION_INFO,
       "<session xmlns=\"%G\" type=\"\" id=\"12\" initiator=\"\"/>"},
  };
  for (const Case& c : cases) {
    SessionMessage msg(c.protocol, c.action, "12", "");
    msg.to = "b@x/r";
    buzz::XmlElement iq(buzz::QN_IQ);
    WriteSessionMessage(msg, XmlElements(), &iq);
    std::string expected = c.expected;
    // %G stands for the Gingle namespace, substituted here so that the table stays plain literals.
    size_t g = expected.find("%G");
    if (g != std::string::npos)
      expected.replace(g, 2, NS_GINGLE);
    // The writer sets to and type=set on the iq and adds exactly one child, the action element.
    EXPECT_EQ("b@x/r", iq.Attr(buzz::QN_TO));
    EXPECT_EQ("set", iq.Attr(buzz::QN_TYPE));
    ASSERT_NE(nullptr, iq.FirstElement());
    EXPECT_EQ(nullptr, iq.FirstElement()->NextElement());
    EXPECT_EQ(expected, iq.FirstElement()->Str());
  }
  // A written Jingle reject reads back as a terminate.
  SessionMessage reject(SIGNALING_JINGLE, ACTION_TYPE_REJECT, "12", "");
  buzz::XmlElement iq(buzz::QN_IQ);
  WriteSessionMessage(reject, XmlElements(), &iq);
  SessionMessage read;
  ParseError error;
  ASSERT_TRUE(ParseSessionMessage(&iq, &read, &error));
  EXPECT_EQ(ACTION_TYPE_TERMINATE, read.action_type);
}

// A Gingle initiate has a single description that carries no content name. Whatever name the
// writer got, the content and its transport read back as CN_OTHER. The description text survives
// unchanged in a newly allocated TextDescription, which the test must pass on to a
// SessionDescription.
TEST_F(FormatTest, GingleTunnelOfferReadsAsMainWhateverItsName) {
  ContentInfos contents;
  TextDescription desc("v!pwd:abc!");
  contents.push_back(ContentInfo("tunnel", NS_TUNNEL, &desc));
  TransportInfos tinfos(1, TransportInfo("tunnel", NS_GINGLE_P2P, Candidates()));
  XmlElements elems;
  WriteError werror;
  ASSERT_TRUE(WriteSessionInitiate(SIGNALING_GINGLE, contents, tinfos, content_parsers_,
                                   trans_parsers_, ContentGroups(), &elems, &werror));
  // With no candidates, the Gingle payload is only the description element.
  ASSERT_EQ(1u, elems.size());
  SessionMessage msg(SIGNALING_GINGLE, ACTION_TYPE_INITIATE, "5", "a@x/r");
  msg.to = "b@x/r";
  buzz::XmlElement iq(buzz::QN_IQ);
  WriteSessionMessage(msg, elems, &iq);

  // Re-parsing the serialised text means the reader works on a fresh tree, not on the writer's
  // element objects.
  auto reread = Parse(iq.Str());
  SessionMessage in;
  ParseError error;
  ASSERT_TRUE(ParseSessionMessage(reread.get(), &in, &error));
  std::string type;
  // ParseContentType looks only at the description namespace, before any content parser runs.
  ASSERT_TRUE(ParseContentType(in.protocol, in.action_element, &type, &error));
  EXPECT_EQ(NS_TUNNEL, type);
  SessionInitiate init;
  ASSERT_TRUE(ParseSessionInitiate(in.protocol, in.action_element, content_parsers_,
                                   trans_parsers_, &init, &error)) << error.text;
  ASSERT_EQ(1u, init.contents.size());
  EXPECT_EQ(CN_OTHER, init.contents[0].name);
  EXPECT_EQ(NS_TUNNEL, init.contents[0].type);
  EXPECT_EQ("v!pwd:abc!",
            static_cast<const TextDescription*>(init.contents[0].description)->text);
  ASSERT_EQ(1u, init.transports.size());
  EXPECT_EQ(CN_OTHER, init.transports[0].content_name);
  EXPECT_TRUE(init.transports[0].candidates.empty());

  // The contents handed over belong to the description built from them.
  SessionDescription* remote = new SessionDescription(init.ClearContents(), init.groups);
  EXPECT_EQ(1, TextDescription::live - 1);  // desc on the stack plus the parsed one
  // ClearContents moved the parsed description into remote, so deleting remote brings the count
  // back down to the stack object. The count reaches zero when desc leaves scope, before the
  // fixture destructor checks it.
  delete remote;
}

// Jingle writes one content element per content, then a group element, so three elements here.
// Content and transport order survive the round trip. The group was built with no content names
// yet reads back holding audio first.
TEST_F(FormatTest, JingleRoundTripWithGroupsAndCandidates) {
  TextDescription audio("a"), video("v");
  ContentInfos contents = {ContentInfo("audio", NS_JINGLE_RTP, &audio),
                           ContentInfo("video", NS_JINGLE_RTP, &video)};
  TransportInfos tinfos = {
      TransportInfo("audio", NS_GINGLE_P2P, {MakeTestCandidate("rtp", "203.0.113.1", 5000)}),
      TransportInfo("video", NS_GINGLE_P2P, {MakeTestCandidate("video_rtp", "203.0.113.1", 5002)})};
  ContentGroups groups(1, ContentGroup("BUNDLE"));
  XmlElements elems;
  WriteError werror;
  ASSERT_TRUE(WriteSessionInitiate(SIGNALING_JINGLE, contents, tinfos, content_parsers_,
                                   trans_parsers_, groups, &elems, &werror));
  ASSERT_EQ(3u, elems.size());
  EXPECT_EQ(QN_JINGLE_DRAFT_GROUP, elems[2]->Name());
  SessionMessage msg(SIGNALING_JINGLE, ACTION_TYPE_INITIATE, "5", "a@x/r");
  buzz::XmlElement iq(buzz::QN_IQ);
  WriteSessionMessage(msg, elems, &iq);
  auto reread = Parse(iq.Str());
  SessionMessage in;
  ParseError error;
  ASSERT_TRUE(ParseSessionMessage(reread.get(), &in, &error));
  SessionInitiate init;
  ASSERT_TRUE(ParseSessionInitiate(in.protocol, in.action_element, content_parsers_,
                                   trans_parsers_, &init, &error)) << error.text;
  ASSERT_EQ(2u, init.contents.size());
  EXPECT_EQ("video", init.contents[1].name);
  ASSERT_EQ(1u, init.groups.size());
  EXPECT_TRUE(init.groups[0].HasContentName("audio"));
  EXPECT_EQ("audio", *init.groups[0].FirstContentName());
  ASSERT_EQ(2u, init.transports.size());
  EXPECT_EQ("video_rtp", init.transports[1].candidates.at(0).name());

  // Without groups there is no group element.
  XmlElements plain;
  ASSERT_TRUE(WriteSessionInitiate(SIGNALING_JINGLE, contents, tinfos, content_parsers_,
                                   trans_parsers_, ContentGroups(), &plain, &werror));
  EXPECT_EQ(2u, plain.size());
  // This list was never attached to an iq, so the test deletes its elements itself.
  for (buzz::XmlElement* e : plain)
    delete e;
}

// Gingle has room for one description, so two RTP contents are merged into one element, and adding
// a tunnel content makes the writer fail. Reading goes the other way: a legacy video description
// reports the RTP type and splits into audio and video contents, each with its own transport.
TEST_F(FormatTest, GingleMediaContentsMergeAndSplit) {
  TextDescription audio("a"), video("v");
  ContentInfos two = {ContentInfo("audio", NS_JINGLE_RTP, &audio),
                      ContentInfo("video", NS_JINGLE_RTP, &video)};
  XmlElements elems;
  WriteError werror;
  ASSERT_TRUE(WriteSessionInitiate(SIGNALING_GINGLE, two, TransportInfos(), content_parsers_,
                                   trans_parsers_, ContentGroups(), &elems, &werror));
  ASSERT_EQ(1u, elems.size());
  // These elements were never attached to an iq, so they are freed here.
  for (buzz::XmlElement* e : elems)
    delete e;

  TextDescription third("t");
  // Copies the two ContentInfo values, which share the stack descriptions, so nothing new needs
  // freeing.
  ContentInfos three = {two[0], two[1], ContentInfo("x", NS_TUNNEL, &third)};
  XmlElements none;
  EXPECT_FALSE(WriteSessionInitiate(SIGNALING_GINGLE, three, TransportInfos(),
                                    content_parsers_, trans_parsers_, ContentGroups(), &none,
                                    &werror));
  EXPECT_EQ("Gingle protocol may only have one content.", werror.text);
  // A failed write appends nothing to the output, so it leaves nothing to free.
  EXPECT_TRUE(none.empty());

  // A legacy video description yields an audio and a video content.
  auto stanza = Parse(Gingle("initiate", "<description xmlns=\"" + std::string(NS_GINGLE_VIDEO) +
                                             "\">pt</description>"));
  const buzz::XmlElement* action = stanza->FirstElement();
  std::string type;
  ParseError error;
  ASSERT_TRUE(ParseContentType(SIGNALING_GINGLE, action, &type, &error));
  EXPECT_EQ(NS_JINGLE_RTP, type);
  SessionInitiate init;
  ASSERT_TRUE(ParseSessionInitiate(SIGNALING_GINGLE, action, content_parsers_, trans_parsers_,
                                   &init, &error)) << error.text;
  ASSERT_EQ(2u, init.contents.size());
  EXPECT_EQ("audio", init.contents[0].name);
  EXPECT_EQ("video", init.contents[1].name);
  EXPECT_EQ(2u, init.transports.size());
}

// Six Gingle candidates are written flat, one element each. On reading, they are routed by the
// contents known at that time. A single tunnel content takes all six, and with no contents all six
// go to main. Each RTP content receives two, and a lone video content still gets only its two.
TEST_F(FormatTest, GingleCandidatesRouteByContents) {
  std::string payload;
  const char* names[] = {"tcp", "rtp", "rtcp", "video_rtp", "video_rtcp", "tcp"};
  Candidates written;
  for (const char* n : names)
    written.push_back(MakeTestCandidate(n, "203.0.113.1", 6000));
  TransportInfos out_infos(1, TransportInfo("main", NS_GINGLE_P2P, written));
  XmlElements elems;
  WriteError werror;
  ASSERT_TRUE(WriteTransportInfos(SIGNALING_GINGLE, out_infos, trans_parsers_, &elems, &werror));
  ASSERT_EQ(6u, elems.size());
  SessionMessage msg(SIGNALING_GINGLE, ACTION_TYPE_TRANSPORT_INFO, "5", "a@x/r");
  buzz::XmlElement iq(buzz::QN_IQ);
  WriteSessionMessage(msg, elems, &iq);
  const buzz::XmlElement* action = iq.FirstElement();
  // Gingle candidates sit directly under the session element, with no transport wrapper.
  EXPECT_EQ(QN_GINGLE_CANDIDATE, action->FirstElement()->Name());

  TextDescription d("x");
  struct Case {
    ContentInfos contents;
    std::vector<std::pair<std::string, size_t> > infos;
  } cases[] = {
      {{ContentInfo("main", NS_TUNNEL, &d)}, {{"main", 6}}},
      {{ContentInfo("audio", NS_JINGLE_RTP, &d), ContentInfo("video", NS_JINGLE_RTP, &d)},
       {{"audio", 2}, {"video", 2}}},
      {{ContentInfo("video", NS_JINGLE_RTP, &d)}, {{"video", 2}}},
      {{}, {{"main", 6}}},
  };
  for (const Case& c : cases) {
    TransportInfos tinfos;
    ParseError error;
    ASSERT_TRUE(ParseTransportInfos(SIGNALING_GINGLE, action, c.contents, trans_parsers_,
                                    &tinfos, &error));
    ASSERT_EQ(c.infos.size(), tinfos.size());
    for (size_t i = 0; i < tinfos.size(); ++i) {
      EXPECT_EQ(c.infos[i].first, tinfos[i].content_name);
      EXPECT_EQ(NS_GINGLE_P2P, tinfos[i].transport_type);
      EXPECT_EQ(c.infos[i].second, tinfos[i].candidates.size());
    }
  }
  // Jingle transports name their content; an unknown one is refused.
  XmlElements jelems;
  TransportInfos jinfos(1, TransportInfo("tunnel", NS_GINGLE_P2P, {written[0]}));
  ASSERT_TRUE(WriteTransportInfos(SIGNALING_JINGLE, jinfos, trans_parsers_, &jelems, &werror));
  SessionMessage jmsg(SIGNALING_JINGLE, ACTION_TYPE_TRANSPORT_INFO, "5", "");
  buzz::XmlElement jiq(buzz::QN_IQ);
  WriteSessionMessage(jmsg, jelems, &jiq);
  TransportInfos parsed;
  ParseError error;
  // The content list names only main, so the tunnel transport is refused with the text checked
  // below.
  EXPECT_FALSE(ParseTransportInfos(SIGNALING_JINGLE, jiq.FirstElement(),
                                   {ContentInfo("main", NS_TUNNEL, &d)}, trans_parsers_, &parsed,
                                   &error));
  EXPECT_EQ("Unknown content name: tunnel", error.text);
  ASSERT_TRUE(ParseTransportInfos(SIGNALING_JINGLE, jiq.FirstElement(),
                                  {ContentInfo("tunnel", NS_TUNNEL, &d)}, trans_parsers_,
                                  &parsed, &error));
  ASSERT_EQ(1u, parsed.size());
  EXPECT_EQ(1u, parsed[0].candidates.size());
}

// Each case feeds a malformed initiate to ParseContentType or ParseSessionInitiate and compares
// the whole error text. Gingle covers a missing description, an unmapped namespace, a parser
// refusal and an incomplete candidate. Jingle covers no contents, mixed description types, a
// nameless content and an unmapped transport namespace.
TEST_F(FormatTest, ErrorTextsAreExact) {
  const std::string g(NS_GINGLE);
  struct Case {
    std::string stanza;
    SignalingProtocol protocol;
    bool content_type;  // ParseContentType, else ParseSessionInitiate
    std::string error;
  } cases[] = {
      {Gingle("initiate", ""), SIGNALING_GINGLE, true,
       "element '" + g + ":session' missing required child 'description"},
      {Gingle("initiate", "<description xmlns=\"urn:other\"/>"), SIGNALING_GINGLE, false,
       "unknown application content: urn:other"},
      {Gingle("initiate", "<description xmlns=\"" + std::string(NS_TUNNEL) + "\">bad</description>"),
       SIGNALING_GINGLE, false, "bad description"},
      {Gingle("initiate", "<description xmlns=\"" + std::string(NS_TUNNEL) +
                              "\"/><candidate name=\"tcp\"/>"),
       SIGNALING_GINGLE, false, "candidate missing required attribute"},
      {"<iq xmlns=\"jabber:client\"><jingle xmlns=\"urn:xmpp:jingle:1\"/></iq>", SIGNALING_JINGLE,
       true, "No contents found"},
      {"<iq xmlns=\"jabber:client\"><jingle xmlns=\"urn:xmpp:jingle:1\"><content name=\"a\">"
       "<description xmlns=\"urn:a\"/></content><content name=\"b\"><description "
       "xmlns=\"urn:b\"/></content></jingle></iq>",
       SIGNALING_JINGLE, true, "More than one content type found"},
      {"<iq xmlns=\"jabber:client\"><jingle xmlns=\"urn:xmpp:jingle:1\"><content>"
       "<description xmlns=\"urn:a\"/></content></jingle></iq>",
       SIGNALING_JINGLE, false,
       "element 'urn:xmpp:jingle:1:content' missing required attribute 'name'"},
      {"<iq xmlns=\"jabber:client\"><jingle xmlns=\"urn:xmpp:jingle:1\"><content name=\"a\">"
       "<description xmlns=\"" + std::string(NS_TUNNEL) + "\"/><transport xmlns=\"urn:t\"/>"
       "</content></jingle></iq>",
       SIGNALING_JINGLE, false, "unknown transport type: urn:t"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stanza);
    auto stanza = Parse(c.stanza);
    ParseError error;
    if (c.content_type) {
      std::string type;
      EXPECT_FALSE(ParseContentType(c.protocol, stanza->FirstElement(), &type, &error));
    } else {
      SessionInitiate init;
      EXPECT_FALSE(ParseSessionInitiate(c.protocol, stanza->FirstElement(), content_parsers_,
                                        trans_parsers_, &init, &error));
    }
    EXPECT_EQ(c.error, error.text);
  }

  TextDescription d("x");
  WriteError werror;
  XmlElements elems;
  // The write-side failures are an unmapped content type, a Jingle content with no transport info,
  // and an unmapped transport type. All three share the one output list.
  EXPECT_FALSE(WriteSessionAccept(SIGNALING_GINGLE, {ContentInfo("m", "urn:none", &d)},
                                  TransportInfos(), content_parsers_, trans_parsers_,
                                  ContentGroups(), &elems, &werror));
  EXPECT_EQ("unknown content type: urn:none", werror.text);
  EXPECT_FALSE(WriteSessionAccept(SIGNALING_JINGLE, {ContentInfo("m", NS_TUNNEL, &d)},
                                  TransportInfos(), content_parsers_, trans_parsers_,
                                  ContentGroups(), &elems, &werror));
  EXPECT_EQ("No transport for content: m", werror.text);
  EXPECT_FALSE(WriteTransportInfos(SIGNALING_GINGLE, {TransportInfo("m", "urn:t", Candidates())},
                                   trans_parsers_, &elems, &werror));
  EXPECT_EQ("unknown transport type: urn:t", werror.text);
  // None of the three failing writes appended anything to the shared list.
  EXPECT_TRUE(elems.empty());
}

// Parsed descriptions belong to the parsed record until ClearContents hands them on, and the live
// counter shows each handoff.
TEST_F(FormatTest, ContentMessageOwnsWhatItParsed) {
  // A parse that fails on its second content still frees the first.
  auto two = Parse("<iq xmlns=\"jabber:client\"><jingle xmlns=\"urn:xmpp:jingle:1\">"
                   "<content name=\"a\"><description xmlns=\"" + std::string(NS_TUNNEL) +
                   "\">ok</description></content><content name=\"b\"><description xmlns=\"" +
                   std::string(NS_TUNNEL) + "\">bad</description></content></jingle></iq>");
  {
    SessionInitiate init;
    ParseError error;
    EXPECT_FALSE(ParseSessionInitiate(SIGNALING_JINGLE, two->FirstElement(), content_parsers_,
                                      trans_parsers_, &init, &error));
    // The first content was parsed and counted before the second failed. The record still owns it
    // and frees it when it leaves the scope below.
    EXPECT_TRUE(init.owns_descriptions);
    EXPECT_EQ(1, TextDescription::live);
  }
  EXPECT_EQ(0, TextDescription::live);
  // After ClearContents the record frees nothing; the new owner does.
  auto one = Parse(Gingle("accept", "<description xmlns=\"" + std::string(NS_TUNNEL) +
                                        "\">s</description>"));
  SessionDescription* desc;
  {
    SessionAccept accept;
    ParseError error;
    ASSERT_TRUE(ParseSessionAccept(SIGNALING_GINGLE, one->FirstElement(), content_parsers_,
                                   trans_parsers_, &accept, &error));
    desc = new SessionDescription(accept.ClearContents(), accept.groups);
    // ClearContents empties the record and clears its ownership flag, so its destructor frees
    // nothing and desc is the only owner.
    EXPECT_FALSE(accept.owns_descriptions);
    EXPECT_TRUE(accept.contents.empty());
  }
  EXPECT_EQ(1, TextDescription::live);
  delete desc;
  EXPECT_EQ(0, TextDescription::live);
}

// A terminate reason is a free-form string written as an element start-tag. Plain names pass
// through. A string that already forms a tag with quoted, unrepeated, escaped attributes is kept
// whole and reads back as its element name. Anything else has each byte that is not a name
// character replaced by a dash, and an underscore is prefixed when the first character cannot
// start a name. An empty reason writes no element.
TEST(SessionReasons, WrittenAsWellFormedElements) {
  const std::string ns(kRdcNs);
  struct Case {
    std::string reason;
    std::string written;  // the start-tag text; empty: no element
    std::string read;
  } cases[] = {
      {"success", "success", "success"},
      {"general-error", "general-error", "general-error"},
      {"error xmlns=\"" + ns + "\" extend=\"\" errorcode=\"0\" reason=\"refuse\"",
       "error xmlns=\"" + ns + "\" extend=\"\" errorcode=\"0\" reason=\"refuse\"", "error"},
      {"error xmlns=\"" + ns + "\" extend=\"\" errorcode=\"0\" reason=\"unauthorized\"",
       "error xmlns=\"" + ns + "\" extend=\"\" errorcode=\"0\" reason=\"unauthorized\"", "error"},
      {"error xmlns=\"" + ns + "\" extend=\"ViewerFrameClosed\" errorcode=\"0\" reason=\"\"",
       "error xmlns=\"" + ns + "\" extend=\"ViewerFrameClosed\" errorcode=\"0\" reason=\"\"",
       "error"},
      {"Token no found", "Token-no-found", "Token-no-found"},
      {"", "", ""},
      {"decline ", "decline-", "decline-"},
      {"9lives", "_9lives", "_9lives"},
      {"a b=c", "a-b-c", "a-b-c"},
      {"e x=\"<\"", "e-x----", "e-x----"},
      {"e x=\"1\" x=\"2\"", "e-x--1--x--2-", "e-x--1--x--2-"},
      {"e x=\"a&b\"", "e-x--a-b-", "e-x--a-b-"},
      {"e x=\"a&amp;b\"", "e x=\"a&amp;b\"", "e"},
      {"a/><evil/", "a---evil-", "a---evil-"},
      {"中文", "_------", "_------"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Example: a/><evil/ becomes a---evil-, so the string cannot close the element. The two
    // Chinese characters are six UTF-8 bytes, giving six dashes behind the underscore. 9lives
    // keeps its digit and gains the prefix.
    EXPECT_EQ(c.written, ReasonToElementText(c.reason));
    for (SignalingProtocol protocol : {SIGNALING_GINGLE, SIGNALING_JINGLE}) {
      XmlElements elems;
      WriteSessionTerminate(protocol, SessionTerminate(c.reason), &elems);
      // An empty reason produces no element at all, in either dialect.
      EXPECT_EQ(c.written.empty() ? 0u : 1u, elems.size());
      SessionMessage msg(protocol, ACTION_TYPE_TERMINATE, "1", "a@x/r");
      buzz::XmlElement iq(buzz::QN_IQ);
      WriteSessionMessage(msg, elems, &iq);
      const std::string text = iq.Str();
      // Gingle places the reason element straight in the session element as an empty tag, so its
      // written text appears verbatim.
      if (protocol == SIGNALING_GINGLE && !c.written.empty()) {
        EXPECT_NE(std::string::npos, text.find("<" + c.written + "/>")) << text;
      }
      // Whatever the reason, the stanza stays one well-formed element.
      std::unique_ptr<buzz::XmlElement> back(buzz::XmlElement::ForStr(text));
      ASSERT_TRUE(back) << text;
      SessionMessage in;
      ParseError error;
      ASSERT_TRUE(ParseSessionMessage(back.get(), &in, &error));
      SessionTerminate term;
      EXPECT_TRUE(ParseSessionTerminate(protocol, in.action_element, &term, &error));
      EXPECT_EQ(c.read, term.reason);
      // In Gingle, a kept start-tag keeps its namespace and attributes on the element, though the
      // reason reads back only as its name.
      if (c.read == "error" && protocol == SIGNALING_GINGLE) {
        const buzz::XmlElement* err = in.action_element->FirstElement();
        EXPECT_EQ(buzz::QName(ns, "error"), err->Name());
        EXPECT_EQ("0", err->Attr(buzz::QName("", "errorcode")));
      }
    }
  }
  // The Gingle detail is the name of the element inside the reason.
  auto stanza = Parse(Gingle("terminate", "<failed><timeout/></failed>"));
  SessionTerminate term;
  ParseSessionTerminate(SIGNALING_GINGLE, stanza->FirstElement(), &term, nullptr);
  EXPECT_EQ("failed", term.reason);
  EXPECT_EQ("timeout", term.reason_detail);
}

// A redirect target is the text after xmpp: in a redirect element under the error, in the Gingle
// or stanza namespace. The prefix need not start the text: see xmpp:c@x/r yields c@x/r. Text
// without the prefix, or another condition, is no redirect and leaves the target empty.
TEST(SessionRedirects, TargetAfterThePrefix) {
  const std::string stanza_ns(buzz::NS_STANZA);
  struct Case {
    std::string error_children;
    bool found;
    const char* target;
  } cases[] = {
      {"<redirect xmlns=\"" + std::string(NS_GINGLE) + "\">xmpp:b@x/other</redirect>", true,
       "b@x/other"},
      {"<redirect xmlns=\"" + stanza_ns + "\">see xmpp:c@x/r</redirect>", true, "c@x/r"},
      {"<redirect xmlns=\"" + stanza_ns + "\">c@x/r</redirect>", false, ""},
      {"<gone xmlns=\"" + stanza_ns + "\"/>", false, ""},
  };
  for (const Case& c : cases) {
    auto stanza = Parse("<iq xmlns=\"jabber:client\" type=\"error\"><error type=\"modify\">" +
                        c.error_children + "</error></iq>");
    SessionRedirect redirect;
    EXPECT_EQ(c.found, FindSessionRedirect(stanza.get(), &redirect)) << c.error_children;
    EXPECT_EQ(c.target, redirect.target);
  }
  // An error iq without an error child finds no redirect.
  auto no_error = Parse("<iq xmlns=\"jabber:client\" type=\"error\"/>");
  SessionRedirect redirect;
  EXPECT_FALSE(FindSessionRedirect(no_error.get(), &redirect));
}

// The string reader falls back to the default for a missing or empty attribute. The boolean reader
// gives true for True and 1, and false for on. The integer reader takes a leading number: 12ab is
// 12, letters give 0, the space before -7 is skipped, and an empty value gives the default.
TEST(SessionParsing, AttributeReadersAndCopies) {
  auto elem = Parse("<e xmlns=\"urn:e\" empty=\"\" t=\"True\" one=\"1\" zero=\"0\" f=\"false\" "
                    "on=\"on\" n=\"12ab\" letters=\"ab\" neg=\" -7\">text<a><b/></a>more<c/></e>");
  const buzz::QName kEmpty("", "empty"), kMissing("", "missing");
  EXPECT_EQ("d", GetXmlAttr(elem.get(), kEmpty, std::string("d")));
  EXPECT_EQ("d", GetXmlAttr(elem.get(), kMissing, "d"));
  struct BoolCase {
    const char* attr;
    bool def;
    bool expected;
  } bools[] = {{"t", false, true},  {"one", false, true}, {"zero", true, false},
               {"f", true, false},  {"on", true, false},  {"missing", true, true},
               {"empty", false, false}};
  for (const BoolCase& b : bools)
    EXPECT_EQ(b.expected, GetXmlAttr(elem.get(), buzz::QName("", b.attr), b.def)) << b.attr;
  struct IntCase {
    const char* attr;
    int expected;
  } ints[] = {{"n", 12}, {"letters", 0}, {"missing", 5}, {"neg", -7}, {"empty", 5}};
  for (const IntCase& i : ints)
    EXPECT_EQ(i.expected, GetXmlAttr(elem.get(), buzz::QName("", i.attr), 5)) << i.attr;

  std::string value = "unchanged";
  ParseError error;
  // An empty attribute counts as present and is written out. A missing one leaves the output
  // untouched and fills in the error text.
  EXPECT_TRUE(RequireXmlAttr(elem.get(), kEmpty, &value, &error));
  EXPECT_EQ("", value);
  value = "unchanged";
  EXPECT_FALSE(RequireXmlAttr(elem.get(), kMissing, &value, &error));
  EXPECT_EQ("unchanged", value);
  EXPECT_EQ("element 'urn:e:e' missing required attribute 'missing'", error.text);
  const buzz::XmlElement* child = elem.get();
  // A missing child sets the out pointer to null as well as failing.
  EXPECT_FALSE(RequireXmlChild(elem.get(), "description", &child, &error));
  EXPECT_EQ(nullptr, child);
  EXPECT_EQ("element 'urn:e:e' missing required child 'description", error.text);
  // BadParse returns false even when there is no error to fill.
  EXPECT_FALSE(BadParse("x", nullptr));

  buzz::XmlElement dest(buzz::QName("", "d"));
  // The copy includes element children with their subtrees and namespaces, but not text nodes.
  // CopyOfXmlChildren returns the top-level copies, which the caller must delete.
  CopyXmlChildren(elem.get(), &dest);
  ASSERT_NE(nullptr, dest.FirstElement());
  EXPECT_EQ(buzz::QName("urn:e", "a"), dest.FirstElement()->Name());
  EXPECT_EQ(buzz::QName("urn:e", "b"), dest.FirstElement()->FirstElement()->Name());
  EXPECT_EQ(buzz::QName("urn:e", "c"), dest.FirstElement()->NextElement()->Name());
  EXPECT_EQ(nullptr, dest.FirstElement()->NextElement()->NextElement());
  EXPECT_EQ(dest.FirstElement(), dest.FirstChild());  // the texts are not copied
  std::vector<buzz::XmlElement*> copies = CopyOfXmlChildren(elem.get());
  EXPECT_EQ(2u, copies.size());
  for (buzz::XmlElement* c : copies)
    delete c;
}

// Audio is first although video was added first, and one removal leaves no audio behind. On the
// description, the first content by type and overall is the first one added.
TEST(SessionDescriptions, GroupsAndContents) {
  ContentGroup group("BUNDLE");
  EXPECT_EQ(nullptr, group.FirstContentName());
  group.AddContentName("video");
  group.AddContentName("audio");
  group.AddContentName("audio");
  EXPECT_EQ("audio", *group.FirstContentName());
  EXPECT_TRUE(group.RemoveContentName("audio"));
  EXPECT_FALSE(group.RemoveContentName("audio"));

  SessionDescription desc;
  desc.AddContent("a", "urn:t", new TextDescription("1"));
  desc.AddContent("b", "urn:t", new TextDescription("2"));
  EXPECT_EQ("a", desc.FirstContentByType("urn:t")->name);
  EXPECT_EQ("a", desc.FirstContent()->name);
  EXPECT_TRUE(desc.RemoveContentByName("a"));
  // Removing a content freed its description, so only b's description remains counted.
  EXPECT_EQ(1, TextDescription::live);
  EXPECT_FALSE(desc.RemoveContentByName("a"));
  desc.AddGroup(ContentGroup("X"));
  desc.AddGroup(ContentGroup("X"));
  desc.AddGroup(ContentGroup("Y"));
  // After X was added twice and Y once, this one call leaves only Y.
  desc.RemoveGroupByName("X");
  ASSERT_EQ(1u, desc.groups().size());
  EXPECT_EQ("Y", desc.groups()[0].semantics());
  EXPECT_FALSE(desc.HasGroup("X"));

  // A default MessageError is a bad-request with empty text.
  MessageError error;
  EXPECT_EQ(buzz::QName(buzz::QN_STANZA_BAD_REQUEST), error.type);
  EXPECT_EQ("", error.text);
}

}  // namespace
}  // namespace cricket
