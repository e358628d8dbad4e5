#include "rkcore/src/rkcore/jni/json/json_reader.h"

#include <locale>
#include <sstream>

namespace RKJson {

namespace {

// Deeper documents are refused rather than risking the stack: no payload of
// the system nests more than a few levels.
const int kMaxDepth = 1000;

// Only the low eight bits are kept, so callers can pass a shifted code point and get exactly one
// byte.
void AppendByte(std::string& out, unsigned int b) {
  out += static_cast<char>(b & 0xff);
}

}  // namespace

char hex_to_num(char c) {
  if (c >= '0' && c <= '9')
    return static_cast<char>(c - '0');
  if (c >= 'a' && c <= 'f')
    return static_cast<char>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F')
    return static_cast<char>(c - 'A' + 10);
  return 0;
}

// Values above 0xff give 0 instead of being narrowed to a char. Narrowing 0x141 would give 'A' and
// so 10.
unsigned int hex_to_num(unsigned int c) {
  if (c > 0xff)
    return 0;
  return static_cast<unsigned int>(hex_to_num(static_cast<char>(c)));
}

unsigned int unicode_str_to_char(const char*& cursor) {
  unsigned int cp = 0;
  for (int i = 0; i < 4; ++i)
    cp = (cp << 4) | static_cast<unsigned int>(hex_to_num(*++cursor));
  return cp;
}

// The two reads are separate statements so the high digit is always taken first. For \x41 that is
// 4 then 1, giving 0x41.
char hex_str_to_char(const char*& cursor) {
  int high = hex_to_num(*++cursor);
  int low = hex_to_num(*++cursor);
  return static_cast<char>((high << 4) | low);
}

// The ranges pick the UTF-8 length. Below 0x80 is one byte, below 0x800 two, a high surrogate four
// (with its partner), and everything else three. Four hex digits can never exceed 0xFFFF.
int json_wctomb(std::string& out, unsigned int cp, const char*& cursor,
                const char* end) {
  if (cp < 0x80) {
    AppendByte(out, cp);
  } else if (cp < 0x800) {
    // For 0xE9, cp >> 6 is 3 and cp & 0x3F is 0x29, giving C3 A9.
    AppendByte(out, 0xC0 | (cp >> 6));
    AppendByte(out, 0x80 | (cp & 0x3F));
  } else if (cp >= 0xD800 && cp <= 0xDBFF) {
    // The partner must be a whole \uXXXX escape before the closing quote;
    // otherwise nothing is passed over and the text after the escape is read
    // as it stands.
    if (end - cursor < 7 || cursor[1] != '\\' || cursor[2] != 'u')
      return -1;
    // cursor is on the high surrogate's last digit, so the partner's digits are cursor[3] to
    // cursor[6]. The test end - cursor >= 7 keeps them before the closing quote. second starts on
    // the partner's 'u', as unicode_str_to_char expects.
    const char* second = cursor + 2;
    unsigned int low = unicode_str_to_char(second);
    // The caller's cursor moves onto the partner's last digit, so the decode loop resumes after
    // the whole pair.
    cursor = second;
    unsigned int full = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    AppendByte(out, 0xF0 | (full >> 18));
    AppendByte(out, 0x80 | ((full >> 12) & 0x3F));
    AppendByte(out, 0x80 | ((full >> 6) & 0x3F));
    AppendByte(out, 0x80 | (full & 0x3F));
  } else {
    AppendByte(out, 0xE0 | (cp >> 12));
    AppendByte(out, 0x80 | ((cp >> 6) & 0x3F));
    AppendByte(out, 0x80 | (cp & 0x3F));
  }
  return 0;
}

Reader::Reader() = default;

bool Reader::parse(const std::string& document, Json::Value& root,
                   bool collectComments) {
  return parse(document.data(), document.data() + document.size(), root,
               collectComments);
}

bool Reader::parse(const char* beginDoc, const char* endDoc, Json::Value& root,
                   bool /*collectComments*/) {
  // All reader state is reset here, so one reader can parse many documents in turn. Only the root
  // value is read; text after it is never looked at.
  begin_ = beginDoc;
  end_ = endDoc;
  current_ = begin_;
  errorMessage_.clear();
  // root is set to null first, so nothing from an earlier document survives into this one.
  root = Json::Value();
  return readValue(root, 0);
}

std::string Reader::getFormattedErrorMessages() const {
  return errorMessage_;
}

// The message is formatted at once: the document need not outlive the parse.
bool Reader::addError(const std::string& message, const char* where) {
  int line = 1;
  const char* lineStart = begin_;
  for (const char* p = begin_; p < where && p < end_; ++p) {
    if (*p == '\r' || *p == '\n') {
      if (*p == '\r' && p + 1 < end_ && p[1] == '\n')
        ++p;
      ++line;
      lineStart = p + 1;
    }
  }
  std::ostringstream out;
  // The column counts bytes, not characters, from the start of the line. It begins at 1.
  out << "* Line " << line << ", Column " << (where - lineStart + 1) << "\n  "
      << message << "\n";
  errorMessage_ = out.str();
  return false;
}

bool Reader::decodeString(const char* begin, const char* end,
                          std::string& decoded) {
  // On its own, the token is the document that error positions count in.
  begin_ = current_ = begin;
  end_ = end;
  // Clearing the message keeps an error from an earlier parse from being reported for this token.
  errorMessage_.clear();
  return decodeToken(begin, end, decoded);
}

bool Reader::decodeToken(const char* begin, const char* end,
                         std::string& decoded) {
  // decoded is cleared first, so on failure it holds only the text decoded before the bad escape.
  decoded.clear();
  // begin and end are the token bounds that readStringToken produces, from the opening quote to
  // one past the closing quote. The loop therefore never reads the closing quote itself.
  const char* current = begin + 1;  // behind the opening quote
  const char* stop = end - 1;       // the closing quote
  for (; current < stop; ++current) {
    char c = *current;
    if (c != '\\') {
      decoded += c;
      continue;
    }
    // A backslash directly before the closing quote has nothing to escape. decodeString reaches
    // this with the body ab\.
    if (current + 1 == stop)
      return addError("Empty escape sequence in string", current);
    ++current;
    switch (*current) {
      case '"':
        decoded += '"';
        break;
      case '/':
        decoded += '/';
        break;
      case '\\':
        decoded += '\\';
        break;
      case 'b':
        decoded += '\b';
        break;
      case 'f':
        decoded += '\f';
        break;
      case 'n':
        decoded += '\n';
        break;
      case 'r':
        decoded += '\r';
        break;
      case 't':
        decoded += '\t';
        break;
      case 'u': {
        unsigned int cp = 0;
        if (stop - current > 4)
          cp = unicode_str_to_char(current);
        json_wctomb(decoded, cp, current, stop);
        break;
      }
      case 'x':
        // Two characters must come before the closing quote. Otherwise nothing is appended and
        // what follows the 'x' is read as plain text, so \x4 gives "4".
        if (stop - current > 2)
          decoded += hex_str_to_char(current);
        break;
      default:
        // The position is the escaped character. In {"a":"x\qy"} that is the q at offset 8,
        // reported as Column 9.
        return addError("Bad escape sequence in string", current);
    }
  }
  return true;
}

void Reader::skipSpacesAndComments() {
  while (current_ < end_) {
    char c = *current_;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      ++current_;
    } else if (c == '/' && current_ + 1 < end_ && current_[1] == '*') {
      // An unterminated block comment leaves current_ on its '/'. readToken then reports a syntax
      // error there.
      const char* close = current_ + 2;
      while (close + 1 < end_ && !(close[0] == '*' && close[1] == '/'))
        ++close;
      if (close + 1 >= end_)
        return;  // unterminated: left for the token reader to refuse
      current_ = close + 2;
    } else if (c == '/' && current_ + 1 < end_ && current_[1] == '/') {
      // The line ends at \r or \n without consuming it; the next pass skips that byte as
      // whitespace.
      current_ += 2;
      while (current_ < end_ && *current_ != '\n' && *current_ != '\r')
        ++current_;
    } else {
      return;
    }
  }
}

