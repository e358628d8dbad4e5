#pragma once

// A JSON reader into jsoncpp's Json::Value with the product's string
// decoding. Every JSON text the library reads goes through it, never through
// Json::Reader, whose string decoding differs.
//
// The grammar is jsoncpp's lenient one: /* */ and // comments are skipped
// (never kept), the root may be any value, and what follows the root value is
// not read. Integers from 0 to 2^31 - 1 and negative ones become int values,
// larger ones unsigned values, numbers with a fraction, an exponent or too
// many digits doubles. Nesting deeper than 1000 levels is refused.
//
// Strings decode byte by byte: every byte other than a backslash is kept as
// it is (bytes of 0x80 and above and control bytes included); \" \/ \\ \b \f
// \n \r \t are the usual escapes; \uXXXX becomes the code point's UTF-8
// bytes, a surrogate pair joined; \xHH becomes that one raw byte. A \u or \x
// with too few characters before the closing quote appends a zero byte (\u)
// or nothing (\x) and its characters are then read as plain text; a high
// surrogate without a \u partner appends nothing. Any other escape, or a
// backslash right before the closing quote, fails the parse. The decoding
// never reads past the closing quote.
//
// One reader per thread; a reader may parse many documents in turn.

#include <json/value.h>

#include <string>
#include <vector>

namespace RKJson {

// The value of one hexadecimal digit ('0'-'9', 'a'-'f', 'A'-'F'); any other
// character gives 0.
char hex_to_num(char c);
unsigned int hex_to_num(unsigned int c);

// cursor stands on the 'u' of an escape followed by at least four
// characters: reads them as hexadecimal digits, most significant first, and
// leaves the cursor on the last of them.
unsigned int unicode_str_to_char(const char*& cursor);

// cursor stands on the 'x' of an escape followed by at least two characters:
// reads them as one byte, high digit first, and leaves the cursor on the
// second.
char hex_str_to_char(const char*& cursor);

// Appends the UTF-8 form of code point cp, read by unicode_str_to_char with
// the cursor on its last digit. For a high surrogate the partner escape is
// read from behind the cursor (never at or past end, the closing quote) and
// the cursor moves to its last digit; without a partner nothing is appended,
// the cursor stays and the result is -1. Otherwise 0.
int json_wctomb(std::string& out, unsigned int cp, const char*& cursor,
                const char* end);

class Reader {
 public:
  Reader();

  // Parses a whole document into root. collectComments is accepted for the
  // callers' sake; comments are never kept. False on a syntax error, whose
  // text getFormattedErrorMessages() then gives.
  bool parse(const std::string& document, Json::Value& root,
             bool collectComments = true);
  bool parse(const char* beginDoc, const char* endDoc, Json::Value& root,
             bool collectComments = true);

  // "* Line L, Column C\n  message\n" for the recorded error, or "".
  std::string getFormattedErrorMessages() const;

  // Decodes a string token, from its opening quote (begin) to one past its
  // closing quote (end), into decoded. False after recording
  // "Empty escape sequence in string" or "Bad escape sequence in string".
  bool decodeString(const char* begin, const char* end, std::string& decoded);

 private:
  enum TokenType {
    tokenEndOfStream,
    tokenObjectBegin,
    tokenObjectEnd,
    tokenArrayBegin,
    tokenArrayEnd,
    tokenString,
    tokenNumber,
    tokenTrue,
    tokenFalse,
    tokenNull,
    tokenArraySeparator,
    tokenMemberSeparator,
    tokenError
  };
  struct Token {
    TokenType type_ = tokenError;
    const char* start_ = nullptr;
    const char* end_ = nullptr;
  };

  bool decodeToken(const char* begin, const char* end, std::string& decoded);
  bool readValue(Json::Value& value, int depth);
  bool readObject(Json::Value& value, int depth);
  bool readArray(Json::Value& value, int depth);
  bool decodeNumber(const Token& token, Json::Value& value);
  void readToken(Token& token);
  void skipSpacesAndComments();
  bool match(const char* pattern, int length);
  bool readStringToken();
  void readNumberToken();
  bool addError(const std::string& message, const char* where);

  const char* begin_ = nullptr;
  const char* end_ = nullptr;
  const char* current_ = nullptr;
  std::string errorMessage_;  // formatted, "" when none
};

}  // namespace RKJson
