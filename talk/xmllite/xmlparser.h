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
  // Only while the parser skips oversized children of the root
  // (XmlParser::SetSkipOversizedChildren): the child of the root being parsed
  // went over one of the per-child limits, named by `limit`. Drop what was
  // built of it; nothing more of it arrives, not even its end tag, and the
  // next event belongs to the root again.
  virtual void SkippedChild(XmlParseContext* /*context*/,
                            const char* /*limit*/) {}
};

// An incremental XML parser over expat's tokenizer (no expat namespace
// processing: namespaces, the XML declaration checks and the limits below are
// ours). Feed it bytes a chunk at a time as they arrive; it never blocks.
//
// Input may come from the network, so beyond what well-formedness requires it
// rejects a document type declaration (no DTD, hence no entity expansion) and
// bounds what one document can cost. Two kinds of limit:
//
// - Per child of the root element (one stanza on an XMPP stream, where the
//   stream element is the root): nesting to kMaxDepth, kMaxStanzaNodes
//   elements, attributes and text nodes in all, kMaxAttributes on one element
//   and kMaxDeclarations namespace declarations in scope (name resolution
//   scans them). By default going over one is an error of the document; with
//   SetSkipOversizedChildren the handler is told SkippedChild instead, and
//   the rest of that child is only checked for well-formedness, up to its end
//   tag, after which parsing goes on as before.
// - Per document, always an error: kMaxStanzaBytes for any one child of the
//   root, kMaxTokenBytes for one piece of markup (a start tag with its
//   attributes, an end tag, a comment, a processing instruction), and
//   kMaxOpenElements open at once, skipped ones included.
//
// A declaration is XML_ERROR_SYNTAX, a limit XML_ERROR_NO_MEMORY; each is the
// one error of the document. The error's position is expat's for its own
// errors, the event's for one raised during an event, and for a limit on
// input that no event covers yet, where that unfinished input starts.
//
// One thread at a time. The handler is not owned and must outlive the parser.
class XmlParser {
 public:
  // Far above any legitimate stanza: these only stop a hostile peer from
  // exhausting memory or, through the recursive printer, copy and destructor,
  // the stack. A built stanza costs a few hundred bytes per node.
  static constexpr int kMaxDepth = 256;
  static constexpr int64_t kMaxStanzaNodes = 100000;
  static constexpr int kMaxAttributes = 256;
  static constexpr int kMaxDeclarations = 256;
  static constexpr int64_t kMaxStanzaBytes = 32 * 1024 * 1024;
  // Expat holds an unfinished piece of markup and scans it again from its
  // start with every chunk fed, so its cost grows with the square of its
  // length; a cap a few times the 4 KiB socket read keeps that linear.
  static constexpr int64_t kMaxTokenBytes = 64 * 1024;
  // Expat keeps about 150 bytes per open element, skipped or not.
  static constexpr int kMaxOpenElements = 100000;

  explicit XmlParser(XmlParseHandler* handler);
  virtual ~XmlParser();

  // Feeds one chunk; `isFinal` ends the document. True while no error has been
  // raised; after the first error the handler has been told once and every
  // later call returns false without parsing until Reset.
  bool Parse(const char* data, size_t len, bool isFinal);
  // Ready for a new document (the position of the last event stays; the
  // skipping choice below stays too).
  void Reset();

  // Bytes fed that expat holds unfinished (no event has covered them yet):
  // at most kMaxTokenBytes after a successful Parse, which is what bounds
  // the scanning a chunk can cost.
  int64_t PendingBytes() const { return fed_ - tokenEnd_; }

  // Whether a child of the root that goes over a per-child limit is skipped
  // (true) or fails the document (false, the default).
  void SetSkipOversizedChildren(bool skip) { skipOversized_ = skip; }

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
    // The event at `byte_index` of `expat`: its line and column are asked of
    // expat only if someone wants them (expat counts them by scanning the
    // input again), or when an error is raised, while expat still stands at
    // that event.
    void MarkPosition(XML_Parser expat, long byte_index);
    void Reset();

   private:
    // Asks expat for the marked event's line and column; right only during
    // that event.
    void ResolvePosition();

    XmlnsStack xmlnsstack_;
    XML_Error raised_;
    uint64_t line_number_;
    uint64_t column_number_;
    int64_t byte_index_;
    // Set by MarkPosition: line and column are still to be asked of it.
    XML_Parser pending_;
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
  static void MarkupThunk(void* user);
  static void CommentThunk(void* user, const char* data);
  static void ProcessingInstructionThunk(void* user, const char* target,
                                         const char* data);

  void ExpatStartElement(const char* name, const char** atts);
  void ExpatEndElement(const char* name);
  void ExpatCharacterData(const char* text, int len);
  void ExpatXmlDecl(const char* version, const char* encoding, int standalone);
  void ExpatStartDoctype();

  void InstallHandlers();
  // Notes the event at `here`, a byte offset of the input (by default the
  // current event's).
  void UpdatePosition();
  void UpdatePosition(int64_t here);
  // Raises an error of our own from inside an expat callback and stops expat,
  // so nothing of the rest of the input is even tokenized.
  void Abort(XML_Error err);
  // True (after raising the error) when the child of the root that is being
  // parsed has grown past kMaxStanzaBytes by `end`, a byte offset of the input.
  bool StanzaTooLong(int64_t end);
  // Called with every piece of input expat reports, which starts at `here`:
  // raises the error when it is longer than kMaxTokenBytes, else notes where
  // it ends.
  bool TokenTooLong(int64_t here);
  // Over a per-child limit (`limit` names it): true when the child is now
  // being skipped, false when the document failed.
  bool OverChildLimit(const char* limit);

  ParseContext context_;
  XML_Parser expat_;
  XmlParseHandler* handler_;
  bool sentError_;
  // Open elements (1 inside the root), bytes fed in all, and the input offset
  // of the last event outside any child of the root, where a stanza began.
  int depth_;
  int64_t fed_;
  int64_t stanzaStart_;
  // The input offset just past the last piece of input expat reported; what
  // was fed beyond it is held by expat, unfinished.
  int64_t tokenEnd_;
  // Nodes of the child of the root being parsed, and whether the last event
  // was character data (more of it joins the same text node).
  int64_t stanzaNodes_;
  bool inText_;
  bool skipOversized_;
  // While true, events of the current child of the root are not reported.
  bool skipping_;
  // Namespace declarations made by each open element that is not skipped,
  // and their sum.
  std::vector<int> declarations_;
  int declarationsInScope_;

  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;
};

}  // namespace buzz
