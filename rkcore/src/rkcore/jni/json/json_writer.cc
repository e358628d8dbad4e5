#include "rkcore/src/rkcore/jni/json/json_writer.h"

#include <json/writer.h>

#include <cstring>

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
      return valueToQuotedString(value.asCString());
    default:
      return std::string();
  }
}

}  // namespace

bool IsGB(char ch) { return static_cast<unsigned char>(ch) > 0x80; }

std::string valueToQuotedString(const char* value) {
  if (value == nullptr)
    return "\"\"";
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

// StyledWriter ------------------------------------------------------------

std::string StyledWriter::write(const Json::Value& root) {
  document_.clear();
  addChildValues_ = false;
  indentString_.clear();
  writeValue(root);
  document_ += '\n';
  return document_;
}

void StyledWriter::writeValue(const Json::Value& value) {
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

void StyledWriter::writeArrayValue(const Json::Value& value) {
  Json::ArrayIndex size = value.size();
  if (size == 0) {
    pushValue("[]");
    return;
  }
  if (isMultilineArray(value)) {
    writeWithIndent("[");
    indent();
    bool hasChildValue = !childValues_.empty();
    for (Json::ArrayIndex index = 0;;) {
      if (hasChildValue) {
        writeWithIndent(childValues_[index]);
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

bool StyledWriter::isMultilineArray(const Json::Value& value) {
  Json::ArrayIndex size = value.size();
  bool isMultiLine = size * 3 >= kRightMargin;
  childValues_.clear();
  for (Json::ArrayIndex index = 0; index < size && !isMultiLine; ++index) {
    const Json::Value& child = value[index];
    isMultiLine = (child.isArray() || child.isObject()) && !child.empty();
  }
  if (!isMultiLine) {
    childValues_.reserve(size);
    addChildValues_ = true;
    Json::ArrayIndex lineLength = 4 + (size - 1) * 2;  // "[ " + ", " * n + " ]"
    for (Json::ArrayIndex index = 0; index < size; ++index) {
      writeValue(value[index]);
      lineLength += static_cast<Json::ArrayIndex>(childValues_[index].length());
    }
    addChildValues_ = false;
    isMultiLine = lineLength >= kRightMargin;
  }
  return isMultiLine;
}

void StyledWriter::pushValue(const std::string& value) {
  if (addChildValues_)
    childValues_.push_back(value);
  else
    document_ += value;
}

void StyledWriter::writeIndent() {
  if (!document_.empty()) {
    char last = document_[document_.length() - 1];
    if (last == ' ')  // already indented
      return;
    if (last != '\n')
      document_ += '\n';
  }
  document_ += indentString_;
}

void StyledWriter::writeWithIndent(const std::string& value) {
  writeIndent();
  document_ += value;
}

void StyledWriter::indent() { indentString_ += std::string(kStyledIndent, ' '); }

void StyledWriter::unindent() {
  indentString_.resize(indentString_.size() - kStyledIndent);
}

// StyledStreamWriter ------------------------------------------------------

StyledStreamWriter::StyledStreamWriter(std::string indentation)
    : indentation_(std::move(indentation)) {}

void StyledStreamWriter::write(std::ostream& out, const Json::Value& root) {
  document_ = &out;
  addChildValues_ = false;
  indentString_.clear();
  indented_ = true;
  writeValue(root);
  *document_ << "\n";
  document_ = nullptr;
}

void StyledStreamWriter::writeValue(const Json::Value& value) {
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
      writeWithIndent("{");
      indent();
      for (auto it = members.begin();;) {
        writeWithIndent(valueToQuotedString(it->c_str()));
        *document_ << " : ";
        writeValue(value[*it]);
        if (++it == members.end())
          break;
        *document_ << ",";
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

void StyledStreamWriter::writeArrayValue(const Json::Value& value) {
  Json::ArrayIndex size = value.size();
  if (size == 0) {
    pushValue("[]");
    return;
  }
  if (isMultilineArray(value)) {
    writeWithIndent("[");
    indent();
    bool hasChildValue = !childValues_.empty();
    for (Json::ArrayIndex index = 0;;) {
      if (hasChildValue) {
        writeWithIndent(childValues_[index]);
      } else {
        if (!indented_)
          writeIndent();
        indented_ = true;
        writeValue(value[index]);
        indented_ = false;
      }
      if (++index == size)
        break;
      *document_ << ",";
    }
    unindent();
    writeWithIndent("]");
  } else {
    *document_ << "[ ";
    for (Json::ArrayIndex index = 0; index < size; ++index) {
      if (index > 0)
        *document_ << ", ";
      *document_ << childValues_[index];
    }
    *document_ << " ]";
  }
}

bool StyledStreamWriter::isMultilineArray(const Json::Value& value) {
  Json::ArrayIndex size = value.size();
  bool isMultiLine = size * 3 >= kRightMargin;
  childValues_.clear();
  for (Json::ArrayIndex index = 0; index < size && !isMultiLine; ++index) {
    const Json::Value& child = value[index];
    isMultiLine = (child.isArray() || child.isObject()) && !child.empty();
  }
  if (!isMultiLine) {
    childValues_.reserve(size);
    addChildValues_ = true;
    Json::ArrayIndex lineLength = 4 + (size - 1) * 2;
    for (Json::ArrayIndex index = 0; index < size; ++index) {
      writeValue(value[index]);
      lineLength += static_cast<Json::ArrayIndex>(childValues_[index].length());
    }
    addChildValues_ = false;
    isMultiLine = lineLength >= kRightMargin;
  }
  return isMultiLine;
}

void StyledStreamWriter::pushValue(const std::string& value) {
  if (addChildValues_)
    childValues_.push_back(value);
  else
    *document_ << value;
}

void StyledStreamWriter::writeIndent() { *document_ << '\n' << indentString_; }

void StyledStreamWriter::writeWithIndent(const std::string& value) {
  if (!indented_)
    writeIndent();
  *document_ << value;
  indented_ = false;
}

void StyledStreamWriter::indent() { indentString_ += indentation_; }

void StyledStreamWriter::unindent() {
  indentString_.resize(indentString_.size() - indentation_.size());
}

std::string toStyledString(const Json::Value& value) {
  return StyledWriter().write(value);
}

}  // namespace RKJson
