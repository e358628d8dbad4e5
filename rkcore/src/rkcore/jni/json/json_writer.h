#pragma once

// JSON writers over jsoncpp's Json::Value with the product's string quoting.
//
// Every JSON text the library writes goes through these writers, never
// through jsoncpp's own (Json::FastWriter and friends quote differently: they
// turn bytes above 0x7F into \u escapes, which peers do not expect). The
// layouts are jsoncpp's: FastWriter is compact with one line feed at the end,
// StyledWriter indents by three spaces with a 74-column right margin for short
// arrays, StyledStreamWriter indents by its indentation text (a tab by
// default). Members come in ascending byte order of their names. Comments
// attached to values are not written.
//
// Quoting (valueToQuotedString) is byte-oriented: text up to its first zero
// byte; double quote, backslash, backspace, form feed, newline, carriage
// return and tab are escaped (\" \\ \b \f \n \r \t); every other byte, bytes
// of 0x80 and above and other control bytes included, is written as it is.
// No \u escape is ever written, so GB and UTF-8 text passes through as its
// bytes.
//
// Stateless apart from each writer's own buffers: one writer per thread.

#include <json/value.h>

#include <ostream>
#include <string>

namespace RKJson {

// True for a byte above 0x80 (0x81 to 0xFF), the lead byte range of GB text.
bool IsGB(char ch);

// value (zero-terminated) as a JSON string literal with its quotes; a null
// pointer gives the empty literal.
std::string valueToQuotedString(const char* value);

class FastWriter {
 public:
  std::string write(const Json::Value& root);

 private:
  void writeValue(const Json::Value& value);
  std::string document_;
};

class StyledWriter {
 public:
  std::string write(const Json::Value& root);
};

class StyledStreamWriter {
 public:
  explicit StyledStreamWriter(std::string indentation = "\t");
  // Writes root and a final line feed to out.
  void write(std::ostream& out, const Json::Value& root);

 private:
  std::string indentation_;
};

// StyledWriter().write(value): the replacement of Json::Value::toStyledString.
std::string toStyledString(const Json::Value& value);

}  // namespace RKJson
