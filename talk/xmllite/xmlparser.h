#pragma once

#include <expat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "talk/xmllite/qname.h"
#include "talk/xmllite/xmlnsstack.h"

namespace buzz {

// What a parse handler is given with every event.
class XmlParseContext {
 public:
  virtual ~XmlParseContext() {}
  // Resolves a name as written ("prefix:local" or "local") under the
  // declarations in scope; an empty QName when the prefix is not bound.
  // Unprefixed attributes are in no namespace.
  virtual QName ResolveQName(const char* qname, bool isAttr) = 0;
  // Records the error unless one is recorded already: the first error wins.
  virtual void RaiseError(XML_Error err) = 0;
  // Line, column and byte index of the last event; any pointer may be null.
  virtual void GetPosition(unsigned long* line, unsigned long* column,
                           unsigned long* byte_index) = 0;
};

// The parser's events. Names arrive exactly as written, prefixes included;
// `atts` is expat's null-terminated array of name, value, name, value...;
// character data comes in pieces of any size and is not NUL-terminated.
// After the one Error call of a document no further event arrives.
class XmlParseHandler {
 public:
  virtual ~XmlParseHandler() {}
  virtual void StartElement(XmlParseContext* context, const char* name,
                            const char** atts) = 0;
  virtual void EndElement(XmlParseContext* context, const char* name) = 0;
  virtual void CharacterData(XmlParseContext* context, const char* text,
                             int len) = 0;
  virtual void Error(XmlParseContext* context, XML_Error errorCode) = 0;
};

// An incremental XML parser over expat's tokenizer (no expat namespace
// processing: namespaces, the XML declaration checks and the limits below are
// ours). Feed it bytes a chunk at a time as they arrive; it never blocks.
//
// Input may come from the network, so beyond what well-formedness requires it
// rejects a document type declaration (no DTD, hence no entity expansion), and
// caps element nesting at kMaxDepth, the bytes of any one child of the root
// element (one stanza on an XMPP stream, where the stream element is the root)
// at kMaxStanzaBytes, the attributes of one element at kMaxAttributes and the
// namespace declarations in scope at kMaxDeclarations (name resolution scans
// them). Each of these is one error of the document: XML_ERROR_SYNTAX for the
// declaration, XML_ERROR_NO_MEMORY for the limits.
//
// One thread at a time. The handler is not owned and must outlive the parser.
class XmlParser {
 public:
  // Far above any legitimate stanza: these only stop a hostile peer from
  // exhausting memory or, through the recursive printer, copy and destructor,
  // the stack.
  static constexpr int kMaxDepth = 256;
  static constexpr int64_t kMaxStanzaBytes = 32 * 1024 * 1024;
  static constexpr int kMaxAttributes = 256;
  static constexpr int kMaxDeclarations = 256;

  explicit XmlParser(XmlParseHandler* handler);
  virtual ~XmlParser();

  // Feeds one chunk; `isFinal` ends the document. True while no error has been
  // raised; after the first error the handler has been told once and every
  // later call returns false without parsing until Reset.
  bool Parse(const char* data, size_t len, bool isFinal);
  // Ready for a new document (the position of the last event stays).
  void Reset();

  // Parses `text` as one complete document into `handler`.
  static void ParseXml(XmlParseHandler* handler, std::string text);

  class ParseContext : public XmlParseContext {
   public:
    ParseContext();
    ~ParseContext() override;
    QName ResolveQName(const char* qname, bool isAttr) override;
    void RaiseError(XML_Error err) override;
    void GetPosition(unsigned long* line, unsigned long* column,
                     unsigned long* byte_index) override;
    XML_Error RaisedError() const { return raised_; }
    void StartElement() { xmlnsstack_.PushFrame(); }
    void EndElement() { xmlnsstack_.PopFrame(); }
    void StartNamespace(const char* prefix, const char* ns) {
      xmlnsstack_.AddXmlns(prefix, ns);
    }
    void SetPosition(int line, int column, long byte_index);
    void Reset();

   private:
    XmlnsStack xmlnsstack_;
    XML_Error raised_;
    uint64_t line_number_;
    uint64_t column_number_;
    int64_t byte_index_;
  };

 private:
  static void StartElementThunk(void* user, const char* name,
                                const char** atts);
  static void EndElementThunk(void* user, const char* name);
  static void CharacterDataThunk(void* user, const char* text, int len);
  static void XmlDeclThunk(void* user, const char* version,
                           const char* encoding, int standalone);
  static void StartDoctypeThunk(void* user, const char* name,
                                const char* sysid, const char* pubid,
                                int has_internal_subset);

  void ExpatStartElement(const char* name, const char** atts);
  void ExpatEndElement(const char* name);
  void ExpatCharacterData(const char* text, int len);
  void ExpatXmlDecl(const char* version, const char* encoding, int standalone);
  void ExpatStartDoctype();

  void InstallHandlers();
  void UpdatePosition();
  // Raises an error of our own from inside an expat callback and stops expat,
  // so nothing of the rest of the input is even tokenized.
  void Abort(XML_Error err);
  // True (after raising the error) when the child of the root that is being
  // parsed has grown past kMaxStanzaBytes by `end`, a byte offset of the input.
  bool StanzaTooLong(int64_t end);

  ParseContext context_;
  XML_Parser expat_;
  XmlParseHandler* handler_;
  bool sentError_;
  // Open elements (1 inside the root), bytes fed in all, and the input offset
  // of the last event outside any child of the root, where a stanza began.
  int depth_;
  int64_t fed_;
  int64_t stanzaStart_;
  // Namespace declarations made by each open element, and their sum.
  std::vector<int> declarations_;
  int declarationsInScope_;

  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;
};

}  // namespace buzz
