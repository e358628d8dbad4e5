#include "talk/xmpp/xmppstanzaparser.h"

#include <memory>

#include "talk/xmllite/xmlelement.h"

namespace buzz {

XmppStanzaParser::XmppStanzaParser(XmppStanzaParseHandler* psph)
    : psph_(psph), innerHandler_(this), parser_(&innerHandler_), depth_(0) {}

void XmppStanzaParser::Reset() {
  parser_.Reset();
  depth_ = 0;
  builder_.Reset();
}

void XmppStanzaParser::IncomingStartElement(XmlParseContext* pctx,
                                            const char* name,
                                            const char** atts) {
  if (depth_++ == 0) {
    std::unique_ptr<XmlElement> pelStream(
        XmlBuilder::BuildElement(pctx, name, atts));
    if (!pelStream) {
      pctx->RaiseError(XML_ERROR_SYNTAX);
      return;
    }
    psph_->StartStream(pelStream.get());
    return;
  }
  builder_.StartElement(pctx, name, atts);
}

void XmppStanzaParser::IncomingCharacterData(XmlParseContext* pctx,
                                             const char* text, int len) {
  // Whitespace between stanzas, directly inside the stream, is dropped.
  if (depth_ > 1) builder_.CharacterData(pctx, text, len);
}

void XmppStanzaParser::IncomingEndElement(XmlParseContext* pctx,
                                          const char* name) {
  if (--depth_ == 0) {
    psph_->EndStream();
    return;
  }
  builder_.EndElement(pctx, name);
  if (depth_ == 1) {
    std::unique_ptr<XmlElement> pelStanza(builder_.CreateElement());
    if (pelStanza) psph_->Stanza(pelStanza.get());
  }
}

void XmppStanzaParser::IncomingError(XmlParseContext* pctx,
                                     XML_Error errCode) {
  builder_.Error(pctx, errCode);
  psph_->XmlError();
}

}  // namespace buzz
