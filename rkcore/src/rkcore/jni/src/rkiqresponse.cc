/*
 * Builds the answer iq as a tree on the stack and returns its text.
 */
#include "rkcore/src/rkcore/jni/src/rkiqresponse.h"

#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

std::string ComposeRKIQ(const char* id, const char* to, const char* type,
                        const char* name, const char* ns,
                        const std::map<std::string, std::string>& attributes,
                        const std::map<std::string, std::string>& children) {
  // iq owns the elements added to it, so the whole tree is freed when iq leaves scope after Str().
  buzz::XmlElement iq(buzz::QN_IQ);
  iq.AddAttr(buzz::QN_ID, id != nullptr ? id : "");
  iq.AddAttr(buzz::QN_TYPE, type != nullptr ? type : "");
  // A null or empty `to` leaves the attribute out.
  if (to != nullptr && *to != '\0')
    iq.AddAttr(buzz::QN_TO, to);
  buzz::XmlElement* element = new buzz::XmlElement(buzz::QName(ns, name), true);
  for (const auto& a : attributes) {
    if (!a.first.empty())
      element->AddAttr(buzz::QName("", a.first), a.second);
  }
  for (const auto& c : children) {
    if (c.first.empty())
      continue;
    // Children share the element's namespace ns; an empty value leaves the child without text.
    buzz::XmlElement* child = new buzz::XmlElement(buzz::QName(ns, c.first));
    if (!c.second.empty())
      child->SetBodyText(c.second);
    element->AddElement(child);
  }
  iq.AddElement(element);
  return iq.Str();
}
