/*
 * Implements the element tree. Each element owns a singly linked list of attributes and another of
 * children, each child being text or an element. Both lists keep first and last pointers, so
 * appends take constant time, while lookups scan from the head. The destructor frees both lists,
 * and child elements free their own subtrees. Str prints through XmlPrinter and ForStr parses
 * through XmlBuilder. The depth overloads act on the element reached by following last children.
 */
#include "talk/xmllite/xmlelement.h"

#include <sstream>

#include "talk/base/common.h"
#include "talk/xmllite/xmlbuilder.h"
#include "talk/xmllite/xmlconstants.h"
#include "talk/xmllite/xmlparser.h"
#include "talk/xmllite/xmlprinter.h"

namespace buzz {

namespace {

// Allocated once and never freed, so the reference that lookups return for a missing value stays
// valid even during static destruction.
const std::string& EmptyString() {
  static const std::string* empty = new std::string();
  return *empty;
}

}  // namespace

// Copies the name and delegates to the moving constructor, so member setup lives in one place.
XmlElement::XmlElement(const QName& name) : XmlElement(QName(name)) {}

XmlElement::XmlElement(QName&& name)
    : name_(std::move(name)),
      first_attr_(nullptr),
      last_attr_(nullptr),
      first_child_(nullptr),
      last_child_(nullptr),
      cdata_(false) {}

XmlElement::XmlElement(const QName& name, bool useDefaultNs)
    : XmlElement(name) {
  if (useDefaultNs)
    AddAttr(QN_XMLNS, name.Namespace());
}

// Makes a deep copy: attributes and children are cloned, never shared, and the copy starts out
// unlinked from any parent.
XmlElement::XmlElement(const XmlElement& other)
    : XmlChild(),
      name_(other.name_),
      first_attr_(nullptr),
      last_attr_(nullptr),
      first_child_(nullptr),
      last_child_(nullptr),
      cdata_(false) {
  // LinkAttr keeps the source's attribute order and skips AddAttr's duplicate assertion.
  for (const XmlAttr* attr = other.first_attr_; attr; attr = attr->next_attr_)
    LinkAttr(new XmlAttr(*attr));
  for (const XmlChild* child = other.first_child_; child;
       child = child->next_child_) {
    // Element children are copied by recursion, one call level per level of nesting.
    if (child->IsText())
      AddChild(new XmlText(*child->AsText()));
    else
      AddChild(new XmlElement(*child->AsElement()));
  }
  cdata_ = other.cdata_;
}

XmlElement::~XmlElement() {
  ClearAttributes();
  ClearChildren();
}

std::string XmlElement::Str() const {
  std::stringstream ss;
  XmlPrinter::PrintXml(&ss, this);
  return ss.str();
}

// Returns the builder's root, which the caller then owns, or null when no element was started or
// the builder's Error handler discarded it.
XmlElement* XmlElement::ForStr(const std::string& str) {
  XmlBuilder builder;
  XmlParser::ParseXml(&builder, str);
  return builder.CreateElement();
}

// Returns the first match in list order. A missing attribute and an empty value both give an empty
// string, so HasAttr is needed to tell them apart.
const std::string& XmlElement::Attr(const StaticQName& name) const {
  for (const XmlAttr* attr = first_attr_; attr; attr = attr->next_attr_) {
    if (attr->name_ == name)
      return attr->value_;
  }
  return EmptyString();
}

const std::string& XmlElement::Attr(const QName& name) const {
  for (const XmlAttr* attr = first_attr_; attr; attr = attr->next_attr_) {
    if (attr->name_ == name)
      return attr->value_;
  }
  return EmptyString();
}

bool XmlElement::HasAttr(const StaticQName& name) const {
  for (const XmlAttr* attr = first_attr_; attr; attr = attr->next_attr_) {
    if (attr->name_ == name)
      return true;
  }
  return false;
}

bool XmlElement::HasAttr(const QName& name) const {
  for (const XmlAttr* attr = first_attr_; attr; attr = attr->next_attr_) {
    if (attr->name_ == name)
      return true;
  }
  return false;
}

XmlElement* XmlElement::FirstElement() {
  for (XmlChild* child = first_child_; child; child = child->next_child_) {
    if (!child->IsText())
      return child->AsElement();
  }
  return nullptr;
}

const XmlElement* XmlElement::FirstElement() const {
  // The const forms cast away const to share the search, which changes nothing.
  return const_cast<XmlElement*>(this)->FirstElement();
}

XmlElement* XmlElement::NextElement() {
  // Starts at this element's next sibling, so it walks the parent's child list rather than this
  // element's own children.
  for (XmlChild* child = NextChild(); child; child = child->next_child_) {
    if (!child->IsText())
      return child->AsElement();
  }
  return nullptr;
}

const XmlElement* XmlElement::NextElement() const {
  return const_cast<XmlElement*>(this)->NextElement();
}

XmlElement* XmlElement::FirstNamed(const QName& name) {
  for (XmlChild* child = first_child_; child; child = child->next_child_) {
    if (!child->IsText() && child->AsElement()->name_ == name)
      return child->AsElement();
  }
  return nullptr;
}

const XmlElement* XmlElement::FirstNamed(const QName& name) const {
  return const_cast<XmlElement*>(this)->FirstNamed(name);
}

XmlElement* XmlElement::FirstNamed(const StaticQName& name) {
  for (XmlChild* child = first_child_; child; child = child->next_child_) {
    if (!child->IsText() && child->AsElement()->name_ == name)
      return child->AsElement();
  }
  return nullptr;
}

const XmlElement* XmlElement::FirstNamed(const StaticQName& name) const {
  return const_cast<XmlElement*>(this)->FirstNamed(name);
}

XmlElement* XmlElement::NextNamed(const QName& name) {
  for (XmlChild* child = NextChild(); child; child = child->next_child_) {
    if (!child->IsText() && child->AsElement()->name_ == name)
      return child->AsElement();
  }
  return nullptr;
}

const XmlElement* XmlElement::NextNamed(const QName& name) const {
  return const_cast<XmlElement*>(this)->NextNamed(name);
}

XmlElement* XmlElement::NextNamed(const StaticQName& name) {
  for (XmlChild* child = NextChild(); child; child = child->next_child_) {
    if (!child->IsText() && child->AsElement()->name_ == name)
      return child->AsElement();
  }
  return nullptr;
}

const XmlElement* XmlElement::NextNamed(const StaticQName& name) const {
  return const_cast<XmlElement*>(this)->NextNamed(name);
}

// Matches on the namespace alone, whatever the local part is.
XmlElement* XmlElement::FirstWithNamespace(const std::string& ns) {
  for (XmlChild* child = first_child_; child; child = child->next_child_) {
    if (!child->IsText() && child->AsElement()->name_.Namespace() == ns)
      return child->AsElement();
  }
  return nullptr;
}

XmlElement* XmlElement::NextWithNamespace(const std::string& ns) {
  for (XmlChild* child = NextChild(); child; child = child->next_child_) {
    if (!child->IsText() && child->AsElement()->name_.Namespace() == ns)
      return child->AsElement();
  }
  return nullptr;
}

QName XmlElement::FirstElementName() const {
  const XmlElement* element = FirstElement();
  return element ? element->name_ : QName();
}

const std::string& XmlElement::BodyText() const {
  // Returns text only when the sole child is text: mixed content such as <a>hi<b/></a> yields an
  // empty string.
  if (first_child_ && first_child_ == last_child_ && first_child_->IsText())
    return first_child_->AsText()->Text();
  return EmptyString();
}

const std::string& XmlElement::TextNamed(const QName& name) const {
  const XmlElement* element = FirstNamed(name);
  return element ? element->BodyText() : EmptyString();
}

// Replaces the value of the first attribute with this name, or appends a new attribute at the end
// if there is none.
void XmlElement::SetAttr(const QName& name, const std::string& value) {
  for (XmlAttr* attr = first_attr_; attr; attr = attr->next_attr_) {
    if (attr->name_ == name) {
      attr->value_ = value;
      return;
    }
  }
  AddAttr(name, value);
}

void XmlElement::AddAttr(const QName& name, const std::string& value) {
  // AddAttr insists that the name is new. AppendAttr, which the builder uses after its own
  // duplicate check, does not check.
  ASSERT(!HasAttr(name));
  AppendAttr(name, value);
}

void XmlElement::AppendAttr(const QName& name, const std::string& value) {
  LinkAttr(new XmlAttr(name, value));
}

void XmlElement::AppendAttr(QName&& name, const char* value) {
  LinkAttr(new XmlAttr(std::move(name), value));
}

void XmlElement::LinkAttr(XmlAttr* attr) {
  if (last_attr_)
    last_attr_->next_attr_ = attr;
  else
    first_attr_ = attr;
  last_attr_ = attr;
}

void XmlElement::AddAttr(const QName& name, const std::string& value,
                         int depth) {
  // Adds to the element that DescendLast(depth) reaches, for example the newest grandchild when
  // depth is 2.
  DescendLast(depth)->AddAttr(name, value);
}

// Removes only the first match, and moves last_attr_ back when that match was the tail.
void XmlElement::ClearAttr(const QName& name) {
  XmlAttr* previous = nullptr;
  for (XmlAttr* attr = first_attr_; attr; attr = attr->next_attr_) {
    if (attr->name_ == name) {
      if (previous)
        previous->next_attr_ = attr->next_attr_;
      else
        first_attr_ = attr->next_attr_;
      if (last_attr_ == attr)
        last_attr_ = previous;
      delete attr;
      return;
    }
    previous = attr;
  }
}

void XmlElement::ClearAttributes() {
  XmlAttr* attr = first_attr_;
  while (attr) {
    XmlAttr* next = attr->next_attr_;
    delete attr;
    attr = next;
  }
  first_attr_ = last_attr_ = nullptr;
}

void XmlElement::AddChild(XmlChild* child) {
  // Clearing the link first makes the new child end the list even if it came from another list.
  // The element now owns it.
  child->next_child_ = nullptr;
  if (last_child_)
    last_child_->next_child_ = child;
  else
    first_child_ = child;
  last_child_ = child;
}

void XmlElement::AddElement(XmlElement* child) {
  // A null child is ignored, so the result of a failed build can be passed straight in.
  if (child == nullptr)
    return;
  AddChild(child);
}

void XmlElement::AddElement(XmlElement* child, int depth) {
  DescendLast(depth)->AddElement(child);
}

void XmlElement::AddText(const std::string& text) {
  if (text.empty())
    return;
  // Adjacent text is merged into one node, so AddText("a") followed by AddText("b") leaves a
  // single child "ab" that BodyText can return. Empty text adds nothing.
  if (last_child_ && last_child_->IsText())
    last_child_->AsText()->AddText(text);
  else
    AddChild(new XmlText(text));
}

void XmlElement::AddText(const std::string& text, int depth) {
  DescendLast(depth)->AddText(text);
}

void XmlElement::AddParsedText(const char* data, int len) {
  // Parser text merges the same way. Zero or negative lengths add nothing.
  if (len <= 0)
    return;
  if (last_child_ && last_child_->IsText())
    last_child_->AsText()->AddParsedText(data, len);
  else
    AddChild(new XmlText(data, static_cast<size_t>(len)));
}

void XmlElement::AddCDATAText(const char* data, int len) {
  // Marks the whole element as CDATA. The text still merges with any text node before it.
  cdata_ = true;
  AddParsedText(data, len);
}

void XmlElement::SetBodyText(const std::string& text) {
  // Empty text removes every child, elements included.
  if (text.empty()) {
    ClearChildren();
    return;
  }
  // A single text child is reused in place. Anything else is cleared and replaced by one text
  // node.
  if (first_child_ && first_child_ == last_child_ && first_child_->IsText()) {
    first_child_->AsText()->SetText(text);
    return;
  }
  ClearChildren();
  AddChild(new XmlText(text));
}

XmlElement* XmlElement::FindOrAddNamedChild(const QName& name) {
  // Returns the first existing child with this name, and appends a new empty child only when there
  // is none.
  XmlElement* child = FirstNamed(name);
  if (child == nullptr) {
    child = new XmlElement(name);
    AddChild(child);
  }
  return child;
}

// A null predecessor inserts at the head; otherwise predecessor must already be a child of this
// element. last_child_ moves to the new node when that node ends the list.
void XmlElement::InsertChildAfter(XmlChild* predecessor, XmlChild* child) {
  if (predecessor == nullptr) {
    child->next_child_ = first_child_;
    first_child_ = child;
  } else {
    child->next_child_ = predecessor->next_child_;
    predecessor->next_child_ = child;
  }
  if (child->next_child_ == nullptr)
    last_child_ = child;
}

void XmlElement::RemoveChildAfter(XmlChild* predecessor) {
  // A null predecessor removes the first child. A child must follow the predecessor.
  XmlChild* child = predecessor ? predecessor->next_child_ : first_child_;
  XmlChild* next = child->next_child_;
  if (predecessor)
    predecessor->next_child_ = next;
  else
    first_child_ = next;
  if (last_child_ == child)
    last_child_ = predecessor;
  delete child;
}

void XmlElement::ClearNamedChildren(const QName& name) {
  XmlChild* predecessor = nullptr;
  XmlChild* child = first_child_;
  // predecessor advances only past children that are kept, so it stays the node before the current
  // one as matches are removed. next is saved before the delete.
  while (child) {
    XmlChild* next = child->next_child_;
    if (!child->IsText() && child->AsElement()->name_ == name)
      RemoveChildAfter(predecessor);
    else
      predecessor = child;
    child = next;
  }
}

void XmlElement::ClearChildren() {
  XmlChild* child = first_child_;
  while (child) {
    XmlChild* next = child->next_child_;
    delete child;
    child = next;
  }
  first_child_ = last_child_ = nullptr;
}

// Depth 0 is this element and depth 2 is the last child of its last child. Each step needs a last
// child that is an element.
XmlElement* XmlElement::DescendLast(int depth) {
  XmlElement* element = this;
  for (int i = 0; i < depth; ++i)
    element = element->last_child_->AsElement();
  return element;
}

}  // namespace buzz
