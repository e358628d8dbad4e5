#pragma once

#include <ostream>
#include <string>

namespace buzz {

class XmlElement;
class XmlnsStack;

// Writes element trees as XML text: no XML declaration, no indentation,
// values in double quotes. The tree holds resolved names only, so the printer
// declares the fewest prefixes that make every name resolve, reusing what is
// in scope and deriving new prefixes from the namespace ("cli" for
// "jabber:client" on an empty stack, which the application relies on).
class XmlPrinter {
 public:
  // With a fresh, empty namespace stack.
  static void PrintXml(std::ostream* out, const XmlElement* element);
  // Declarations already on `ns_stack` count as in scope; the stack is left
  // as it was found.
  static void PrintXml(std::ostream* out, const XmlElement* element,
                       XmlnsStack* ns_stack);
};

// The recursive writer behind XmlPrinter; lives for one PrintXml call.
class XmlPrinterImpl {
 public:
  XmlPrinterImpl(std::ostream* out, XmlnsStack* ns_stack);

  void PrintElement(const XmlElement* element);
  // Escapes < > & and the double quote.
  void PrintQuotedValue(const std::string& text);
  // Escapes < > &.
  void PrintBodyText(const std::string& text);
  // One CDATA section; a "]]>" inside the text is split across two sections
  // so the output stays well-formed.
  void PrintCDATAText(const std::string& text);

 private:
  void PrintEscaped(const std::string& text, const char* specials);

  std::ostream* pout_;
  XmlnsStack* xmlnsStack_;
};

}  // namespace buzz
