#pragma once

#include <string>
#include <vector>

#include "talk/base/socketaddress.h"
#include "talk/p2p/base/candidate.h"
#include "talk/p2p/base/parsing.h"
#include "talk/xmllite/qname.h"
#include "talk/xmllite/xmlelement.h"

namespace cricket {

// Reads and writes the candidates of one transport kind. Stateless; called
// on the signalling thread.
class TransportParser {
 public:
  // Appends the candidates among the children of `elem` to `candidates`;
  // false, with the error's text set, when one is malformed (those appended
  // before stay).
  virtual bool ParseCandidates(SignalingProtocol protocol,
                               const buzz::XmlElement* elem,
                               std::vector<Candidate>* candidates,
                               ParseError* error) = 0;
  // Appends one new element per candidate, in order; the caller owns them.
  virtual bool WriteCandidates(SignalingProtocol protocol,
                               const std::vector<Candidate>& candidates,
                               std::vector<buzz::XmlElement*>* elems,
                               WriteError* error) = 0;
  virtual ~TransportParser() {}

  // Reads an address from two attributes of `elem`: the address text (a
  // literal IP, or else a host name left unresolved) and the port, the
  // leading decimal number of its text (0 without one). A port outside
  // 0..65535 is refused ("candidate has invalid port") rather than cut to
  // 16 bits.
  bool ParseAddress(const buzz::XmlElement* elem,
                    const buzz::QName& address_name,
                    const buzz::QName& port_name,
                    talk_base::SocketAddress* address, ParseError* error);
};

// The candidates of the legacy p2p transport: `candidate` elements, directly
// or inside a `transport` element.
class P2PTransportParser : public TransportParser {
 public:
  // The protocol is not used: candidates are found by local name in any
  // namespace.
  bool ParseCandidates(SignalingProtocol protocol,
                       const buzz::XmlElement* elem,
                       std::vector<Candidate>* candidates,
                       ParseError* error) override;
  // Elements named by GetCandidateQName(protocol); never fails.
  bool WriteCandidates(SignalingProtocol protocol,
                       const std::vector<Candidate>& candidates,
                       std::vector<buzz::XmlElement*>* elems,
                       WriteError* error) override;

  bool ParseCandidate(const buzz::XmlElement* elem, Candidate* candidate,
                      ParseError* error);
  bool WriteCandidate(const Candidate& candidate, buzz::XmlElement* elem,
                      WriteError* error);
  // At most 16 characters, all of the base64 alphabet without "=".
  bool VerifyUsernameFormat(const std::string& username, ParseError* error);
};

}  // namespace cricket