bool Reader::match(const char* pattern, int length) {
  // The length is checked before any byte is read, so this never reads past end_. current_ moves
  // only on a full match, so "tru" becomes a tokenError.
  if (end_ - current_ < length)
    return false;
  for (int i = 0; i < length; ++i) {
    if (current_[i] != pattern[i])
      return false;
  }
  current_ += length;
  return true;
}

bool Reader::readStringToken() {
  char c = '\0';
  // current_ starts just past the opening quote and ends just past the closing one. The byte after
  // each backslash is skipped, so \" does not end the token. Reaching end_ makes the token an
  // error.
  while (current_ < end_) {
    c = *current_++;
    if (c == '\\') {
      if (current_ == end_)
        return false;
      ++current_;
    } else if (c == '"') {
      return true;
    }
  }
  return false;
}

// Only digits, one '.', an e or E and a sign after it are consumed, and no check is made here.
// "-", "3." and "01" all become tokens, and decodeNumber's own reading decides whether each is a
// number.
void Reader::readNumberToken() {
  auto digits = [this] {
    while (current_ < end_ && *current_ >= '0' && *current_ <= '9')
      ++current_;
  };
  digits();
  if (current_ < end_ && *current_ == '.') {
    ++current_;
    digits();
  }
  if (current_ < end_ && (*current_ == 'e' || *current_ == 'E')) {
    ++current_;
    if (current_ < end_ && (*current_ == '+' || *current_ == '-'))
      ++current_;
    digits();
  }
}

