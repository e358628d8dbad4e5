#include "talk/xmllite/xmlprinter.h"

#include <utility>
#include <vector>

#include "talk/xmllite/xmlconstants.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmllite/xmlnsstack.h"

namespace buzz {

void XmlPrinter::PrintXml(std::ostream* out, const XmlElement* element) {
  XmlnsStack ns_stack;
  PrintXml(out, element, &ns_stack);
}

void XmlPrinter::PrintXml(std::ostream* out, const XmlElement* element,
                          XmlnsStack* ns_stack) {
  XmlPrinterImpl printer(out, ns_stack);
  printer.PrintElement(element);
}

XmlPrinterImpl::XmlPrinterImpl(std::ostream* out, XmlnsStack* ns_stack)
    : pout_(out), xmlnsStack_(ns_stack) {}

void XmlPrinterImpl::PrintElement(const XmlElement* element) {
  xmlnsStack_->PushFrame();

  // The element's own declarations are in scope for its name and attributes.
  for (const XmlAttr* attr = element->FirstAttr(); attr;
       attr = attr->NextAttr()) {
    if (attr->Name() == QN_XMLNS)
      xmlnsStack_->AddXmlns(STR_EMPTY, attr->Value());
    else if (attr->Name().Namespace() == NS_XMLNS)
      xmlnsStack_->AddXmlns(attr->Name().LocalPart(), attr->Value());
  }

  std::vector<std::pair<std::string, std::string> > newDecls;
  std::pair<std::string, bool> prefix =
      xmlnsStack_->AddNewPrefix(element->Name().Namespace(), false);
  if (prefix.second)
    newDecls.push_back(std::make_pair(prefix.first, element->Name().Namespace()));
  for (const XmlAttr* attr = element->FirstAttr(); attr;
       attr = attr->NextAttr()) {
    prefix = xmlnsStack_->AddNewPrefix(attr->Name().Namespace(), true);
    if (prefix.second)
      newDecls.push_back(std::make_pair(prefix.first, attr->Name().Namespace()));
  }

  std::ostream& out = *pout_;
  // The children pop their own frames, so the closing tag needs the same text.
  const std::string qname = xmlnsStack_->FormatQName(element->Name(), false);
  out << '<' << qname;
  for (const XmlAttr* attr = element->FirstAttr(); attr;
       attr = attr->NextAttr()) {
    out << ' ';
    if (attr->Name().Namespace().empty())
      out << attr->Name().LocalPart();  // unprefixed: no look-up needed
    else
      out << xmlnsStack_->FormatQName(attr->Name(), true);
    out << "=\"";
    PrintQuotedValue(attr->Value());
    out << '"';
  }
  for (const auto& decl : newDecls) {
    // An element in no namespace below a default namespace undeclares the
    // default; a prefix cannot be bound to the empty namespace.
    if (decl.first.empty())
      out << " xmlns=\"";
    else
      out << " xmlns:" << decl.first << "=\"";
    // The URI may come from a received stanza: escape it like any value.
    PrintQuotedValue(decl.second);
    out << '"';
  }

  if (element->FirstChild()) {
    out << '>';
    for (const XmlChild* child = element->FirstChild(); child;
         child = child->NextChild()) {
      if (child->IsText()) {
        if (element->IsCDATA())
          PrintCDATAText(child->AsText()->Text());
        else
          PrintBodyText(child->AsText()->Text());
      } else {
        PrintElement(child->AsElement());
      }
    }
    out << "</" << qname << '>';
  } else {
    out << "/>";
  }

  xmlnsStack_->PopFrame();
}

void XmlPrinterImpl::PrintEscaped(const std::string& text,
                                  const char* specials) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t next = text.find_first_of(specials, pos);
    if (next == std::string::npos) {
      pout_->write(text.data() + pos, text.size() - pos);
      return;
    }
    pout_->write(text.data() + pos, next - pos);
    switch (text[next]) {
      case '<': *pout_ << "&lt;"; break;
      case '>': *pout_ << "&gt;"; break;
      case '&': *pout_ << "&amp;"; break;
      case '"': *pout_ << "&quot;"; break;
      // A parser normalises these (line ends everywhere, all three in
      // attribute values); references keep them as they are.
      case '\t': *pout_ << "&#9;"; break;
      case '\n': *pout_ << "&#10;"; break;
      case '\r': *pout_ << "&#13;"; break;
    }
    pos = next + 1;
  }
}

void XmlPrinterImpl::PrintQuotedValue(const std::string& text) {
  PrintEscaped(text, "<>&\"\t\n\r");
}

void XmlPrinterImpl::PrintBodyText(const std::string& text) {
  PrintEscaped(text, "<>&\r");
}

void XmlPrinterImpl::PrintCDATAText(const std::string& text) {
  // "]]>" would end the section early: close it after "]]" and reopen it
  // before ">".
  *pout_ << "<![CDATA[";
  size_t pos = 0;
  size_t marker;
  while ((marker = text.find("]]>", pos)) != std::string::npos) {
    pout_->write(text.data() + pos, marker + 2 - pos);
    *pout_ << "]]><![CDATA[";
    pos = marker + 2;
  }
  pout_->write(text.data() + pos, text.size() - pos);
  *pout_ << "]]>";
}

}  // namespace buzz
