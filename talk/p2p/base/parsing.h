#pragma once

#include <string>

#include "talk/xmllite/qname.h"
#include "talk/xmllite/xmlelement.h"

namespace cricket {

// The dialect of a session message, and of a session.
enum SignalingProtocol {
  PROTOCOL_JINGLE = 0,
  PROTOCOL_GINGLE = 1,
  PROTOCOL_HYBRID = 2,
};

// The failure of a parse step: a human-readable text and, optionally, an
// element describing it further, which the record owns.
struct ParseError {
  ParseError() : extra_element(nullptr) {}
  ~ParseError() { delete extra_element; }
  ParseError(const ParseError&) = delete;
  ParseError& operator=(const ParseError&) = delete;

  void SetText(const std::string& new_text) { text = new_text; }

  std::string text;
  buzz::XmlElement* extra_element;
};

// The failure of a write step.
struct WriteError {
  void SetText(const std::string& new_text) { text = new_text; }

  std::string text;
};

// Put the text into the error when one is given and return false, so that
// a step can return the result directly.
bool BadParse(const std::string& text, ParseError* error);
bool BadWrite(const std::string& text, WriteError* error);

// The candidate element's name in a session of the given dialect: the
// legacy session namespace for Gingle, the p2p transport one otherwise.
const buzz::StaticQName& GetCandidateQName(SignalingProtocol protocol);

}  // namespace cricket