void Reader::readToken(Token& token) {
  skipSpacesAndComments();
  // start_ is taken after spaces and comments, so error columns point at the token's first byte.
  // At end of input start_ equals end_.
  token.start_ = current_;
  if (current_ == end_) {
    token.type_ = tokenEndOfStream;
    token.end_ = current_;
    return;
  }
  char c = *current_++;
  bool ok = true;
  switch (c) {
    case '{':
      token.type_ = tokenObjectBegin;
      break;
    case '}':
      token.type_ = tokenObjectEnd;
      break;
    case '[':
      token.type_ = tokenArrayBegin;
      break;
    case ']':
      token.type_ = tokenArrayEnd;
      break;
    case '"':
      token.type_ = tokenString;
      ok = readStringToken();
      break;
    case '-':
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      token.type_ = tokenNumber;
      readNumberToken();
      break;
    case 't':
      token.type_ = tokenTrue;
      ok = match("rue", 3);
      break;
    case 'f':
      token.type_ = tokenFalse;
      ok = match("alse", 4);
      break;
    case 'n':
      token.type_ = tokenNull;
      ok = match("ull", 3);
      break;
    case ',':
      token.type_ = tokenArraySeparator;
      break;
    case ':':
      token.type_ = tokenMemberSeparator;
      break;
    // Any other byte, such as the '<' of an HTML error page or a '/' left by an open comment,
    // gives a one-byte tokenError.
    default:
      ok = false;
      break;
  }
  if (!ok)
    token.type_ = tokenError;
  token.end_ = current_;
}

bool Reader::readValue(Json::Value& value, int depth) {
  // The root is depth 0 and each container's members are one deeper. A value at depth 1001 is
  // refused before its token is read, which keeps recursion bounded whatever the input length.
  if (depth > kMaxDepth)
    return addError("Exceeded stackLimit in readValue().", current_);
  Token token;
  readToken(token);
  switch (token.type_) {
    case tokenObjectBegin:
      return readObject(value, depth);
    case tokenArrayBegin:
      return readArray(value, depth);
    case tokenNumber:
      return decodeNumber(token, value);
    case tokenString: {
      std::string decoded;
      // The string is decoded between the token's quotes, so a bad escape reports its column
      // within the whole document.
      if (!decodeToken(token.start_, token.end_, decoded))
        return false;
      value = Json::Value(decoded);
      return true;
    }
    case tokenTrue:
      value = Json::Value(true);
      return true;
    case tokenFalse:
      value = Json::Value(false);
      return true;
    case tokenNull:
      value = Json::Value();
      return true;
    // This also catches the end of input (an empty document), a closing bracket where a value
    // belongs (as in [1,]) and separators.
    default:
      return addError("Syntax error: value, object or array expected.",
                      token.start_);
  }
}

