#include "talk/xmllite/xmlnsstack.h"

#include <string>

#include "talk/xmllite/xmlconstants.h"

namespace buzz {

namespace {

bool IsAsciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

char AsciiToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool HasReservedXmlStart(const std::string& text) {
  return text.size() >= 3 && AsciiToLower(text[0]) == 'x' &&
         AsciiToLower(text[1]) == 'm' && AsciiToLower(text[2]) == 'l';
}

}  // namespace

// The application's stanza readers match "cli:iq" and the like literally, so
// this rule is part of the contract with it.
std::string SuggestPrefix(const std::string& ns) {
  size_t end = ns.size();
  size_t dot = ns.rfind('.');
  if (dot != std::string::npos && end - dot <= 5)
    end = dot;
  size_t last = end;
  while (last > 0 && !IsAsciiLetter(ns[last - 1]))
    --last;
  if (last == 0)
    return "ns";
  size_t first = last - 1;
  while (first > 0 && IsAsciiLetter(ns[first - 1]))
    --first;
  std::string run = ns.substr(first, last - first);
  if (run.size() > 4)
    run.resize(3);
  for (char& c : run)
    c = AsciiToLower(c);
  if (run.compare(0, 3, "xml") == 0)
    return "ns";
  return run;
}

XmlnsStack::XmlnsStack() {}

XmlnsStack::~XmlnsStack() {}

void XmlnsStack::PushFrame() { xmlnsDepthStack_.push_back(xmlnsStack_.size()); }

void XmlnsStack::PopFrame() {
  size_t start = xmlnsDepthStack_.back();
  xmlnsDepthStack_.pop_back();
  xmlnsStack_.erase(xmlnsStack_.begin() + start, xmlnsStack_.end());
}

void XmlnsStack::AddXmlns(const std::string& prefix, const std::string& ns) {
  xmlnsStack_.push_back(prefix);
  xmlnsStack_.push_back(ns);
}

void XmlnsStack::RemoveXmlns() {
  xmlnsStack_.pop_back();
  xmlnsStack_.pop_back();
}

void XmlnsStack::Reset() {
  xmlnsStack_.clear();
  xmlnsDepthStack_.clear();
}

std::pair<std::string, bool> XmlnsStack::NsForPrefix(
    const std::string& prefix) const {
  if (HasReservedXmlStart(prefix)) {
    if (prefix == STR_XML)
      return std::make_pair(std::string(NS_XML), true);
    if (prefix == STR_XMLNS)
      return std::make_pair(std::string(NS_XMLNS), true);
    return std::make_pair(std::string(STR_EMPTY), false);
  }
  for (size_t pos = xmlnsStack_.size(); pos > 0; pos -= 2) {
    if (xmlnsStack_[pos - 2] == prefix)
      return std::make_pair(xmlnsStack_[pos - 1], true);
  }
  // No default namespace declared means the empty one.
  return std::make_pair(std::string(STR_EMPTY), prefix.empty());
}

bool XmlnsStack::PrefixMatchesNs(const std::string& prefix,
                                 const std::string& ns) const {
  std::pair<std::string, bool> match = NsForPrefix(prefix);
  return match.second && match.first == ns;
}

std::pair<std::string, bool> XmlnsStack::PrefixForNs(const std::string& ns,
                                                     bool isAttr) const {
  if (ns == NS_XML)
    return std::make_pair(std::string(STR_XML), true);
  if (ns == NS_XMLNS)
    return std::make_pair(std::string(STR_XMLNS), true);
  if (isAttr ? ns.empty() : PrefixMatchesNs(STR_EMPTY, ns))
    return std::make_pair(std::string(STR_EMPTY), true);
  for (size_t pos = xmlnsStack_.size(); pos > 0; pos -= 2) {
    if (xmlnsStack_[pos - 1] != ns)
      continue;
    const std::string& prefix = xmlnsStack_[pos - 2];
    if (isAttr && prefix.empty())
      continue;
    if (!PrefixMatchesNs(prefix, ns))
      continue;  // shadowed by a newer declaration of the same prefix
    return std::make_pair(prefix, true);
  }
  return std::make_pair(std::string(STR_EMPTY), false);
}

std::string XmlnsStack::FormatQName(const QName& name, bool isAttr) const {
  std::string prefix = PrefixForNs(name.Namespace(), isAttr).first;
  if (prefix.empty())
    return name.LocalPart();
  std::string result;
  result.reserve(prefix.size() + 1 + name.LocalPart().size());
  result.append(prefix).append(1, ':').append(name.LocalPart());
  return result;
}

std::pair<std::string, bool> XmlnsStack::AddNewPrefix(const std::string& ns,
                                                      bool isAttr) {
  if (PrefixForNs(ns, isAttr).second)
    return std::make_pair(std::string(STR_EMPTY), false);
  if (ns.empty()) {
    // Only an element can get here (unprefixed attributes are always in no
    // namespace), below a default namespace: a prefix cannot be bound to the
    // empty namespace, so undeclare the default instead.
    AddXmlns(STR_EMPTY, STR_EMPTY);
    return std::make_pair(std::string(STR_EMPTY), true);
  }
  std::string base = SuggestPrefix(ns);
  std::string result = base;
  int i = 2;
  while (NsForPrefix(result).second) {
    result = base + std::to_string(i);
    ++i;
  }
  AddXmlns(result, ns);
  return std::make_pair(result, true);
}

}  // namespace buzz
