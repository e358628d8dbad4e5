// What a peer sends to remote control: the body of an "rk:p2p" query and the
// parameter list of a viewer's tunnel description. Any bytes must be taken
// or refused without a crash, a leak or unbounded growth; a withdrawal
// always finds its own invitation.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "rkcore/src/rkcore/jni/src/p2p/p2psessionmanager.h"
#include "rkcore/src/rkcore/jni/src/p2p/remotecontrol/remotecontrol.h"
#include "rkcore/src/rkcore/jni/vnc/vncclientmanager.h"
#include "talk/xmllite/xmlelement.h"
#include "talk/xmpp/constants.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  {
    RemoteControl registry(nullptr);
    buzz::XmlElement iq(buzz::QN_IQ);
    iq.AddAttr(buzz::QN_FROM, "20001@rokva.test/rk_a");
    iq.AddAttr(buzz::QN_ID, "f1");
    buzz::XmlElement* query =
        new buzz::XmlElement(buzz::QName("rk:p2p", "query"), true);
    query->AddAttr(buzz::QName("", "type"), "remotecontrol");
    query->SetBodyText(text);
    iq.AddElement(query);
    for (int i = 0; i < 3; ++i)
      if (!registry.Filter(&iq))
        __builtin_trap();
    if (registry.PendingRequestCount() >
        RemoteControl::kMaxPendingRequestsPerPeer)
      __builtin_trap();
  }
  g_vncClientManager.ClearClients();

  std::string pwd, type;
  P2PSessionManager::ParseViewerParams(text, &pwd, &type);
  std::string code = P2PSessionManager::NormalizeRequestCode(pwd);
  WrongCodeThrottle::CodeMatches(code, code);
  P2PSessionManager::ViewerCodeForm(text);
  if (P2PSessionManager::Printable(text).size() > text.size())
    __builtin_trap();
  return 0;
}
