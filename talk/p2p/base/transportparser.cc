/*
 * Reads and writes the candidate elements of the legacy p2p transport. ParseCandidates walks the
 * direct children of an element, hands each candidate element to ParseCandidate, and descends into
 * a transport element only when its first child is a candidate. ParseCandidate checks that every
 * required attribute is present, reads the address through ParseAddress, fills the candidate and
 * checks the username last. WriteCandidates allocates one element per candidate and fills it
 * through WriteCandidate, which writes the seven required attributes in a fixed order and the
 * optional ones only when they are non-empty.
 */
#include "talk/p2p/base/transportparser.h"

#include <climits>
#include <sstream>

#include "talk/base/base64.h"
#include "talk/p2p/base/constants.h"
#include "talk/xmpp/constants.h"

namespace cricket {

namespace {

// Longer usernames are refused: a port's fragment has 16 characters.
const size_t kMaxUsernameLength = 16;

}  // namespace

bool TransportParser::ParseAddress(const buzz::XmlElement* elem,
                                   const buzz::QName& address_name,
                                   const buzz::QName& port_name,
                                   talk_base::SocketAddress* address,
                                   ParseError* error) {
  if (!elem->HasAttr(address_name))
    return BadParse("address does not have " + address_name.LocalPart(),
                    error);
  if (!elem->HasAttr(port_name))
    return BadParse("address does not have " + port_name.LocalPart(), error);

  std::istringstream ist(elem->Attr(port_name));
  long long port = 0;
  // A text without a leading number reads as port 0; a number too large
  // even for the extraction (which then holds the limit) is out of range.
  if (!(ist >> port) && port != LLONG_MAX && port != LLONG_MIN) port = 0;
  // For example, "443abc" reads 443 and stops at the letters, "abc" fails and becomes 0, "-1"
  // reads -1 and is refused here, and a 23-digit number fails at LLONG_MAX and is refused as well.
  if (port < 0 || port > 65535)
    return BadParse("candidate has invalid port", error);

  address->SetIP(elem->Attr(address_name));
  // The cast cannot lose bits, because the range check above has already bounded the port to
  // 0..65535.
  address->SetPort(static_cast<int>(port));
  return true;
}

bool P2PTransportParser::ParseCandidates(SignalingProtocol protocol,
                                         const buzz::XmlElement* elem,
                                         std::vector<Candidate>* candidates,
                                         ParseError* error) {
  // Only direct children are examined: unknown elements are skipped, and so are candidates wrapped
  // in anything other than a transport element.
  for (const buzz::XmlElement* child = elem->FirstElement(); child;
       child = child->NextElement()) {
    const std::string& local = child->Name().LocalPart();
    if (local == LN_CANDIDATE) {
      Candidate candidate;
      if (!ParseCandidate(child, &candidate, error)) return false;
      candidates->push_back(candidate);
    } else if (local == LN_TRANSPORT) {
      const buzz::XmlElement* first = child->FirstElement();
      // A transport element whose first child is something else, or which has no child, is skipped
      // entirely, even if candidates follow. Recursion appends to the same vector, so a failure
      // inside leaves the candidates appended before it.
      if (first && first->Name().LocalPart() == LN_CANDIDATE) {
        if (!ParseCandidates(protocol, child, candidates, error)) return false;
      }
    }
  }
  return true;
}

bool P2PTransportParser::ParseCandidate(const buzz::XmlElement* elem,
                                        Candidate* candidate,
                                        ParseError* error) {
  // Presence is checked before anything is written, so a missing attribute, like a bad port,
  // leaves the candidate untouched.
  if (!elem->HasAttr(buzz::QN_NAME) || !elem->HasAttr(QN_ADDRESS) ||
      !elem->HasAttr(QN_PORT) || !elem->HasAttr(QN_USERNAME) ||
      !elem->HasAttr(QN_PREFERENCE) || !elem->HasAttr(QN_PROTOCOL) ||
      !elem->HasAttr(QN_GENERATION)) {
    return BadParse("candidate missing required attribute", error);
  }

  talk_base::SocketAddress address;
  if (!ParseAddress(elem, QN_ADDRESS, QN_PORT, &address, error)) return false;

  candidate->set_name(elem->Attr(buzz::QN_NAME));
  candidate->set_address(address);
  candidate->set_username(elem->Attr(QN_USERNAME));
  // Preference and generation go through their text setters, which the tests show read a leading
  // number and keep the old value when there is none.
  candidate->set_preference_str(elem->Attr(QN_PREFERENCE));
  candidate->set_protocol(elem->Attr(QN_PROTOCOL));
  candidate->set_generation_str(elem->Attr(QN_GENERATION));
  if (elem->HasAttr(QN_PASSWORD))
    candidate->set_password(elem->Attr(QN_PASSWORD));
  if (elem->HasAttr(buzz::QN_TYPE)) candidate->set_type(elem->Attr(buzz::QN_TYPE));
  if (elem->HasAttr(QN_NETWORK))
    candidate->set_network_name(elem->Attr(QN_NETWORK));

  // The username is checked only after every field is set, so a too-long or non-base64 username
  // returns false with the candidate already filled.
  return VerifyUsernameFormat(candidate->username(), error);
}

bool P2PTransportParser::VerifyUsernameFormat(const std::string& username,
                                              ParseError* error) {
  // An empty username passes the length test, and the tests expect it to parse.
  if (username.size() > kMaxUsernameLength)
    return BadParse("candidate username is too long", error);
  if (!talk_base::Base64::IsBase64Encoded(username))
    return BadParse("candidate username has non-base64 encoded characters",
                    error);
  return true;
}

bool P2PTransportParser::WriteCandidates(
    SignalingProtocol protocol, const std::vector<Candidate>& candidates,
    std::vector<buzz::XmlElement*>* elems, WriteError* error) {
  for (const Candidate& candidate : candidates) {
    // Each element is allocated here and handed to the caller through elems. The result of
    // WriteCandidate is ignored because it returns true in every case.
    buzz::XmlElement* elem = new buzz::XmlElement(GetCandidateQName(protocol));
    WriteCandidate(candidate, elem, error);
    elems->push_back(elem);
  }
  return true;
}

bool P2PTransportParser::WriteCandidate(const Candidate& candidate,
                                        buzz::XmlElement* elem,
                                        WriteError* /*error*/) {
  // Attributes are appended in this order, and the tests check that order: the seven required
  // ones, then password, type and network.
  elem->SetAttr(buzz::QN_NAME, candidate.name());
  elem->SetAttr(QN_ADDRESS, candidate.address().IPAsString());
  elem->SetAttr(QN_PORT, candidate.address().PortAsString());
  elem->SetAttr(QN_PREFERENCE, candidate.preference_str());
  elem->SetAttr(QN_USERNAME, candidate.username());
  elem->SetAttr(QN_PROTOCOL, candidate.protocol());
  elem->SetAttr(QN_GENERATION, candidate.generation_str());
  // Empty optional values are omitted rather than written as empty attributes, so on reading, the
  // HasAttr checks leave the defaults in place.
  if (!candidate.password().empty())
    elem->SetAttr(QN_PASSWORD, candidate.password());
  if (!candidate.type().empty()) elem->SetAttr(buzz::QN_TYPE, candidate.type());
  if (!candidate.network_name().empty())
    elem->SetAttr(QN_NETWORK, candidate.network_name());
  return true;
}

}  // namespace cricket
