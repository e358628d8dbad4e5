/*
 * Parses XMPP addresses and prepares their node, domain and resource parts by fixed per-byte
 * rules. Both parsing constructors store the raw parts, then call ValidateOrReset, which runs
 * PrepNode, PrepDomain and PrepResource. If any of these fails, all three parts are cleared, so a
 * Jid is either fully prepared or empty. PrepDomain splits the domain at dots and prepares each
 * label through PrepDomainLabel and PrepDomainLabelAscii.
 */
#include "talk/xmpp/jid.h"

#include <ctype.h>

#include "talk/base/logging.h"

namespace buzz {

namespace {

// Each prepared part is at most this many bytes minus one.
const size_t kMaxPartLength = 1024;
// Byte limit for one prepared domain label; a label also needs at least one byte.
const size_t kMaxLabelLength = 63;

}  // namespace

Jid::Jid() {}

Jid::Jid(const std::string& jid_string) {
  // The empty string leaves every part empty without preparation.
  if (jid_string.empty())
    return;

  // The resource is everything after the first '/', so it may contain more '/' and '@'.
  size_t slash = jid_string.find('/');
  if (slash != std::string::npos)
    resource_name_ = jid_string.substr(slash + 1);

  // An "@" counts only before the first "/"; the resource may hold both.
  size_t at = jid_string.find('@');
  size_t domain_begin = 0;
  if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
    node_name_ = jid_string.substr(0, at);
    domain_begin = at + 1;
  }
  // E.g. for "a@b/r", at is 1 and slash is 3, so the domain is substr(2, 1), "b"; for "a@b@c" the
  // domain is "b@c", which preparation refuses.
  size_t domain_end = slash == std::string::npos ? jid_string.size() : slash;
  domain_name_ = jid_string.substr(domain_begin, domain_end - domain_begin);

  ValidateOrReset();
}

Jid::Jid(const std::string& node_name, const std::string& domain_name,
         const std::string& resource_name)
    : node_name_(node_name),
      domain_name_(domain_name),
      resource_name_(resource_name) {
  ValidateOrReset();
}

Jid::~Jid() {}

// All three parts are prepared before the check; clearing on failure keeps the rule that a
// non-empty domain means every part is valid.
void Jid::ValidateOrReset() {
  bool valid_node;
  bool valid_domain;
  bool valid_resource;
  node_name_ = PrepNode(node_name_, &valid_node);
  domain_name_ = PrepDomain(domain_name_, &valid_domain);
  resource_name_ = PrepResource(resource_name_, &valid_resource);
  if (!valid_node || !valid_domain || !valid_resource) {
    node_name_.clear();
    domain_name_.clear();
    resource_name_.clear();
  }
}

std::string Jid::Str() const {
  if (!IsValid())
    return std::string();
  std::string result;
  // The '@' and '/' separators appear only when their parts are non-empty.
  if (!node_name_.empty())
    result.append(node_name_).append(1, '@');
  result.append(domain_name_);
  if (!resource_name_.empty())
    result.append(1, '/').append(resource_name_);
  return result;
}

Jid Jid::BareJid() const {
  if (!IsValid())
    return Jid();
  if (!IsBare())
    return Jid(node_name_, domain_name_, std::string());
  return *this;
}

bool Jid::IsEmpty() const {
  return node_name_.empty() && domain_name_.empty() && resource_name_.empty();
}

// Preparation never accepts an empty domain, and a failure clears every part, so a non-empty
// domain means the address is valid.
bool Jid::IsValid() const { return !domain_name_.empty(); }

bool Jid::IsBare() const {
  if (IsEmpty()) {
    LOG(LS_VERBOSE) << "Warning: Calling IsBare() on the empty jid.";
    return true;
  }
  return IsValid() && resource_name_.empty();
}

bool Jid::IsFull() const { return IsValid() && !resource_name_.empty(); }

bool Jid::BareEquals(const Jid& other) const {
  // Ignores the resource; node and domain are already lower-cased, so "A@B/s" bare-equals "a@b/r".
  return node_name_ == other.node_name_ && domain_name_ == other.domain_name_;
}

bool Jid::operator==(const Jid& other) const {
  return node_name_ == other.node_name_ &&
         domain_name_ == other.domain_name_ &&
         resource_name_ == other.resource_name_;
}

int Jid::Compare(const Jid& other) const {
  int result = node_name_.compare(other.node_name_);
  if (result != 0)
    return result;
  result = domain_name_.compare(other.domain_name_);
  if (result != 0)
    return result;
  return resource_name_.compare(other.resource_name_);
}

