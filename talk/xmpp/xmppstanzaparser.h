#pragma once

#include <cstddef>

#include "talk/xmllite/xmlbuilder.h"
#include "talk/xmllite/xmlparser.h"

namespace buzz {

class XmlElement;

// What the stanza parser reports. Elements are owned by the parser and valid
// only during the call.
class XmppStanzaParseHandler {
 public:
  virtual ~XmppStanzaParseHandler() {}
  virtual void StartStream(const XmlElement* pelStream) = 0;
  virtual void Stanza(const XmlElement* pelStanza) = 0;
  virtual void EndStream() = 0;
  virtual void XmlError() = 0;
};

// Splits one XMPP stream into its root element and one element tree per
// stanza (a direct child of the root). Takes bytes a piece at a time and
// never blocks. A stanza over one of the XML parser's per-stanza limits (too
// deep, too many nodes) is dropped with a warning in the log and the stream
// goes on: such a stanza may come from any other user through the server,
// and must not cost more than itself. Only what breaks the stream (malformed
// XML, a document type, the stream-wide limits) reaches XmlError.
class XmppStanzaParser {
 public:
  explicit XmppStanzaParser(XmppStanzaParseHandler* psph);
  XmppStanzaParser(const XmppStanzaParser&) = delete;
  XmppStanzaParser& operator=(const XmppStanzaParser&) = delete;

  bool Parse(const char* data, size_t len, bool isFinal) {
    return parser_.Parse(data, len, isFinal);
  }
  void Reset();

 private:
  class ParseHandler : public XmlParseHandler {
   public:
    explicit ParseHandler(XmppStanzaParser* outer) : outer_(outer) {}
    void StartElement(XmlParseContext* pctx, const char* name,
                      const char** atts) override {
      outer_->IncomingStartElement(pctx, name, atts);
    }
    void EndElement(XmlParseContext* pctx, const char* name) override {
      outer_->IncomingEndElement(pctx, name);
    }
    void CharacterData(XmlParseContext* pctx, const char* text,
                       int len) override {
      outer_->IncomingCharacterData(pctx, text, len);
    }
    void Error(XmlParseContext* pctx, XML_Error errCode) override {
      outer_->IncomingError(pctx, errCode);
    }
    void SkippedChild(XmlParseContext* pctx, const char* limit) override {
      outer_->IncomingSkippedStanza(pctx, limit);
    }

   private:
    XmppStanzaParser* const outer_;
  };

  void IncomingStartElement(XmlParseContext* pctx, const char* name,
                            const char** atts);
  void IncomingEndElement(XmlParseContext* pctx, const char* name);
  void IncomingCharacterData(XmlParseContext* pctx, const char* text, int len);
  void IncomingError(XmlParseContext* pctx, XML_Error errCode);
  void IncomingSkippedStanza(XmlParseContext* pctx, const char* limit);

  XmppStanzaParseHandler* handler_;  // not owned
  ParseHandler parse_handler_;
  XmlParser parser_;
  int depth_;
  XmlBuilder builder_;
};

}  // namespace buzz
