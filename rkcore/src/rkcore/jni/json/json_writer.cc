/*
 * Turns a Json::Value into JSON text using the product's byte-oriented string quoting.
 * valueToQuotedString does the quoting, and ScalarText renders each non-container value through it
 * or through jsoncpp's number and boolean formatting. FastWriter recurses over containers to build
 * one compact line. Both styled writers create a fresh StyledDocument for each call, which
 * collects text in document_ while it tracks the current indentation and whether the current line
 * is already indented.
 */
#include "rkcore/src/rkcore/jni/json/json_writer.h"

#include <json/writer.h>

#include <cstring>
#include <utility>
#include <vector>

namespace RKJson {

namespace {

// Arrays whose one-line form reaches this column are written one element per
// line.
const unsigned kRightMargin = 74;
const unsigned kStyledIndent = 3;

// The scalar text of a value that is neither an array nor an object.
std::string ScalarText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
      return Json::valueToString(value.asLargestInt());
    case Json::uintValue:
      return Json::valueToString(value.asLargestUInt());
    case Json::realValue:
      return Json::valueToString(value.asDouble());
    case Json::booleanValue:
      return Json::valueToString(value.asBool());
    case Json::stringValue:
      // asCString stops at the first zero byte, so a string that holds one is written only up to
      // that byte.
      return valueToQuotedString(value.asCString());
    default:
      // Arrays and objects never reach this case, because every caller handles them before it
      // falls back to ScalarText.
      return std::string();
  }
}

}  // namespace

// 0x80 itself is excluded here. Like any byte other than the seven escaped ones, it still reaches
// the output unchanged through the switch's default.
bool IsGB(char ch) { return static_cast<unsigned char>(ch) > 0x80; }

std::string valueToQuotedString(const char* value) {
  if (value == nullptr)
    return "\"\"";
  // Fast path: when none of the seven escapable bytes is present, the text is copied between
  // quotes as it is.
  if (std::strpbrk(value, "\"\\\b\f\n\r\t") == nullptr)
    return std::string("\"") + value + "\"";
  std::string result;
  result.reserve(std::strlen(value) * 2 + 3);
  result += '"';
  for (const char* c = value; *c != '\0'; ++c) {
    // A lead byte goes out alone; the byte after it is looked at like any
    // other, so a quote or backslash behind a multi-byte character is still
    // escaped and cannot end the string early.
    if (IsGB(*c)) {
      result += *c;
      continue;
    }
    switch (*c) {
      case '"':
        result += "\\\"";
        break;
      case '\\':
        result += "\\\\";
        break;
      case '\b':
        result += "\\b";
        break;
      case '\f':
        result += "\\f";
        break;
      case '\n':
        result += "\\n";
        break;
      case '\r':
        result += "\\r";
        break;
      case '\t':
        result += "\\t";
        break;
      default:
        result += *c;
        break;
    }
  }
  result += '"';
  return result;
}

// FastWriter --------------------------------------------------------------

std::string FastWriter::write(const Json::Value& root) {
  // Cleared first so that one FastWriter can be reused. The returned string ends with a single
  // line feed.
  document_.clear();
  writeValue(root);
  document_ += '\n';
  return document_;
}

void FastWriter::writeValue(const Json::Value& value) {
  switch (value.type()) {
    case Json::arrayValue: {
      document_ += '[';
      Json::ArrayIndex size = value.size();
      for (Json::ArrayIndex index = 0; index < size; ++index) {
        if (index > 0)
          document_ += ',';
        writeValue(value[index]);
      }
      document_ += ']';
      break;
    }
    case Json::objectValue: {
      // getMemberNames yields the names in ascending byte order, and that order fixes the member
      // order of the output.
      Json::Value::Members members(value.getMemberNames());
      document_ += '{';
      for (auto it = members.begin(); it != members.end(); ++it) {
        if (it != members.begin())
          document_ += ',';
        document_ += valueToQuotedString(it->c_str());
        document_ += ':';
        writeValue(value[*it]);
      }
      document_ += '}';
      break;
    }
    default:
      document_ += ScalarText(value);
      break;
  }
}

// Styled layouts ------------------------------------------------------------

namespace {

// The one engine behind both styled writers. The two differ only in how they
// decide that a line is already indented: StyledWriter looks at the text
// written so far, StyledStreamWriter (which cannot look back at a stream)
// keeps a flag.
class StyledDocument {
 public:
  StyledDocument(bool streamStyle, std::string indentation)
      : streamStyle_(streamStyle), indentation_(std::move(indentation)) {}

  // Resets all state so each call starts at column zero. indented_ starts true so that the stream
  // style does not open with a line feed.
  std::string write(const Json::Value& root) {
    document_.clear();
    indentString_.clear();
    addChildValues_ = false;
    indented_ = true;
    writeValue(root);
    document_ += '\n';
    return document_;
  }