std::string Jid::PrepNode(const std::string& node, bool* valid) {
  *valid = false;
  std::string result;
  result.reserve(node.size());
  for (char ch : node) {
    unsigned char byte = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up skip the forbidden-character checks, so multi-byte UTF-8 passes through.
    if (byte >= 0x80) {
      // Identity in the C locale, which the process never changes.
      result.push_back(static_cast<char>(tolower(byte)));
    } else {
      bool char_valid = true;
      char prepared = PrepNodeAscii(ch, &char_valid);
      if (!char_valid)
        return std::string();
      result.push_back(prepared);
    }
  }
  // Counts prepared bytes: 1023 pass and 1024 fail. An empty node stays valid.
  if (result.size() >= kMaxPartLength)
    return std::string();
  *valid = true;
  return result;
}

// Called only for bytes below 0x80. Upper-case letters are lowered; the listed punctuation, DEL
// and bytes up to 0x17 are refused; anything else is kept.
char Jid::PrepNodeAscii(char ch, bool* valid) {
  *valid = true;
  switch (ch) {
    case 'A': case 'B': case 'C': case 'D': case 'E': case 'F': case 'G':
    case 'H': case 'I': case 'J': case 'K': case 'L': case 'M': case 'N':
    case 'O': case 'P': case 'Q': case 'R': case 'S': case 'T': case 'U':
    case 'V': case 'W': case 'X': case 'Y': case 'Z':
      return static_cast<char>(ch - 'A' + 'a');
    case ' ': case '"': case '&': case '\'': case '/': case ':': case '<':
    case '>': case '@': case 0x7F:
      *valid = false;
      return 0;
    default:
      // The forbidden control range ends at 0x17.
      if (ch <= 0x17) {
        *valid = false;
        return 0;
      }
      return ch;
  }
}

// Like PrepNode, but with no case change and only control bytes up to 0x17 and DEL refused, so
// spaces, '@' and '/' are allowed.
std::string Jid::PrepResource(const std::string& resource, bool* valid) {
  *valid = false;
  std::string result;
  result.reserve(resource.size());
  for (char ch : resource) {
    if (static_cast<unsigned char>(ch) >= 0x80) {
      result.push_back(ch);
    } else {
      bool char_valid = true;
      char prepared = PrepResourceAscii(ch, &char_valid);
      if (!char_valid)
        return std::string();
      result.push_back(prepared);
    }
  }
  if (result.size() >= kMaxPartLength)
    return std::string();
  *valid = true;
  return result;
}

char Jid::PrepResourceAscii(char ch, bool* valid) {
  *valid = true;
  if (ch <= 0x17 || ch == 0x7F) {
    *valid = false;
    return 0;
  }
  return ch;
}

std::string Jid::PrepDomain(const std::string& domain, bool* valid) {
  std::string result;
  PrepDomain(domain, &result, valid);
  // On failure the partly filled buffer is discarded and "" is returned.
  if (!*valid)
    return std::string();
  return result;
}

void Jid::PrepDomain(const std::string& domain, std::string* buf,
                     bool* valid) {
  *valid = false;
  std::string::const_iterator label_start = domain.begin();
  // A dot or the end closes each label; e.g. "A.B" yields "a", a dot, then "b". An empty domain, a
  // leading or trailing dot, or ".." gives an empty label, which is refused. The break comes
  // before ++it, so the iterator never moves past end.
  for (std::string::const_iterator it = domain.begin();; ++it) {
    bool at_end = it == domain.end();
    if (at_end || *it == '.') {
      bool label_valid = false;
      PrepDomainLabel(label_start, it, buf, &label_valid);
      if (!label_valid)
        return;
      if (at_end)
        break;
      buf->push_back('.');
      label_start = it + 1;
    }
  }
  // The limit applies to the whole buffer, dots included.
  if (buf->size() >= kMaxPartLength)
    return;
  *valid = true;
}

void Jid::PrepDomainLabel(std::string::const_iterator start,
                          std::string::const_iterator end, std::string* buf,
                          bool* valid) {
  *valid = false;
  // Marks where this label begins in the shared buffer, so the count and hyphen checks see only
  // this label.
  size_t start_len = buf->size();
  for (std::string::const_iterator it = start; it != end; ++it) {
    char ch = *it;
    if (static_cast<unsigned char>(ch) >= 0x80) {
      buf->push_back(ch);
    } else {
      bool char_valid = true;
      char prepared = PrepDomainLabelAscii(ch, &char_valid);
      if (!char_valid)
        return;
      buf->push_back(prepared);
    }
  }
  // Non-ASCII bytes count one by one toward the 63-byte limit and are not lower-cased.
  size_t count = buf->size() - start_len;
  if (count == 0 || count > kMaxLabelLength)
    return;
  if ((*buf)[start_len] == '-' || (*buf)[buf->size() - 1] == '-')
    return;
  *valid = true;
}

char Jid::PrepDomainLabelAscii(char ch, bool* valid) {
  *valid = true;
  // Only ASCII letters, digits and '-' pass, with letters lowered.
  if (ch >= 'A' && ch <= 'Z')
    return static_cast<char>(ch - 'A' + 'a');
  if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-')
    return ch;
  *valid = false;
  return 0;
}

}  // namespace buzz
