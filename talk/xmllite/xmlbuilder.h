#pragma once

#include <memory>
#include <vector>

#include "talk/xmllite/xmlparser.h"

namespace buzz {

class XmlElement;

// Builds one element tree from the parser's events. One thread at a time.
class XmlBuilder : public XmlParseHandler {
 public:
  XmlBuilder();
  ~XmlBuilder() override;

  // One element with its attributes and no children, or null when a name does
  // not resolve or two attributes share a namespace and local part. Namespace
  // declarations stay on it as ordinary attributes. The caller owns it.
  static XmlElement* BuildElement(XmlParseContext* context, const char* name,
                                  const char** atts);

  void StartElement(XmlParseContext* context, const char* name,
                    const char** atts) override;
  void EndElement(XmlParseContext* context, const char* name) override;
  void CharacterData(XmlParseContext* context, const char* text,
                     int len) override;
  // Discards the partial tree.
  void Error(XmlParseContext* context, XML_Error errorCode) override;

  // Hands the built root to the caller; null when none was built or an error
  // discarded it.
  XmlElement* CreateElement();
  // The root, still owned by the builder.
  XmlElement* BuiltElement();
  void Reset();

 private:
  XmlElement* current_;  // inside root_'s tree
  std::unique_ptr<XmlElement> root_;
  // Per open element: the element that was current when it started.
  std::vector<XmlElement*> parents_;
};

}  // namespace buzz