 private:
  void writeValue(const Json::Value& value) {
    switch (value.type()) {
      case Json::arrayValue:
        writeArrayValue(value);
        break;
      case Json::objectValue: {
        Json::Value::Members members(value.getMemberNames());
        if (members.empty()) {
          pushValue("{}");
          break;
        }
        // Each member key starts its own line through writeWithIndent. A comma is appended only
        // between members, never after the last one.
        writeWithIndent("{");
        indent();
        for (auto it = members.begin();;) {
          writeWithIndent(valueToQuotedString(it->c_str()));
          document_ += " : ";
          writeValue(value[*it]);
          if (++it == members.end())
            break;
          document_ += ',';
        }
        unindent();
        writeWithIndent("}");
        break;
      }
      default:
        pushValue(ScalarText(value));
        break;
    }
  }

  void writeArrayValue(const Json::Value& value) {
    Json::ArrayIndex size = value.size();
    if (size == 0) {
      pushValue("[]");
      return;
    }
    if (isMultilineArray(value)) {
      writeWithIndent("[");
      indent();
      // childValues_ is non-empty only when isMultilineArray pre-rendered every element, meaning
      // all elements are scalars or empty containers but the one-line form is too long. Those
      // strings are then placed one per line.
      bool hasChildValue = !childValues_.empty();
      for (Json::ArrayIndex index = 0;;) {
        if (hasChildValue) {
          writeWithIndent(childValues_[index]);
        } else if (streamStyle_) {
          // The stream style starts the line itself and then sets indented_. This keeps a nested
          // container's opening bracket on the same line instead of starting another one.
          if (!indented_)
            writeIndent();
          indented_ = true;
          writeValue(value[index]);
          indented_ = false;
        } else {
          writeIndent();
          writeValue(value[index]);
        }
        if (++index == size)
          break;
        document_ += ',';
      }
      unindent();
      writeWithIndent("]");
    } else {
      document_ += "[ ";
      for (Json::ArrayIndex index = 0; index < size; ++index) {
        if (index > 0)
          document_ += ", ";
        document_ += childValues_[index];
      }
      document_ += " ]";
    }
  }

  bool isMultilineArray(const Json::Value& value) {
    Json::ArrayIndex size = value.size();
    // An array of 25 or more elements is multi-line outright, since 25 * 3 = 75 reaches the
    // margin.
    bool isMultiLine = size * 3 >= kRightMargin;
    childValues_.clear();
    for (Json::ArrayIndex index = 0; index < size && !isMultiLine; ++index) {
      const Json::Value& child = value[index];
      // Any non-empty nested array or object also forces the multi-line form.
      isMultiLine = (child.isArray() || child.isObject()) && !child.empty();
    }
    if (!isMultiLine) {
      childValues_.reserve(size);
      addChildValues_ = true;
      // "[ " + ", " between elements + " ]"
      Json::ArrayIndex lineLength = 4 + (size - 1) * 2;
      for (Json::ArrayIndex index = 0; index < size; ++index) {
        // With addChildValues_ set, pushValue sends each element's text to childValues_ instead of
        // document_. The elements here are only scalars or empty containers, so writeValue only
        // ever calls pushValue.
        writeValue(value[index]);
        lineLength += static_cast<Json::ArrayIndex>(childValues_[index].length());
      }
      addChildValues_ = false;
      isMultiLine = lineLength >= kRightMargin;
    }
    return isMultiLine;
  }

  void pushValue(const std::string& value) {
    if (addChildValues_)
      childValues_.push_back(value);
    else
      document_ += value;
  }

  void writeIndent() {
    if (!streamStyle_ && !document_.empty()) {
      char last = document_[document_.length() - 1];
      // In the non-stream style, a trailing space means the value follows " : " on the same line,
      // so no break or indent is added.
      if (last == ' ')  // already indented
        return;
      if (last != '\n')
        document_ += '\n';
    } else if (streamStyle_) {
      // The stream style cannot look back at what it has written, so it always breaks the line.
      // Callers guard this with indented_.
      document_ += '\n';
    }
    document_ += indentString_;
  }

  void writeWithIndent(const std::string& value) {
    if (!streamStyle_ || !indented_)
      writeIndent();
    document_ += value;
    indented_ = false;
  }

  void indent() { indentString_ += indentation_; }

  void unindent() {
    // Assumes a matching indent() came first; each object and each multi-line array calls the two
    // as a pair.
    indentString_.resize(indentString_.size() - indentation_.size());
  }

  const bool streamStyle_;
  const std::string indentation_;
  std::vector<std::string> childValues_;
  std::string document_;
  std::string indentString_;
  bool addChildValues_ = false;
  bool indented_ = true;
};

}  // namespace

std::string StyledWriter::write(const Json::Value& root) {
  return StyledDocument(false, std::string(kStyledIndent, ' ')).write(root);
}

StyledStreamWriter::StyledStreamWriter(std::string indentation)
    : indentation_(std::move(indentation)) {}

void StyledStreamWriter::write(std::ostream& out, const Json::Value& root) {
  // The whole text is built in memory and then written to out in a single insertion.
  out << StyledDocument(true, indentation_).write(root);
}

std::string toStyledString(const Json::Value& value) {
  return StyledWriter().write(value);
}

}  // namespace RKJson
