/*
 * Implements QName's text form and its ordering. The merged constructor and Merged() convert
 * between "ns:local" text and the two parts, and both Compare overloads order by local part first,
 * then by namespace.
 */
#include "talk/xmllite/qname.h"

#include <cstring>

namespace buzz {

QName::QName(const std::string& merged) {
  // The last colon splits, since namespaces such as URNs contain colons: "a:b:c" gives namespace
  // "a:b" and local part "c".
  size_t colon = merged.rfind(':');
  if (colon == std::string::npos) {
    local_part_ = merged;
  } else {
    namespace_ = merged.substr(0, colon);
    local_part_ = merged.substr(colon + 1);
  }
}

std::string QName::Merged() const {
  if (namespace_.empty())
    return local_part_;
  std::string result;
  result.reserve(namespace_.size() + 1 + local_part_.size());
  result.append(namespace_).append(1, ':').append(local_part_);
  return result;
}

int QName::Compare(const QName& other) const {
  int result = local_part_.compare(other.local_part_);
  if (result != 0)
    return result;
  return namespace_.compare(other.namespace_);
}

int QName::Compare(const StaticQName& other) const {
  // Compares against the constant's C strings without building a QName.
  int result = local_part_.compare(other.local);
  if (result != 0)
    return result;
  return namespace_.compare(other.ns);
}

}  // namespace buzz
