#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "talk/xmllite/qname.h"

namespace buzz {

// Prefix-to-namespace declarations in scope, with frame boundaries (one frame
// per open element). The parser resolves names with it; the printer decides
// with it which declarations to write and which prefix to use. A fresh stack
// binds only "xml" and "xmlns"; the empty prefix means no default namespace.
// One thread at a time.
// The prefix the printer proposes for a namespace: the last run of ASCII
// letters (ignoring a dotted suffix of up to four characters), cut to three
// letters when longer than four, lower-cased; "ns" when there are no letters
// or the run starts with "xml". "jabber:client" gives "cli".
std::string SuggestPrefix(const std::string& ns);

class XmlnsStack {
 public:
  XmlnsStack();
  ~XmlnsStack();

  void PushFrame();
  // A frame must be open; drops the declarations made since its push.
  void PopFrame();
  void AddXmlns(const std::string& prefix, const std::string& ns);
  void RemoveXmlns();
  void Reset();

  // (namespace, bound). Prefixes beginning with "xml" in any case are
  // reserved: only "xml" and "xmlns" are bound, to their fixed namespaces.
  std::pair<std::string, bool> NsForPrefix(const std::string& prefix) const;
  // The same look-up without copying, for the `len` bytes at `prefix`: the
  // namespace, or null when the prefix is not bound. The string lives until
  // the stack next changes.
  const std::string* FindNs(const char* prefix, size_t len) const;
  bool PrefixMatchesNs(const std::string& prefix, const std::string& ns) const;
  // (prefix, found): a prefix in scope that still resolves to `ns`. An
  // attribute never uses the default namespace.
  std::pair<std::string, bool> PrefixForNs(const std::string& ns,
                                           bool isAttr) const;
  // "local" or "prefix:local" for the name under the declarations in scope.
  std::string FormatQName(const QName& name, bool isAttr) const;
  // Makes `ns` resolvable in the current frame: (prefix, true) when a new
  // declaration was added, ("", false) when one was already in scope.
  std::pair<std::string, bool> AddNewPrefix(const std::string& ns, bool isAttr);

 private:
  // Prefix, namespace, prefix, namespace, ... in declaration order.
  std::vector<std::string> xmlnsStack_;
  std::vector<size_t> xmlnsDepthStack_;
};

}  // namespace buzz
