#pragma once

// An IQ handler that claims (and drops, with a log line) every iq carrying a
// child in one namespace; registered in g_rkIQFilter for its lifetime. The
// peer-work managers that are not built yet hold one, so the chain keeps the
// real handlers' order and the application never sees their IQs as text.
// Login thread only.

#include <string>

#include "rkcore/src/rkcore/jni/src/rkiqfilter.h"

class NamespaceIQFilter : public IIQFilter {
 public:
  // An empty namespace claims nothing.
  explicit NamespaceIQFilter(const char* ns);
  ~NamespaceIQFilter();
  bool Filter(const buzz::XmlElement* stanza) override;

 private:
  std::string ns_;
};

namespace cricket {
class Session;
class TunnelSessionClient;
}  // namespace cricket

// For the managers not built yet that claim incoming tunnels by their
// description's root element: true when the text parses to a root of that
// name; the tunnel is then declined, since nothing here can serve it.
bool ClaimTunnelByRoot(cricket::TunnelSessionClient* client,
                       const std::string& description, const char* ns,
                       const char* name, cricket::Session* session);
