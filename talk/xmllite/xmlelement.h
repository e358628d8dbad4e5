#pragma once

#include <string>
#include <utility>

#include "talk/xmllite/qname.h"

// The XML element tree of every stanza and description. Plain single-threaded
// data: one thread at a time builds, reads and frees a tree; handing a tree to
// another thread hands over its ownership. An element owns its attributes and
// all its children; every operation below that takes a node pointer takes
// ownership of it.
namespace buzz {

class XmlElement;
class XmlText;

// Common base of text and element nodes. A node does not own its sibling.
class XmlChild {
 public:
  XmlChild() : next_child_(nullptr) {}
  virtual ~XmlChild() {}

  bool IsText() const { return IsTextImpl(); }
  XmlElement* AsElement() { return AsElementImpl(); }
  const XmlElement* AsElement() const { return AsElementImpl(); }
  XmlText* AsText() { return AsTextImpl(); }
  const XmlText* AsText() const { return AsTextImpl(); }
  XmlChild* NextChild() { return next_child_; }
  const XmlChild* NextChild() const { return next_child_; }

 protected:
  virtual bool IsTextImpl() const = 0;
  virtual XmlElement* AsElementImpl() const = 0;
  virtual XmlText* AsTextImpl() const = 0;

 private:
  friend class XmlElement;
  XmlChild* next_child_;

  XmlChild(const XmlChild&) = delete;
  XmlChild& operator=(const XmlChild&) = delete;
};

// A text node: raw characters, unescaped; may hold any bytes, NUL included.
class XmlText : public XmlChild {
 public:
  explicit XmlText(const std::string& text) : text_(text) {}
  XmlText(const char* data, size_t len) : text_(data, len) {}
  // The copy starts without a sibling.
  explicit XmlText(const XmlText& other) : XmlChild(), text_(other.text_) {}

  const std::string& Text() const { return text_; }
  void SetText(const std::string& text) { text_ = text; }
  void AddText(const std::string& text) { text_ += text; }
  void AddParsedText(const char* data, int len) { text_.append(data, len); }

 protected:
  bool IsTextImpl() const override { return true; }
  XmlElement* AsElementImpl() const override { return nullptr; }
  XmlText* AsTextImpl() const override { return const_cast<XmlText*>(this); }

 private:
  std::string text_;
};

// One attribute; created and destroyed only by its element.
class XmlAttr {
 public:
  const QName& Name() const { return name_; }
  const std::string& Value() const { return value_; }
  XmlAttr* NextAttr() const { return next_attr_; }

 private:
  friend class XmlElement;
  XmlAttr(const QName& name, const std::string& value)
      : next_attr_(nullptr), name_(name), value_(value) {}
  // The builder's: the resolved name is moved in and the value copied once,
  // straight from the parser's text.
  XmlAttr(QName&& name, const char* value)
      : next_attr_(nullptr), name_(std::move(name)), value_(value) {}
  explicit XmlAttr(const XmlAttr& other)
      : next_attr_(nullptr), name_(other.name_), value_(other.value_) {}
  XmlAttr& operator=(const XmlAttr&) = delete;

  XmlAttr* next_attr_;
  QName name_;
  std::string value_;
};

class XmlElement : public XmlChild {
 public:
  explicit XmlElement(const QName& name);
  // A name built for the element (the parser's) is moved in, not copied.
  explicit XmlElement(QName&& name);
  // With `useDefaultNs` the element carries an "xmlns" attribute holding its
  // own namespace, so that it prints as that namespace's default declaration.
  XmlElement(const QName& name, bool useDefaultNs);
  // Deep copy: attributes, children and the CDATA flag; shares no node.
  XmlElement(const XmlElement& other);
  XmlElement& operator=(const XmlElement&) = delete;
  ~XmlElement() override;

  // Printed as XML text with an empty namespace stack.
  std::string Str() const;
  // Parses one complete document; the caller owns the result. Null when the
  // text does not parse or holds no element.
  static XmlElement* ForStr(const std::string& str);

