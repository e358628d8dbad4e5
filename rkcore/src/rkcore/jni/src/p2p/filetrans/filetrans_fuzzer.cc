// What a peer sends to peer file transfer and file-share browsing: any
// "rk:file" iq reaches the manager's IQ handler, any answer the offer's
// reader, any share answer the browsing reader. Everything must be taken
// or refused without a crash or a leak, and no peer may keep more offers
// waiting than the cap allows.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "rkcore/src/rkcore/jni/remotefile/remotefilemanager.h"
#include "rkcore/src/rkcore/jni/src/filesharetask.h"
#include "rkcore/src/rkcore/jni/src/filetranstask.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransmanager.h"
#include "talk/xmllite/xmlelement.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<buzz::XmlElement> stanza(buzz::XmlElement::ForStr(text));
  if (!stanza)
    return 0;
  {
    FileTransManager manager(nullptr, nullptr);
    for (int i = 0; i < 40; ++i)
      manager.Filter(stanza.get());
    if (manager.RequestCount() > FileTransManager::kMaxOffersPerPeer)
      __builtin_trap();
    manager.AcceptableRequest(1, stanza->Attr(buzz::QName("", "from")), "t",
                              true, &text);
    manager.OnIncomingFileTunnel(nullptr, buzz::Jid("a@b/c"), stanza.get(),
                                 nullptr);
  }
  buzz::FileTransTask offer(nullptr, 1, "a@b/c", "/nonexistent/x", 0);
  offer.IsMyResponse(stanza.get());
  offer.OnIqResponse(stanza.get());
  buzz::FileTransTask download(nullptr, 1, "a@b/c", "/l", "/r", true, 0);
  download.OnIqResponse(stanza.get());
  RemoteFileInstance instance("a@b/c", "pw");
  for (int command : {0, 4}) {
    buzz::FileShareRequestTask share(nullptr, command, 1, "a@b/c");
    share.SetDataCallback(&instance);
    if (share.IsMyResponse(stanza.get()))
      share.OnIqResponse(stanza.get());
  }
  instance.OnFileShareDataResponse(text);
  return 0;
}
