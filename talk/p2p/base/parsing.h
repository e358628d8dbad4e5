#pragma once

#include <string>
#include <vector>

#include "talk/xmllite/qname.h"
#include "talk/xmllite/xmlelement.h"

namespace cricket {

// The dialect of a session message, and of a session.
enum SignalingProtocol {
  SIGNALING_JINGLE = 0,
  SIGNALING_GINGLE = 1,
  SIGNALING_HYBRID = 2,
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

namespace cricket {

// Readers and writers of element trees for the session layer and the
// candidate parser. Stateless; any thread.

// The first child element whose local name is `name`, in any namespace.
const buzz::XmlElement* GetXmlChild(const buzz::XmlElement* parent, const std::string& name);
// As GetXmlChild; when there is none, false with "element '<parent>' missing
// required child '<name>" (no closing quote).
bool RequireXmlChild(const buzz::XmlElement* parent, const std::string& name,
                     const buzz::XmlElement** child, ParseError* error);
// True with the value (an empty one too) when the attribute is present.
bool RequireXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name, std::string* value,
                    ParseError* error);
// The value, or the default when it is empty or absent.
std::string GetXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name,
                       const std::string& def);
std::string GetXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name, const char* def);
// "true" or "1" in any case; empty or absent: the default.
bool GetXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name, bool def);
// The leading decimal number as atoi reads it; empty or absent: the default.
int GetXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name, int def);

void AddXmlAttrIfNonEmpty(buzz::XmlElement* elem, const buzz::QName& name,
                          const std::string& value);
// The parent takes the elements over.
void AddXmlChildren(buzz::XmlElement* parent, const std::vector<buzz::XmlElement*>& children);
// Appends deep copies of the source's child elements (not its texts).
void CopyXmlChildren(const buzz::XmlElement* source, buzz::XmlElement* dest);
// Deep copies of the source's child elements; the caller owns them.
std::vector<buzz::XmlElement*> CopyOfXmlChildren(const buzz::XmlElement* source);

}  // namespace cricket