bool Reader::readObject(Json::Value& value, int depth) {
  value = Json::Value(Json::objectValue);
  Token token;
  readToken(token);
  // An empty object is recognised by its first token; otherwise that token must be a member name.
  if (token.type_ == tokenObjectEnd)
    return true;
  for (;;) {
    if (token.type_ != tokenString)
      return addError("Missing '}' or object member name", token.start_);
    std::string name;
    if (!decodeToken(token.start_, token.end_, name))
      return false;
    Token colon;
    readToken(colon);
    if (colon.type_ != tokenMemberSeparator)
      return addError("Missing ':' after object member name", colon.start_);
    Json::Value member;
    if (!readValue(member, depth + 1))
      return false;
    // A repeated name overwrites the earlier member, so {"a":1,"a":2} holds a = 2.
    value[name] = std::move(member);
    Token comma;
    readToken(comma);
    if (comma.type_ == tokenObjectEnd)
      return true;
    if (comma.type_ != tokenArraySeparator)
      return addError("Missing ',' or '}' in object declaration", comma.start_);
    // After a comma the next token must be a name, so a trailing comma before } fails as a missing
    // member name.
    readToken(token);
  }
}

bool Reader::readArray(Json::Value& value, int depth) {
  value = Json::Value(Json::arrayValue);
  // The ']' is checked directly rather than through readValue, which would report a closing
  // bracket as a syntax error. Only the empty array is accepted this way; [1,] still fails.
  skipSpacesAndComments();
  if (current_ < end_ && *current_ == ']') {
    ++current_;
    return true;
  }
  for (Json::ArrayIndex index = 0;; ++index) {
    Json::Value element;
    if (!readValue(element, depth + 1))
      return false;
    // Elements are stored at 0, 1, 2 in reading order.
    value[index] = std::move(element);
    Token token;
    readToken(token);
    if (token.type_ == tokenArrayEnd)
      return true;
    if (token.type_ != tokenArraySeparator)
      return addError("Missing ',' or ']' in array declaration", token.start_);
  }
}

bool Reader::decodeNumber(const Token& token, Json::Value& value) {
  const char* p = token.start_;
  bool isNegative = *p == '-';
  if (isNegative)
    ++p;
  // The token is integral only if at least one byte follows the optional '-' and every one is a
  // digit. "-" alone and "1.5" go to the floating-point path.
  bool integral = p < token.end_;
  for (const char* q = p; q < token.end_; ++q) {
    if (*q < '0' || *q > '9')
      integral = false;
  }
  if (integral) {
    using UInt = Json::Value::LargestUInt;
    // A negative magnitude may reach maxLargestInt + 1, which is 2^63. A positive one may reach
    // 2^64 - 1.
    const UInt maxValue =
        isNegative ? UInt(Json::Value::maxLargestInt) + 1 : Json::Value::maxLargestUInt;
    UInt n = 0;
    bool overflow = false;
    for (; p < token.end_ && !overflow; ++p) {
      unsigned digit = static_cast<unsigned>(*p - '0');
      // This stops before n * 10 + digit could pass maxValue. For 18446744073709551616, the last
      // step has n = 1844674407370955161 and (maxValue - 6) / 10 = 1844674407370955160, so it
      // overflows and becomes a double. The same step with a final digit of 5 still fits.
      if (n > (maxValue - digit) / 10)
        overflow = true;
      else
        n = n * 10 + digit;
    }
    if (!overflow) {
      // -2^63 is built from minLargestInt because negating 2^63 as a LargestInt would overflow.
      // Magnitudes up to 2^31 - 1 are stored through LargestInt and larger ones as unsigned
      // values.
      if (isNegative && n == maxValue)
        value = Json::Value(Json::Value::minLargestInt);
      else if (isNegative)
        value = Json::Value(-static_cast<Json::Value::LargestInt>(n));
      else if (n <= UInt(Json::Value::maxInt))
        value = Json::Value(static_cast<Json::Value::LargestInt>(n));
      else
        value = Json::Value(n);
      return true;
    }
  }
  // Read in the classic locale whatever the application has set.
  std::string text(token.start_, token.end_);
  // The whole token, sign included, is read as a double. It must be used up entirely, so "-" fails
  // with "'-' is not a number."
  std::istringstream in(text);
  in.imbue(std::locale::classic());
  double d = 0;
  if (!(in >> d) || in.peek() != std::char_traits<char>::eof())
    return addError("'" + text + "' is not a number.", token.start_);
  value = Json::Value(d);
  return true;
}

}  // namespace RKJson
