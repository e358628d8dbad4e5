#include "rkcore/src/rkcore/jni/src/p2p/rkp2psessionfilter.h"

#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"
#include "talk/xmllite/xmlelement.h"

namespace {

// The client object copies what it is given and posts it to the login
// thread; without one nothing is sent.
bool SendThroughClient(const buzz::XmlElement& stanza) {
  if (g_lpJNIXmppClient == nullptr)
    return false;
  buzz::XmlElement copy(stanza);
  g_lpJNIXmppClient->SendMessage(&copy);
  return true;
}

}  // namespace

RKP2PSessionFilter::RKP2PSessionFilter() : manager_(&SendThroughClient) {
  g_rkIQFilter.RegisterFilter(this);
}

RKP2PSessionFilter::~RKP2PSessionFilter() {
  g_rkIQFilter.UnregisterFilter(this);
}

bool RKP2PSessionFilter::Filter(const buzz::XmlElement* stanza) {
  return manager_.Filter(stanza);
}
