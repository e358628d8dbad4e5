/*
 * Splits incoming XMPP bytes into the stream root and one element tree per stanza by counting open
 * elements in depth_. The first start element is built on its own and reported through
 * StartStream; deeper elements go to builder_, and when depth_ drops back to 1 the finished stanza
 * is reported through Stanza. Closing the root reports EndStream. A stanza the XML parser skipped
 * for its size clears the builder and returns depth_ to the stream level, so the next stanza
 * starts clean.
 */
#include "talk/xmpp/xmppstanzaparser.h"

#include <memory>

#include "talk/base/logging.h"
#include "talk/xmllite/xmlelement.h"

namespace buzz {

XmppStanzaParser::XmppStanzaParser(XmppStanzaParseHandler* psph)
    : handler_(psph), parse_handler_(this), parser_(&parse_handler_), depth_(0) {
  // Lets the XML parser drop an oversized stanza and go on, instead of failing the whole stream.
  parser_.SetSkipOversizedChildren(true);
}

void XmppStanzaParser::Reset() {
  parser_.Reset();
  depth_ = 0;
  builder_.Reset();
}

void XmppStanzaParser::IncomingStartElement(XmlParseContext* pctx,
                                            const char* name,
                                            const char** atts) {
  // Post-increment: the root sees depth_ 0 here and leaves it at 1; a stanza's top element then
  // sees 1 and goes to the builder.
  if (depth_++ == 0) {
    std::unique_ptr<XmlElement> pelStream(
        XmlBuilder::BuildElement(pctx, name, atts));
    if (!pelStream) {
      // A root that cannot be built is treated as a syntax error for the whole stream.
      pctx->RaiseError(XML_ERROR_SYNTAX);
      return;
    }
    handler_->StartStream(pelStream.get());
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
  // depth_ 0 after the decrement means the root itself closed.
  if (--depth_ == 0) {
    handler_->EndStream();
    return;
  }
  builder_.EndElement(pctx, name);
  if (depth_ == 1) {
    // depth_ 1 means a direct child of the root just closed; a null result from the builder
    // reports nothing.
    std::unique_ptr<XmlElement> pelStanza(builder_.CreateElement());
    if (pelStanza) handler_->Stanza(pelStanza.get());
  }
}

void XmppStanzaParser::IncomingError(XmlParseContext* pctx,
                                     XML_Error errCode) {
  builder_.Error(pctx, errCode);
  // The handler gets no error code; it learns only that the stream is broken.
  handler_->XmlError();
}

void XmppStanzaParser::IncomingSkippedStanza(XmlParseContext* pctx,
                                             const char* limit) {
  unsigned long line = 0;
  unsigned long column = 0;
  pctx->GetPosition(&line, &column, nullptr);
  LOG(LS_WARNING) << "Dropped an incoming stanza over the limit of its "
                  << limit << " (line " << line << ", column " << column
                  << ")";
  builder_.Reset();
  // Put back to the stream level, as if the dropped stanza had closed, so the next stanza's top
  // element goes to the builder again.
  depth_ = 1;
}

}  // namespace buzz
