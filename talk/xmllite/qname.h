#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace buzz {

// The constant form of a qualified name: two C strings, namespace first. An
// aggregate on purpose, so that the name tables are static data with no
// start-up code. The namespace is "" (STR_EMPTY) for names in no namespace.
struct StaticQName {
  const char* const ns;
  const char* const local;
};

// A namespace-qualified XML name. Never holds a prefix: prefixes exist only in
// XML text (the parser resolves them, the printer invents them).
class QName {
 public:
  QName() = default;
  QName(const QName&) = default;
  QName& operator=(const QName&) = default;
  // Implicit on purpose: a StaticQName is usable wherever a QName is expected.
  QName(const StaticQName& name)  // NOLINT(runtime/explicit)
      : namespace_(name.ns), local_part_(name.local) {}
  // By value: a caller's temporary (a namespace just looked up) is moved
  // in, not copied a second time.
  QName(std::string ns, std::string local)
      : namespace_(std::move(ns)), local_part_(std::move(local)) {}
  // The local part given as the `local_len` bytes at `local`: the parser's,
  // which has the text of the name at hand, so each part is copied once.
  QName(const std::string& ns, const char* local, size_t local_len)
      : namespace_(ns), local_part_(local, local_len) {}
  // Splits "namespace:local" at the last colon; no colon means no namespace.
  explicit QName(const std::string& merged);

  const std::string& Namespace() const { return namespace_; }
  const std::string& LocalPart() const { return local_part_; }
  // The local part alone when there is no namespace, else "ns:local".
  std::string Merged() const;
  bool IsEmpty() const { return namespace_.empty() && local_part_.empty(); }

  // Orders by local part first, then by namespace.
  int Compare(const QName& other) const;
  int Compare(const StaticQName& other) const;

  bool operator==(const QName& other) const { return Compare(other) == 0; }
  bool operator==(const StaticQName& other) const { return Compare(other) == 0; }
  bool operator!=(const QName& other) const { return Compare(other) != 0; }
  bool operator!=(const StaticQName& other) const { return Compare(other) != 0; }
  bool operator<(const QName& other) const { return Compare(other) < 0; }

 private:
  std::string namespace_;
  std::string local_part_;
};

inline bool operator==(const StaticQName& a, const QName& b) { return b == a; }
inline bool operator!=(const StaticQName& a, const QName& b) { return b != a; }

}  // namespace buzz
