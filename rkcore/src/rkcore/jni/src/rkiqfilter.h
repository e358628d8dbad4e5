#pragma once

// The chain of IQ handlers of the service's extensions. The listen task offers
// every incoming iq that nothing waited for to g_rkIQFilter; the first handler
// that claims it ends the search, and an unclaimed iq reaches the application
// as text. Login thread only: registration, removal and filtering all happen
// there, so the chain takes no lock.

#include <cstddef>
#include <vector>

namespace buzz {
class XmlElement;
}

// One IQ handler. An implementation registers itself in g_rkIQFilter when
// built and unregisters before it is destroyed.
class IIQFilter {
 public:
  // True when the handler consumed the stanza.
  virtual bool Filter(const buzz::XmlElement* stanza) = 0;
};

class RKIQFilter {
 public:
  RKIQFilter() = default;
  virtual ~RKIQFilter() = default;

  // Appends the handler (not owned); duplicates and null are kept as given.
  void RegisterFilter(IIQFilter* filter);
  // Removes the first entry equal to filter; the others keep their order.
  void UnregisterFilter(IIQFilter* filter);
  // Offers the stanza to the entries in registration order, skipping null
  // ones; true as soon as one claims it.
  bool Filter(const buzz::XmlElement* stanza);

  // The number of entries, for checks that a sign-in left none behind.
  size_t FilterCount() const { return filters_.size(); }

 private:
  std::vector<IIQFilter*> filters_;
};

extern RKIQFilter g_rkIQFilter;
