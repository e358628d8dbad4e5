// What a peer sends to the product's own peer sessions: any iq reaches the
// "rks:p2p" filter, which must claim or pass it without a crash or a leak.
// A listener accepts every request, so later accept, info (with its exchannel
// body), reject and terminate elements of the same input find a tunnel with a
// stream; no peer may keep more requests waiting than the cap allows.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "rkcore/src/rkcore/jni/rkp2p/rkp2psessionmanager.h"
#include "talk/base/thread.h"
#include "talk/xmllite/xmlelement.h"

namespace {

class Listener : public sigslot::has_slots<> {
 public:
  explicit Listener(RKP2P::RKP2PSessionManager* manager) : manager_(manager) {
    manager->SignalSessionTunnelRequest.connect(this, &Listener::OnRequest);
    manager->SignalSessionTunnelAccept.connect(this, &Listener::OnAccept);
  }
  // Half the requests wait, half are accepted at once.
  void OnRequest(RKP2P::RKP2PSessionTunnel* tunnel,
                 const buzz::XmlElement* element) {
    if (element != nullptr && (++requests_ & 1) == 0)
      manager_->AcceptSession(tunnel->GetSID());
  }
  void OnAccept(RKP2P::RKP2PSessionTunnel* tunnel,
                const buzz::XmlElement* element) {
    if (tunnel->GetStream() != nullptr)
      return;
    if (element == nullptr)
      tunnel->AcceptTunnel(RKP2P::GenAccept("remotecontrol"));
    else
      tunnel->OnTunnelAccept();
  }

 private:
  RKP2P::RKP2PSessionManager* manager_;
  int requests_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static talk_base::Thread* thread =
      talk_base::ThreadManager::Instance()->WrapCurrentThread();
  std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<buzz::XmlElement> root(buzz::XmlElement::ForStr(text));
  if (!root)
    return 0;
  // One iq, or a wrapper whose children are the iqs in arrival order.
  std::vector<const buzz::XmlElement*> stanzas;
  if (root->Name().LocalPart() == "iq") {
    stanzas.push_back(root.get());
  } else {
    for (const buzz::XmlElement* child = root->FirstElement();
         child != nullptr && stanzas.size() < 32; child = child->NextElement())
      stanzas.push_back(child);
  }
  {
    RKP2P::RKP2PSessionManager manager(
        [](const buzz::XmlElement&) { return true; });
    Listener listener(&manager);
    // Each iq twice: a repeated sid must leave the first tunnel alone.
    for (const buzz::XmlElement* stanza : stanzas) {
      manager.Filter(stanza);
      manager.Filter(stanza);
    }
    // Deletions posted by rejects and terminates; a deletion of a sid
    // already gone is harmless.
    talk_base::Message msg;
    for (int i = 0; i < 1000 && thread->Get(&msg, 0); ++i)
      thread->Dispatch(&msg);
  }
  return 0;
}
