/*
 * Test helpers: a content parser that keeps a description element's body text in a counted
 * TextDescription, and a client that parses tunnel contents through such a parser and records the
 * sessions it sees created and destroyed. There is also a factory for fully populated candidates
 * whose name, address, port and protocol vary. The body text bad is refused by both parsing and
 * writing, so tests can reach the error paths.
 */
#include "talk/p2p/client/sessiontest_testutil.h"

#include "talk/base/socketaddress.h"
#include "talk/p2p/base/constants.h"
#include "talk/xmpp/constants.h"

namespace cricket {

// Starts at zero, and the fixture teardown expects it back at zero.
int TextDescription::live = 0;

bool TextContentParser::ParseContent(SignalingProtocol /*protocol*/,
                                     const buzz::XmlElement* elem,
                                     const ContentDescription** content, ParseError* error) {
  // On success, the caller owns the new description returned through content.
  if (elem->BodyText() == "bad")
    return BadParse("bad description", error);
  *content = new TextDescription(elem->BodyText());
  return true;
}

bool TextContentParser::WriteContent(SignalingProtocol /*protocol*/,
                                     const ContentDescription* content,
                                     buzz::XmlElement** elem, WriteError* error) {
  const TextDescription* text = static_cast<const TextDescription*>(content);
  if (text->text == "bad")
    return BadWrite("cannot write", error);
  *elem = new buzz::XmlElement(buzz::QName(ns_, LN_DESCRIPTION), true);
  (*elem)->SetBodyText(text->text);
  return true;
}

TestClient::TestClient() : parser_(NS_TUNNEL) {}

bool TestClient::ParseContent(SignalingProtocol protocol, const buzz::XmlElement* elem,
                              const ContentDescription** content, ParseError* error) {
  return parser_.ParseContent(protocol, elem, content, error);
}

bool TestClient::WriteContent(SignalingProtocol protocol, const ContentDescription* content,
                              buzz::XmlElement** elem, WriteError* error) {
  return parser_.WriteContent(protocol, content, elem, error);
}

// The two lists grow together, so received_flags[i] belongs to created[i].
void TestClient::OnSessionCreate(Session* session, bool received_initiate) {
  created.push_back(session);
  received_flags.push_back(received_initiate);
}

void TestClient::OnSessionDestroy(Session* session) {
  destroyed.push_back(session);
}

// Fills the fields the transport writers read, with fixed values for everything except name,
// address and protocol.
Candidate MakeTestCandidate(const std::string& name, const std::string& ip, int port,
                            const std::string& protocol) {
  Candidate c;
  c.set_name(name);
  c.set_address(talk_base::SocketAddress(ip, port));
  c.set_protocol(protocol);
  c.set_username("abcdEFGH12345678");
  c.set_password("pass");
  c.set_preference(1.0f);
  c.set_type("local");
  c.set_network_name("lo");
  c.set_generation(0);
  return c;
}

}  // namespace cricket
