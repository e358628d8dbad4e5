#include "rkcore/src/rkcore/jni/remotefile/filemanager.h"

int FileManager::OnIncomingTunnel(cricket::TunnelSessionClient* client,
                                  buzz::Jid, std::string description,
                                  cricket::Session* session) {
  return ClaimTunnelByRoot(client, description, "rk:filemanager",
                           "filemanager", session)
             ? 1
             : 0;
}
