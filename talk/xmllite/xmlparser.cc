#include "talk/xmllite/xmlparser.h"

#include <cstring>
#include <utility>

#include "talk/xmllite/xmlconstants.h"

namespace buzz {

namespace {

// XML_Parse takes an int length; longer input goes in pieces of this size.
const size_t kMaxExpatChunk = 1 << 30;

char AsciiToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Only the first five characters count: "utf" in any case, then "-8".
bool IsUtf8Name(const char* encoding) {
  return std::strlen(encoding) >= 5 && AsciiToLower(encoding[0]) == 'u' &&
         AsciiToLower(encoding[1]) == 't' && AsciiToLower(encoding[2]) == 'f' &&
         encoding[3] == '-' && encoding[4] == '8';
}

size_t Utf8Length(unsigned char lead) {
  if (lead >= 0xF0)
    return 4;
  if (lead >= 0xE0)
    return 3;
  return 2;
}

// Whether `name` begins with a character that may start a name. Expat has
// checked the whole name, whose part after a colon may still start with a
// character allowed only inside names ("p:0x"); printed alone, or with
// another prefix, such a part would not parse. Non-ASCII characters are
// rare here, so expat's own tables decide them.
bool StartsName(const char* name) {
  unsigned char c = static_cast<unsigned char>(name[0]);
  if (c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  size_t len = Utf8Length(c);
  if (std::strlen(name) < len)
    return false;
  std::string doc = "<" + std::string(name, len) + "/>";
  XML_Parser probe = XML_ParserCreate("UTF-8");
  bool ok = probe && XML_Parse(probe, doc.data(), static_cast<int>(doc.size()),
                               XML_TRUE) == XML_STATUS_OK;
  if (probe)
    XML_ParserFree(probe);
  return ok;
}

// Whether an attribute name declares a namespace: exactly "xmlns" (the
// default namespace) or "xmlns:" and a prefix; "xmlnsx" is an ordinary name.
bool IsDeclaration(const char* name) {
  return name[0] == 'x' && name[1] == 'm' && name[2] == 'l' && name[3] == 'n' &&
         name[4] == 's' && (name[5] == '\0' || name[5] == ':');
}

}  // namespace

XmlParser::ParseContext::ParseContext()
    : raised_(XML_ERROR_NONE), line_number_(0), column_number_(0),
      byte_index_(0), pending_(nullptr) {}

XmlParser::ParseContext::~ParseContext() {}

QName XmlParser::ParseContext::ResolveQName(const char* qname, bool isAttr) {
  // One pass finds the first colon and the length, which the local part's
  // copy would otherwise measure again.
  const char* colon = nullptr;
  const char* end = qname;
  for (; *end; ++end) {
    if (*end == ':' && !colon)
      colon = end;
  }
  if (colon) {
    // Not namespace-well-formed: an empty prefix or local part, a second
    // colon, or a local part that cannot start a name. Such names would print
    // as text that does not parse or resolves differently.
    if (colon == qname || colon + 1 == end ||
        std::memchr(colon + 1, ':', end - colon - 1) || !StartsName(colon + 1)) {
      return QName();
    }
    const std::string* ns = xmlnsstack_.FindNs(qname, colon - qname);
    if (ns == nullptr)
      return QName();
    return QName(*ns, colon + 1, end - colon - 1);
  }
  if (isAttr)
    return QName(std::string(), qname, end - qname);
  return QName(*xmlnsstack_.FindNs(qname, 0), qname, end - qname);
}

void XmlParser::ParseContext::RaiseError(XML_Error err) {
  if (raised_ != XML_ERROR_NONE)
    return;
  raised_ = err;
  // Raised during the marked event: the handler hears of the error only
  // once the chunk is done, when expat no longer stands there.
  ResolvePosition();
}

void XmlParser::ParseContext::ResolvePosition() {
  if (pending_ == nullptr)
    return;
  line_number_ = static_cast<uint32_t>(XML_GetCurrentLineNumber(pending_));
  column_number_ = static_cast<uint32_t>(XML_GetCurrentColumnNumber(pending_));
  pending_ = nullptr;
}

void XmlParser::ParseContext::GetPosition(unsigned long* line,
                                          unsigned long* column,
                                          unsigned long* byte_index) {
  if (line || column)
    ResolvePosition();
  if (line)
    *line = static_cast<unsigned long>(line_number_);
  if (column)
    *column = static_cast<unsigned long>(column_number_);
  if (byte_index)
    *byte_index = static_cast<unsigned long>(byte_index_);
}

void XmlParser::ParseContext::SetPosition(int line, int column,
                                          long byte_index) {
  line_number_ = static_cast<uint32_t>(line);
  column_number_ = static_cast<uint32_t>(column);
  byte_index_ = byte_index;
  pending_ = nullptr;
}

void XmlParser::ParseContext::MarkPosition(XML_Parser expat,
                                           long byte_index) {
  byte_index_ = byte_index;
  pending_ = expat;
}

void XmlParser::ParseContext::Reset() {
  pending_ = nullptr;
  xmlnsstack_.Reset();
  raised_ = XML_ERROR_NONE;
}

XmlParser::XmlParser(XmlParseHandler* handler)
    : expat_(XML_ParserCreate(nullptr)),
      handler_(handler),
      sentError_(false),
      depth_(0),
      fed_(0),
      stanzaStart_(0),
      tokenEnd_(0),
      stanzaNodes_(0),
      inText_(false),
      skipOversized_(false),
      skipping_(false),
      declarationsInScope_(0) {
  InstallHandlers();
}

XmlParser::~XmlParser() { XML_ParserFree(expat_); }

void XmlParser::InstallHandlers() {
  XML_SetUserData(expat_, this);
  XML_SetElementHandler(expat_, &XmlParser::StartElementThunk,
                        &XmlParser::EndElementThunk);
  XML_SetCharacterDataHandler(expat_, &XmlParser::CharacterDataThunk);
  XML_SetXmlDeclHandler(expat_, &XmlParser::XmlDeclThunk);
  XML_SetStartDoctypeDeclHandler(expat_, &XmlParser::StartDoctypeThunk);
  // Reported only so that the markup limit sees where they end.
  XML_SetCommentHandler(expat_, &XmlParser::CommentThunk);
  XML_SetProcessingInstructionHandler(
      expat_, &XmlParser::ProcessingInstructionThunk);
  XML_SetCdataSectionHandler(expat_, &XmlParser::MarkupThunk,
                             &XmlParser::MarkupThunk);
}

bool XmlParser::Parse(const char* data, size_t len, bool isFinal) {
  if (sentError_)
    return false;

  bool ok = true;
  do {
    size_t piece = len < kMaxExpatChunk ? len : kMaxExpatChunk;
    bool last = piece == len;
    fed_ += static_cast<int64_t>(piece);
    if (XML_Parse(expat_, data, static_cast<int>(piece),
                  (isFinal && last) ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
      context_.SetPosition(static_cast<int>(XML_GetCurrentLineNumber(expat_)),
                           static_cast<int>(XML_GetCurrentColumnNumber(expat_)),
                           static_cast<long>(XML_GetCurrentByteIndex(expat_)));
      context_.RaiseError(XML_GetErrorCode(expat_));
      ok = false;
    }
    data += piece;
    len -= piece;
  } while (ok && len > 0);

  // Expat holds an unfinished token (a long start tag, a comment) until it
  // ends, and reports nothing meanwhile: it counts against the stanza, and
  // against the markup limit as soon as it is too long, not only once it
  // ends.
  if (context_.RaisedError() == XML_ERROR_NONE &&
      (fed_ - stanzaStart_ > kMaxStanzaBytes ||
       fed_ - tokenEnd_ > kMaxTokenBytes)) {
    // No event covers that input: the error is where expat stopped, at the
    // start of what it holds unfinished.
    context_.SetPosition(static_cast<int>(XML_GetCurrentLineNumber(expat_)),
                         static_cast<int>(XML_GetCurrentColumnNumber(expat_)),
                         static_cast<long>(XML_GetCurrentByteIndex(expat_)));
    context_.RaiseError(XML_ERROR_NO_MEMORY);
  }

  if (context_.RaisedError() == XML_ERROR_NONE)
    return true;

  sentError_ = true;
  handler_->Error(&context_, context_.RaisedError());
  return false;
}

void XmlParser::Reset() {
  // The position outlives the reset: line and column are asked of expat
  // before it forgets them (where it stopped, once past the last event).
  unsigned long line = 0, column = 0;
  context_.GetPosition(&line, &column, nullptr);
  if (!XML_ParserReset(expat_, nullptr)) {
    XML_ParserFree(expat_);
    expat_ = XML_ParserCreate(nullptr);
  }
  InstallHandlers();
  context_.Reset();
  sentError_ = false;
  depth_ = 0;
  fed_ = 0;
  stanzaStart_ = 0;
  tokenEnd_ = 0;
  stanzaNodes_ = 0;
  inText_ = false;
  skipping_ = false;
  declarations_.clear();
  declarationsInScope_ = 0;
}

void XmlParser::ParseXml(XmlParseHandler* handler, std::string text) {
  XmlParser parser(handler);
  parser.Parse(text.data(), text.size(), true);
}

void XmlParser::UpdatePosition() {
  UpdatePosition(XML_GetCurrentByteIndex(expat_));
}

void XmlParser::UpdatePosition(int64_t here) {
  context_.MarkPosition(expat_, static_cast<long>(here));
}

void XmlParser::Abort(XML_Error err) {
  UpdatePosition();
  context_.RaiseError(err);
  XML_StopParser(expat_, XML_FALSE);
}

bool XmlParser::StanzaTooLong(int64_t end) {
  if (end - stanzaStart_ <= kMaxStanzaBytes)
    return false;
  Abort(XML_ERROR_NO_MEMORY);
  return true;
}

bool XmlParser::TokenTooLong(int64_t here) {
  int64_t count = XML_GetCurrentByteCount(expat_);
  if (count > kMaxTokenBytes) {
    Abort(XML_ERROR_NO_MEMORY);
    return true;
  }
  // Zero inside an internal entity, whose reference was the token.
  if (count > 0)
    tokenEnd_ = here + count;
  return false;
}

bool XmlParser::OverChildLimit(const char* limit) {
  if (!skipOversized_ || depth_ < 1) {
    Abort(XML_ERROR_NO_MEMORY);
    return false;
  }
  // Close the namespace scopes of the child's open elements; from here on
  // only depth_ follows expat's open elements, down to the root again.
  while (declarations_.size() > 1) {
    context_.EndElement();
    declarationsInScope_ -= declarations_.back();
    declarations_.pop_back();
  }
  skipping_ = true;
  inText_ = false;
  UpdatePosition();
  handler_->SkippedChild(&context_, limit);
  return true;
}

void XmlParser::StartElementThunk(void* user, const char* name,
                                  const char** atts) {
  static_cast<XmlParser*>(user)->ExpatStartElement(name, atts);
}

void XmlParser::EndElementThunk(void* user, const char* name) {
  static_cast<XmlParser*>(user)->ExpatEndElement(name);
}

void XmlParser::CharacterDataThunk(void* user, const char* text, int len) {
  static_cast<XmlParser*>(user)->ExpatCharacterData(text, len);
}

void XmlParser::XmlDeclThunk(void* user, const char* version,
                             const char* encoding, int standalone) {
  static_cast<XmlParser*>(user)->ExpatXmlDecl(version, encoding, standalone);
}

void XmlParser::StartDoctypeThunk(void* user, const char* /*name*/,
                                  const char* /*sysid*/, const char* /*pubid*/,
                                  int /*has_internal_subset*/) {
  static_cast<XmlParser*>(user)->ExpatStartDoctype();
}

void XmlParser::MarkupThunk(void* user) {
  XmlParser* parser = static_cast<XmlParser*>(user);
  if (parser->context_.RaisedError() == XML_ERROR_NONE)
    parser->TokenTooLong(XML_GetCurrentByteIndex(parser->expat_));
}

void XmlParser::CommentThunk(void* user, const char* /*data*/) {
  MarkupThunk(user);
}

void XmlParser::ProcessingInstructionThunk(void* user, const char* /*target*/,
                                           const char* /*data*/) {
  MarkupThunk(user);
}

void XmlParser::ExpatStartElement(const char* name, const char** atts) {
  if (context_.RaisedError() != XML_ERROR_NONE)
    return;
  int64_t here = XML_GetCurrentByteIndex(expat_);
  if (TokenTooLong(here))
    return;
  if (depth_ >= 1 && StanzaTooLong(here))
    return;
  inText_ = false;
  if (skipping_) {
    if (depth_ >= kMaxOpenElements)
      Abort(XML_ERROR_NO_MEMORY);
    else
      ++depth_;
    return;
  }
  if (depth_ == 1)
    stanzaNodes_ = 0;

  // Each attribute and element name is resolved by a scan of the
  // declarations in scope: bound both so that one element costs little.
  int attributes = 0;
  int declarations = 0;
  for (const char** att = atts; *att; att += 2) {
    ++attributes;
    if (IsDeclaration(att[0]))
      ++declarations;
  }
  const char* limit = nullptr;
  // The printer, deep copy and destructor recurse once per level.
  if (depth_ >= kMaxDepth)
    limit = "nesting depth";
  else if (attributes > kMaxAttributes)
    limit = "attributes of an element";
  else if (declarationsInScope_ + declarations > kMaxDeclarations)
    limit = "namespace declarations";
  else if (depth_ >= 1 && (stanzaNodes_ += 1 + attributes) > kMaxStanzaNodes)
    limit = "nodes";
  if (limit) {
    if (OverChildLimit(limit))
      ++depth_;
    return;
  }

  context_.StartElement();
  ++depth_;
  declarations_.push_back(declarations);
  declarationsInScope_ += declarations;
  UpdatePosition(here);
  for (const char** att = atts; declarations > 0 && *att; att += 2) {
    const char* attName = att[0];
    if (!IsDeclaration(attName))
      continue;
    --declarations;
    if (attName[5] == '\0') {
      context_.StartNamespace(STR_EMPTY, att[1]);
    } else {
      if (att[1][0] == '\0') {
        // Namespaces in XML forbid undeclaring a prefix.
        context_.RaiseError(XML_ERROR_SYNTAX);
        return;
      }
      context_.StartNamespace(attName + 6, att[1]);
    }
  }
  if (depth_ <= 1)
    stanzaStart_ = here;
  handler_->StartElement(&context_, name, atts);
}

void XmlParser::ExpatEndElement(const char* name) {
  if (context_.RaisedError() != XML_ERROR_NONE)
    return;
  int64_t here = XML_GetCurrentByteIndex(expat_);
  if (TokenTooLong(here))
    return;
  inText_ = false;
  --depth_;
  if (skipping_) {
    if (depth_ <= 1) {
      skipping_ = false;
      stanzaStart_ = here;
    }
    return;
  }
  context_.EndElement();
  declarationsInScope_ -= declarations_.back();
  declarations_.pop_back();
  UpdatePosition(here);
  if (depth_ <= 1)
    stanzaStart_ = here;
  handler_->EndElement(&context_, name);
}

void XmlParser::ExpatCharacterData(const char* text, int len) {
  if (context_.RaisedError() != XML_ERROR_NONE)
    return;
  int64_t here = XML_GetCurrentByteIndex(expat_);
  if (TokenTooLong(here))
    return;
  if (depth_ <= 1) {
    // Text between stanzas (keep-alive blanks) ends where the next one starts.
    stanzaStart_ = here + len;
  } else if (StanzaTooLong(here + len)) {
    return;
  }
  if (skipping_)
    return;
  if (!inText_ && depth_ > 1 && ++stanzaNodes_ > kMaxStanzaNodes) {
    OverChildLimit("nodes");
    return;
  }
  inText_ = true;
  UpdatePosition(here);
  handler_->CharacterData(&context_, text, len);
}

void XmlParser::ExpatXmlDecl(const char* version, const char* encoding,
                             int standalone) {
  if (context_.RaisedError() != XML_ERROR_NONE)
    return;
  int64_t here = XML_GetCurrentByteIndex(expat_);
  if (TokenTooLong(here))
    return;
  UpdatePosition(here);
  if (version && std::strcmp(version, "1.0") != 0) {
    context_.RaiseError(XML_ERROR_SYNTAX);
    return;
  }
  if (standalone == 0) {
    context_.RaiseError(XML_ERROR_SYNTAX);
    return;
  }
  if (encoding && !IsUtf8Name(encoding))
    context_.RaiseError(XML_ERROR_INCORRECT_ENCODING);
}

void XmlParser::ExpatStartDoctype() {
  if (context_.RaisedError() != XML_ERROR_NONE)
    return;
  // A DTD could declare entities that expand the input many times over; no
  // legitimate peer sends one.
  Abort(XML_ERROR_SYNTAX);
}

}  // namespace buzz
