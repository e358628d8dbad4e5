#include "rkcore/src/rkcore/jni/streamproxy/streamproxy.h"

int StreamProxy::OnIncomingTunnel(cricket::TunnelSessionClient* client,
                                  buzz::Jid, std::string description,
                                  cricket::Session* session) {
  return ClaimTunnelByRoot(client, description, "rk:streamproxy",
                           "streamproxy", session)
             ? 1
             : 0;
}
