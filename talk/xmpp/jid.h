#pragma once

#include <string>

namespace buzz {

// An XMPP address: node "@" domain "/" resource. Parsing prepares the parts
// by fixed byte rules (node and domain lower-cased, forbidden characters
// rejected, lengths limited); when any part is invalid the address is empty
// (IsValid() false, Str() ""). A value type; comparisons are byte-exact on
// the prepared parts.
class Jid {
 public:
  Jid();
  explicit Jid(const std::string& jid_string);
  Jid(const std::string& node_name, const std::string& domain_name,
      const std::string& resource_name);
  Jid(const Jid&) = default;
  Jid& operator=(const Jid&) = default;
  ~Jid();

  const std::string& node() const { return node_name_; }
  const std::string& domain() const { return domain_name_; }
  const std::string& resource() const { return resource_name_; }

  std::string Str() const;
  Jid BareJid() const;

  bool IsEmpty() const;
  bool IsValid() const;
  // True for the empty address too (with a verbose log line).
  bool IsBare() const;
  bool IsFull() const;

  bool BareEquals(const Jid& other) const;
  bool operator==(const Jid& other) const;
  bool operator!=(const Jid& other) const { return !operator==(other); }
  // Node first, then domain, then resource.
  int Compare(const Jid& other) const;

  // Each returns the prepared text and sets `valid`; "" when invalid.
  static std::string PrepNode(const std::string& node, bool* valid);
  static char PrepNodeAscii(char ch, bool* valid);
  static std::string PrepResource(const std::string& start, bool* valid);
  static char PrepResourceAscii(char ch, bool* valid);
  static std::string PrepDomain(const std::string& domain, bool* valid);
  static void PrepDomain(const std::string& domain, std::string* buf,
                         bool* valid);
  // Appends the prepared label text[start, end) to `buf`.
  static void PrepDomainLabel(std::string::const_iterator start,
                              std::string::const_iterator end,
                              std::string* buf, bool* valid);
  static char PrepDomainLabelAscii(char ch, bool* valid);

 private:
  void ValidateOrReset();

  std::string node_name_;
  std::string domain_name_;
  std::string resource_name_;
};

}  // namespace buzz
