// libFuzzer target: arbitrary text read as the description element of a
// peer's tunnel offer or answer. Whatever the tunnel reader accepts is
// written again and must read back to the same text (a violation aborts);
// ASan/UBSan catch memory and arithmetic faults.

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <string>

#include "talk/base/logging.h"
#include "talk/base/thread.h"
#include "talk/p2p/client/sessionmanager.h"
#include "talk/session/tunnel/tunnelsessionclient.h"
#include "talk/xmllite/xmlelement.h"

namespace {

// The thread, manager and client are built on the first call and kept for the whole run, so every
// input goes through the same client; as function-local statics they are destroyed in reverse
// order, client first and thread last.
cricket::TunnelSessionClient* Client() {
  static talk_base::AutoThread thread;
  static cricket::SessionManager manager(nullptr);
  static cricket::TunnelSessionClient client(buzz::Jid("me@x.test/rk_a"), &manager);
  return &client;
}

// Each protocol is tried on its own. An element the reader rejects is skipped. One it accepts is
// written, turned into text, read again, and must give the same description, or the process
// aborts.
void CheckRoundTrip(cricket::TunnelSessionClient* client, const buzz::XmlElement* elem) {
  for (cricket::SignalingProtocol protocol :
       {cricket::SIGNALING_GINGLE, cricket::SIGNALING_JINGLE}) {
    const cricket::ContentDescription* content = nullptr;
    cricket::ParseError error;
    if (!client->ParseContent(protocol, elem, &content, &error))
      continue;
    std::unique_ptr<const cricket::ContentDescription> owned(content);
    // `text` refers into `content`, which `owned` keeps alive until the end of this pass of the
    // loop.
    const std::string& text =
        static_cast<const cricket::TunnelContentDescription*>(content)->description;
    buzz::XmlElement* written = nullptr;
    cricket::WriteError werror;
    if (!client->WriteContent(protocol, content, &written, &werror))
      abort();
    std::unique_ptr<buzz::XmlElement> owned_written(written);
    // Going through Str() and ForStr() checks the written form as text, so a description with
    // characters that need escaping must survive the trip too.
    std::unique_ptr<buzz::XmlElement> back(buzz::XmlElement::ForStr(written->Str()));
    if (!back)
      abort();
    const cricket::ContentDescription* again = nullptr;
    if (!client->ParseContent(protocol, back.get(), &again, &error))
      abort();
    std::unique_ptr<const cricket::ContentDescription> owned_again(again);
    if (static_cast<const cricket::TunnelContentDescription*>(again)->description != text)
      abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Raising the level above LS_ERROR keeps every log line out of the fuzzer's output.
  talk_base::LogMessage::LogToDebug(talk_base::LS_ERROR + 1);
  cricket::TunnelSessionClient* client = Client();
  std::unique_ptr<buzz::XmlElement> elem(
      buzz::XmlElement::ForStr(std::string(reinterpret_cast<const char*>(data), size)));
  if (!elem)
    return 0;
  CheckRoundTrip(client, elem.get());
  // Each direct child is checked as well as the root, so an input that wraps the description
  // element in another element still reaches the reader.
  for (const buzz::XmlElement* child = elem->FirstElement(); child;
       child = child->NextElement())
    CheckRoundTrip(client, child);
  return 0;
}