  const QName& Name() const { return name_; }

  XmlAttr* FirstAttr() { return first_attr_; }
  const XmlAttr* FirstAttr() const { return first_attr_; }
  // The value of the first attribute with that name, else "".
  const std::string& Attr(const StaticQName& name) const;
  const std::string& Attr(const QName& name) const;
  bool HasAttr(const StaticQName& name) const;
  bool HasAttr(const QName& name) const;

  XmlChild* FirstChild() { return first_child_; }
  const XmlChild* FirstChild() const { return first_child_; }
  XmlElement* FirstElement();
  const XmlElement* FirstElement() const;
  XmlElement* NextElement();
  const XmlElement* NextElement() const;
  XmlElement* FirstNamed(const QName& name);
  const XmlElement* FirstNamed(const QName& name) const;
  XmlElement* FirstNamed(const StaticQName& name);
  const XmlElement* FirstNamed(const StaticQName& name) const;
  XmlElement* NextNamed(const QName& name);
  const XmlElement* NextNamed(const QName& name) const;
  XmlElement* NextNamed(const StaticQName& name);
  const XmlElement* NextNamed(const StaticQName& name) const;
  XmlElement* FirstWithNamespace(const std::string& ns);
  XmlElement* NextWithNamespace(const std::string& ns);
  // The name of the first child element, or an empty name.
  QName FirstElementName() const;
  // The text when the only child is one text node, else "".
  const std::string& BodyText() const;
  const std::string& TextNamed(const QName& name) const;
  bool IsCDATA() const { return cdata_; }

  // Replaces the first attribute of that name, or appends one.
  void SetAttr(const QName& name, const std::string& value);
  // Appends; the element must not already have an attribute of that name
  // (asserted; the attribute is appended all the same).
  void AddAttr(const QName& name, const std::string& value);
  void AddAttr(const QName& name, const std::string& value, int depth);
  void ClearAttr(const QName& name);
  void ClearAttributes();

  // Takes ownership; null is ignored.
  void AddElement(XmlElement* child);
  void AddElement(XmlElement* child, int depth);
  // Appending text merges it into a trailing text child.
  void AddText(const std::string& text);
  void AddText(const std::string& text, int depth);
  void AddParsedText(const char* data, int len);
  // Sets the CDATA flag: every text child then prints as a CDATA section.
  void AddCDATAText(const char* data, int len);
  void SetBodyText(const std::string& text);
  XmlElement* FindOrAddNamedChild(const QName& name);
  // Links `child` after `predecessor` (at the front when null); takes ownership.
  void InsertChildAfter(XmlChild* predecessor, XmlChild* child);
  // Deletes the child after `predecessor` (the first when null); it must exist.
  void RemoveChildAfter(XmlChild* predecessor);
  void ClearNamedChildren(const QName& name);
  void ClearChildren();

 protected:
  bool IsTextImpl() const override { return false; }
  XmlElement* AsElementImpl() const override {
    return const_cast<XmlElement*>(this);
  }
  XmlText* AsTextImpl() const override { return nullptr; }

 private:
  // The depth overloads step this many times into the last child, which the
  // callers guarantee is an element at every level.
  XmlElement* DescendLast(int depth);
  void AddChild(XmlChild* child);
  // AddAttr without the duplicate scan, for the builder, whose input cannot
  // hold duplicates (expat and the builder reject them); the scan would make
  // a hostile element with many attributes cost quadratic time.
  friend class XmlBuilder;
  void AppendAttr(const QName& name, const std::string& value);
  void AppendAttr(QName&& name, const char* value);
  void LinkAttr(XmlAttr* attr);

  QName name_;
  XmlAttr* first_attr_;
  XmlAttr* last_attr_;
  XmlChild* first_child_;
  XmlChild* last_child_;
  bool cdata_;
};

}  // namespace buzz
