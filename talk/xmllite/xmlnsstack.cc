#include "talk/xmllite/xmlnsstack.h"

#include <cstring>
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

bool HasReservedXmlStart(const char* text, size_t len) {
  return len >= 3 && AsciiToLower(text[0]) == 'x' &&
         AsciiToLower(text[1]) == 'm' && AsciiToLower(text[2]) == 'l';
}

// Prefixes are a few bytes, mostly none: no library call for those.
bool Equals(const std::string& s, const char* text, size_t len) {
  if (s.size() != len)
    return false;
  for (size_t i = 0; i < len; ++i) {
    if (s[i] != text[i])
      return false;
  }
  return true;
}

// The namespaces a look-up finds without a declaration; never destroyed, so
// that a look-up may point at them at any time.
struct FixedNamespaces {
  std::string none;
  std::string xml;
  std::string xmlns;
};

const FixedNamespaces& Fixed() {
  static const FixedNamespaces* fixed =
      new FixedNamespaces{STR_EMPTY, NS_XML, NS_XMLNS};
  return *fixed;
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
  const std::string* ns = FindNs(prefix.data(), prefix.size());
  if (ns == nullptr)
    return std::make_pair(std::string(STR_EMPTY), false);
  return std::make_pair(*ns, true);
}

const std::string* XmlnsStack::FindNs(const char* prefix, size_t len) const {
  if (HasReservedXmlStart(prefix, len)) {
    if (len == 3 && std::memcmp(prefix, STR_XML, 3) == 0)
      return &Fixed().xml;
    if (len == 5 && std::memcmp(prefix, STR_XMLNS, 5) == 0)
      return &Fixed().xmlns;
    return nullptr;
  }
  for (size_t pos = xmlnsStack_.size(); pos > 0; pos -= 2) {
    if (Equals(xmlnsStack_[pos - 2], prefix, len))
      return &xmlnsStack_[pos - 1];
  }
  // No default namespace declared means the empty one.
  return len == 0 ? &Fixed().none : nullptr;
}

bool XmlnsStack::PrefixMatchesNs(const std::string& prefix,
                                 const std::string& ns) const {
  const std::string* bound = FindNs(prefix.data(), prefix.size());
  return bound && *bound == ns;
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
