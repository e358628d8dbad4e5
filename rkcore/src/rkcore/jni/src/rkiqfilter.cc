#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"

#include <algorithm>

RKIQFilter g_rkIQFilter;

void RKIQFilter::RegisterFilter(IIQFilter* filter) { filters_.push_back(filter); }

void RKIQFilter::UnregisterFilter(IIQFilter* filter) {
  auto it = std::find(filters_.begin(), filters_.end(), filter);
  if (it != filters_.end())
    filters_.erase(it);
}

bool RKIQFilter::Filter(const buzz::XmlElement* stanza) {
  // A handler may unregister another one while it runs; index, don't iterate.
  for (size_t i = 0; i < filters_.size(); ++i) {
    IIQFilter* filter = filters_[i];
    if (filter != nullptr && filter->Filter(stanza))
      return true;
  }
  return false;
}
