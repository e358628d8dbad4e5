/*
 * Adapts the process-wide JNIXmppClient to the FileTransClient interface. Each call is forwarded
 * to g_lpJNIXmppClient when it exists; otherwise it does nothing, or returns -1 for GetMyJID.
 * State and progress go straight to the SubThread callbacks on the caller's thread, not through
 * the login thread's queue.
 */
#include "rkcore/src/rkcore/jni/imp/filetransprocessclient.h"

#include "rkcore/src/rkcore/jni/imp/jnixmppclient.h"
#include "rkcore/src/rkcore/jni/src/p2p/filetrans/filetransclient.h"
#include "talk/xmpp/jid.h"

namespace {

class ProcessClient : public FileTransClient {
 public:
  int GetMyJID(std::string& out) override {
    return g_lpJNIXmppClient != nullptr ? g_lpJNIXmppClient->GetMyJID(out)
                                        : -1;
  }
  // The sign-in's domain.
  std::string ServiceDomain() override {
    std::string me;
    // The result is empty when not signed in; otherwise it is the domain part of the signed-in
    // JID, so a@b/c gives b.
    return GetMyJID(me) == 0 ? buzz::Jid(me).domain() : std::string();
  }
  void OnFileTransferState(unsigned int id, int state) override {
    if (g_lpJNIXmppClient != nullptr)
      g_lpJNIXmppClient->OnXmppFileTransferStateSubThread(id, state);
  }
  void OnFileTransferProgress(unsigned int id, unsigned long rate,
                              unsigned long transferred,
                              unsigned long total) override {
    if (g_lpJNIXmppClient != nullptr)
      g_lpJNIXmppClient->OnXmppFileTransferProgressSubThread(
          id, rate, transferred, total);
  }
};

}  // namespace

FileTransClient* ProcessFileTransClient() {
  // A function-local static built on the first call, so every caller gets the same object.
  static ProcessClient client;
  return &client;
}
