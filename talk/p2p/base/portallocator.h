#pragma once

#include <string>

#include "talk/base/sigslot.h"

namespace cricket {

class PortAllocatorSession;

// The allocator that hands each transport channel the session which gathers
// its local ports and candidates. Transports and sessions hold it without
// owning it. Login thread.
class PortAllocator : public sigslot::has_slots<> {
 public:
  PortAllocator() {}
  ~PortAllocator() override {}

  // A new allocator session for the channel `name` of content type
  // `session_type`; the caller owns it.
  virtual PortAllocatorSession* CreateSession(const std::string& name,
                                              const std::string& session_type) = 0;

 private:
  PortAllocator(const PortAllocator&) = delete;
  PortAllocator& operator=(const PortAllocator&) = delete;
};

}  // namespace cricket
