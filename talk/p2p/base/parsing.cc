/*
 * Helpers for the session parsers and writers: error reporting that returns false, a choice of
 * candidate element name by dialect, and child lookups, defaulted attribute reads and copies on
 * element trees. Each function works only on its arguments, and the parse helpers fill an optional
 * ParseError and return false, so a step can end with return RequireXmlAttr(...).
 */
#include "talk/p2p/base/parsing.h"

#include <ctype.h>
#include <stdlib.h>

#include "talk/p2p/base/constants.h"

namespace cricket {

// Only the text is set and extra_element is left as it is; a null error just makes the failure
// silent.
bool BadParse(const std::string& text, ParseError* error) {
  if (error) error->SetText(text);
  return false;
}

bool BadWrite(const std::string& text, WriteError* error) {
  if (error) error->SetText(text);
  return false;
}

// SIGNALING_JINGLE and SIGNALING_HYBRID both fall through to the p2p candidate name.
const buzz::StaticQName& GetCandidateQName(SignalingProtocol protocol) {
  if (protocol == SIGNALING_GINGLE) return QN_GINGLE_CANDIDATE;
  return QN_GINGLE_P2P_CANDIDATE;
}

}  // namespace cricket

namespace cricket {

// Only the local part is compared, so a child in any namespace matches; with several matches the
// first in document order wins, and a childless parent gives null.
const buzz::XmlElement* GetXmlChild(const buzz::XmlElement* parent, const std::string& name) {
  for (const buzz::XmlElement* child = parent->FirstElement(); child;
       child = child->NextElement()) {
    if (child->Name().LocalPart() == name)
      return child;
  }
  return nullptr;
}

// *child is always written, so after a failure it is null.
bool RequireXmlChild(const buzz::XmlElement* parent, const std::string& name,
                     const buzz::XmlElement** child, ParseError* error) {
  *child = GetXmlChild(parent, name);
  if (!*child) {
    return BadParse("element '" + parent->Name().Merged() + "' missing required child '" + name,
                    error);
  }
  return true;
}

// HasAttr tells a present but empty attribute (true, value "") from an absent one; on failure
// *value is left untouched.
bool RequireXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name, std::string* value,
                    ParseError* error) {
  if (!elem->HasAttr(name)) {
    return BadParse("element '" + elem->Name().Merged() + "' missing required attribute '" +
                        name.Merged() + "'",
                    error);
  }
  *value = elem->Attr(name);
  return true;
}

std::string GetXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name,
                       const std::string& def) {
  const std::string& value = elem->Attr(name);
  // Attr gives an empty string both for an absent attribute and an empty one, so both yield def.
  return value.empty() ? def : value;
}

std::string GetXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name, const char* def) {
  return GetXmlAttr(elem, name, std::string(def ? def : ""));
}

bool GetXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name, bool def) {
  std::string value = elem->Attr(name);
  if (value.empty())
    return def;
  // Case is folded before comparing: "TRUE" gives true, while "yes" or "0" give false, not the
  // default.
  for (char& c : value)
    c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return value == "true" || value == "1";
}

int GetXmlAttr(const buzz::XmlElement* elem, const buzz::QName& name, int def) {
  const std::string& value = elem->Attr(name);
  if (value.empty())
    return def;
  // atoi stops at the first non-digit: "12ms" gives 12, and a value such as "abc" gives 0 rather
  // than def.
  return atoi(value.c_str());
}

void AddXmlAttrIfNonEmpty(buzz::XmlElement* elem, const buzz::QName& name,
                          const std::string& value) {
  if (!value.empty())
    elem->AddAttr(name, value);
}

void AddXmlChildren(buzz::XmlElement* parent, const std::vector<buzz::XmlElement*>& children) {
  for (buzz::XmlElement* child : children)
    parent->AddElement(child);
}

void CopyXmlChildren(const buzz::XmlElement* source, buzz::XmlElement* dest) {
  for (const buzz::XmlElement* child = source->FirstElement(); child;
       child = child->NextElement()) {
    dest->AddElement(new buzz::XmlElement(*child));
  }
}

std::vector<buzz::XmlElement*> CopyOfXmlChildren(const buzz::XmlElement* source) {
  std::vector<buzz::XmlElement*> copies;
  for (const buzz::XmlElement* child = source->FirstElement(); child;
       child = child->NextElement()) {
    copies.push_back(new buzz::XmlElement(*child));
  }
  return copies;
}

}  // namespace cricket
