#pragma once
// The stream-proxy client's "rk:streamproxy" query: asks the far client
// whether a key (already in its 32-character form) admits this client to
// one of its TCP endpoints, names that endpoint (ip, port), and reads the
// answer's `ret` and token as the file manager's query does. Without a key
// the bare "request" form goes out, which the far side never answers.
//
// Unlike the file manager's query this one has a time limit
// (kQueryTimeoutMs): a peer that never answers must not leave the client's
// item waiting for ever.
//
// Login thread only; owned by its XmppIqTaskManager (auto-delete).

#include <string>

#include "rkcore/src/rkcore/jni/src/remoteftptask.h"

namespace buzz {

class StreamProxyClientTask : public RemoteFtpTask {
 public:
  static constexpr int kQueryTimeoutMs = 30000;

  // The request form: no key.
  StreamProxyClientTask(XmppIqTaskManager* manager, const char* destination);
  // The query form.
  StreamProxyClientTask(XmppIqTaskManager* manager, const char* destination,
                        const char* key);

  // A null address stores "127.0.0.1".
  void SetExtendInfo(const char* ip, int port);

  XmlElement* QuerySendStanza() override;
  void OnIqResponse(const XmlElement* stanza) override;

 private:
  std::string m_strIp;
  int m_nPort;
};

}  // namespace buzz
