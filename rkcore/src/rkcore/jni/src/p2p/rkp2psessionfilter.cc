#include "rkcore/src/rkcore/jni/src/p2p/rkp2psessionfilter.h"

#include "rkcore/src/rkcore/jni/src/clientservices.h"
#include "talk/xmllite/xmlelement.h"

// The client object copies what it is given and posts it to the login
// thread; without one nothing is sent.
RKP2PSessionFilter::RKP2PSessionFilter(ClientServices* services)
    : manager_([services](const buzz::XmlElement& stanza) {
        if (services == nullptr)
          return false;
        buzz::XmlElement copy(stanza);
        services->SendMessage(&copy);
        return true;
      }) {
  g_rkIQFilter.RegisterFilter(this);
}

RKP2PSessionFilter::~RKP2PSessionFilter() {
  g_rkIQFilter.UnregisterFilter(this);
}

bool RKP2PSessionFilter::Filter(const buzz::XmlElement* stanza) {
  return manager_.Filter(stanza);
}
