/*
 * Turns parser callbacks into an element tree. StartElement builds each element and links it under
 * current_, pushing the previous current_ onto parents_, and EndElement pops it back. Text goes to
 * the open element. An error discards the whole tree, and CreateElement hands the root to the
 * caller.
 */
#include "talk/xmllite/xmlbuilder.h"

#include <set>
#include <utility>

#include "talk/xmllite/xmlelement.h"

namespace buzz {

XmlBuilder::XmlBuilder() : current_(nullptr) {}

XmlBuilder::~XmlBuilder() {}

XmlElement* XmlBuilder::BuildElement(XmlParseContext* context,
                                     const char* name, const char** atts) {
  QName elementName(context->ResolveQName(name, false));
  if (elementName.IsEmpty())
    return nullptr;

  std::unique_ptr<XmlElement> result(new XmlElement(std::move(elementName)));
  // Expat rejects repeated names as written; two prefixes bound to one
  // namespace are caught here.
  std::set<QName> seen;
  // atts holds name and value pairs and ends at a null name. The unique_ptr frees the partly built
  // element on each early return.
  for (const char** att = atts; *att; att += 2) {
    QName attName(context->ResolveQName(att[0], true));
    if (attName.IsEmpty())
      return nullptr;
    if (!attName.Namespace().empty() && !seen.insert(attName).second)
      return nullptr;
    result->AppendAttr(std::move(attName), att[1]);
  }
  return result.release();
}

void XmlBuilder::StartElement(XmlParseContext* context, const char* name,
                              const char** atts) {
  XmlElement* element = BuildElement(context, name, atts);
  if (element == nullptr) {
    context->RaiseError(XML_ERROR_SYNTAX);
    return;
  }
  if (current_) {
    current_->AddElement(element);
    parents_.push_back(current_);
  } else {
    root_.reset(element);
    // The root's parent entry is null, so closing the root leaves current_ null and any later text
    // is dropped.
    parents_.push_back(nullptr);
  }
  current_ = element;
}

void XmlBuilder::EndElement(XmlParseContext* /*context*/,
                            const char* /*name*/) {
  // Guards against an end event that arrives after Reset has emptied the stack.
  if (parents_.empty())
    return;
  current_ = parents_.back();
  parents_.pop_back();
}

void XmlBuilder::CharacterData(XmlParseContext* /*context*/, const char* text,
                               int len) {
  if (current_)
    current_->AddParsedText(text, len);
}

void XmlBuilder::Error(XmlParseContext* /*context*/, XML_Error /*errorCode*/) {
  Reset();
}

XmlElement* XmlBuilder::CreateElement() { return root_.release(); }

XmlElement* XmlBuilder::BuiltElement() { return root_.get(); }

void XmlBuilder::Reset() {
  root_.reset();
  current_ = nullptr;
  parents_.clear();
}

}  // namespace buzz
